/*
 * Answers the editor from maps in memory and collects the missing keys, which EditorDatabase::Ask
 * later looks up through a catalog; Add puts the results into the maps. Neither class locks
 * anything, so only the question and answer values should pass between threads.
 */
#include "job/editor_check.h"

#include "db/catalog.h"

namespace lomaxit::job {
namespace {

template <class T>
std::optional<T> Known(const std::map<std::string, std::optional<T>>& known, const std::string& key,
                       std::set<std::string>& asked) {
  // A key stored with an empty answer counts as known and is not noted again, though the caller
  // gets nothing in both cases.
  if (auto k = known.find(key); k != known.end()) return k->second;
  asked.insert(key);
  return std::nullopt;
}

template <class T>
void Keep(std::map<std::string, std::optional<T>>& known,
          const std::map<std::string, std::optional<T>>& answers) {
  // The newer answer wins, even an empty one over a real one.
  for (const auto& [key, answer] : answers) known[key] = answer;
}

}  // namespace

std::optional<bool> KnownAnswers::DepartmentExists(const std::string& name) {
  return Known(known_.departments, name, asked_.departments);
}

std::optional<bool> KnownAnswers::AccessLevelExists(const std::string& name) {
  return Known(known_.accessLevels, name, asked_.accessLevels);
}

std::optional<Status> KnownAnswers::DateAccepted(const std::string& text) {
  return Known(known_.dates, text, asked_.dates);
}

EditorQuestions KnownAnswers::TakeQuestions() {
  EditorQuestions questions = std::move(asked_);
  // A moved-from set has no guaranteed content, hence the explicit reset. A question taken but not
  // yet answered is noted again if asked meanwhile.
  asked_ = {};
  return questions;
}

void KnownAnswers::Add(const EditorAnswers& answers) {
  Keep(known_.departments, answers.departments);
  Keep(known_.accessLevels, answers.accessLevels);
  Keep(known_.dates, answers.dates);
}

// Answers to questions taken before this call would still be stored by a later Add.
void KnownAnswers::Clear() {
  known_ = {};
  asked_ = {};
}

EditorDatabase::EditorDatabase() = default;
// Defined here because the header only declares db::Catalog, and deleting it needs the full type.
EditorDatabase::~EditorDatabase() = default;

Status EditorDatabase::Open(const ConnectionSettings& settings) {
  Close();
  auto catalog = std::make_unique<db::Catalog>();
  if (Status opened = catalog->Open(settings); !opened.ok()) return opened;
  // Kept only once open: after a failed Open there is no catalog, the earlier one being closed
  // already.
  catalog_ = std::move(catalog);
  return Status::OK();
}

bool EditorDatabase::IsOpen() const {
  return catalog_ != nullptr && catalog_->IsOpen();
}

// Each question gets an entry even without a connection. Once added to KnownAnswers, that empty
// answer stops the question from being noted until Clear.
EditorAnswers EditorDatabase::Ask(const EditorQuestions& questions) {
  EditorAnswers answers;
  for (const std::string& date : questions.dates)
    answers.dates[date] = catalog_ ? catalog_->DateAccepted(date) : std::nullopt;
  for (const std::string& name : questions.departments)
    answers.departments[name] = catalog_ ? catalog_->DepartmentExists(name) : std::nullopt;
  for (const std::string& name : questions.accessLevels)
    answers.accessLevels[name] = catalog_ ? catalog_->AccessLevelExists(name) : std::nullopt;
  return answers;
}

void EditorDatabase::Close() {
  catalog_.reset();
}

}  // namespace lomaxit::job
