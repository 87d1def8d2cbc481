// The profile editor's questions to the database, for a front end that opens no database
// itself: whether the departments and access levels of the lines exist, and whether the
// server takes their dates. The editor's model asks a KnownAnswers synchronously, which
// notes what it does not know yet; the front end has an EditorDatabase, on a thread of its
// own, answer those questions and hands the answers back.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "import/profile_preview.h"
#include "import/status.h"
#include "job/report.h"

namespace lomaxit::db {
class Catalog;
}

namespace lomaxit::job {

// Texts are Windows-1251.
struct EditorQuestions {
  std::set<std::string> departments, accessLevels, dates;
  bool empty() const { return departments.empty() && accessLevels.empty() && dates.empty(); }
};

// Nothing for a question that could not be asked (see db::Catalog).
struct EditorAnswers {
  std::map<std::string, std::optional<bool>> departments, accessLevels;
  std::map<std::string, std::optional<Status>> dates;
};

// The answers known so far. A question without an answer is answered with nothing and noted,
// once, for TakeQuestions.
class KnownAnswers final : public NameCatalog {
 public:
  std::optional<bool> DepartmentExists(const std::string& name) override;
  std::optional<bool> AccessLevelExists(const std::string& name) override;
  std::optional<Status> DateAccepted(const std::string& text) override;

  // The questions noted since the last call, and forgets them.
  EditorQuestions TakeQuestions();
  // Keeps the answers, an answer of nothing too: a question is put to the database once.
  void Add(const EditorAnswers& answers);
  void Clear();

 private:
  EditorAnswers known_;
  EditorQuestions asked_;
};

// The editor's connection: read only, every transaction rolled back at its end.
class EditorDatabase {
 public:
  EditorDatabase();
  ~EditorDatabase();
  EditorDatabase(const EditorDatabase&) = delete;
  EditorDatabase& operator=(const EditorDatabase&) = delete;

  // Connects; Failed (or ConnectionLost, TimedOut) with the server's reason when it cannot.
  Status Open(const ConnectionSettings& settings);
  bool IsOpen() const;
  // The answers to every question; nothing for each when not open.
  EditorAnswers Ask(const EditorQuestions& questions);
  // Rolls back and disconnects.
  void Close();

 private:
  std::unique_ptr<db::Catalog> catalog_;
};

}  // namespace lomaxit::job
