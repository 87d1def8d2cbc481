// The editor's questions to a real database (job::EditorDatabase) and the answers the editor's
// model reads back (job::KnownAnswers): each question noted once, put to the database once,
// and a refused date told with the server's words.
#include "job/editor_check.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

TEST(EditorCheck, AsksWhatTheModelDidNotKnowAndKeepsTheAnswers) {
  const std::string path = NewDatabase("editor-check");
  job::KnownAnswers known;
  EXPECT_EQ(known.DateAccepted("31.02.1985"), std::nullopt);
  EXPECT_EQ(known.DateAccepted("15.03.1980"), std::nullopt);
  EXPECT_EQ(known.DateAccepted("31.02.1985"), std::nullopt);
  EXPECT_EQ(known.DepartmentExists("Sklad"), std::nullopt);
  const job::EditorQuestions questions = known.TakeQuestions();
  EXPECT_EQ(questions.dates, (std::set<std::string>{"15.03.1980", "31.02.1985"}));
  EXPECT_EQ(questions.departments, (std::set<std::string>{"Sklad"}));
  EXPECT_TRUE(questions.accessLevels.empty());
  EXPECT_TRUE(known.TakeQuestions().empty());

  job::EditorDatabase database;
  ASSERT_TRUE(database.Open(TestConnection(path)).ok());
  known.Add(database.Ask(questions));
  ASSERT_TRUE(known.DateAccepted("15.03.1980").has_value());
  EXPECT_TRUE(known.DateAccepted("15.03.1980")->ok());
  const std::optional<Status> refused = known.DateAccepted("31.02.1985");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code(), Status::Code::kFailed);
  EXPECT_NE(refused->message().find("conversion error from string \"31.02.1985\""),
            std::string::npos)
      << refused->message();
  EXPECT_EQ(known.DepartmentExists("Sklad"), false);
  EXPECT_TRUE(known.TakeQuestions().empty());  // all answered

  // Closed, a question gets no answer, and that is kept too: it is not asked again.
  database.Close();
  EXPECT_FALSE(database.IsOpen());
  EXPECT_EQ(known.AccessLevelExists("Gosti"), std::nullopt);
  known.Add(database.Ask(known.TakeQuestions()));
  EXPECT_EQ(known.AccessLevelExists("Gosti"), std::nullopt);
  EXPECT_TRUE(known.TakeQuestions().empty());
}

TEST(EditorCheck, AnUnreachableDatabaseSaysWhy) {
  const std::string path = NewDatabase("editor-check-missing");
  job::EditorDatabase database;
  const Status opened = database.Open(TestConnection(path + ".missing.fdb"));
  EXPECT_FALSE(opened.ok());
  EXPECT_FALSE(opened.message().empty());
  EXPECT_FALSE(database.IsOpen());
  job::EditorQuestions questions;
  questions.dates.insert("15.03.1980");
  EXPECT_EQ(database.Ask(questions).dates.at("15.03.1980"), std::nullopt);
}

}  // namespace
}  // namespace lomaxit::test
