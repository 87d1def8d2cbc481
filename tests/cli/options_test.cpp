// The command line of lomaxit-import, as a table of cases.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace lomaxit::cli {
namespace {

// Drives the option parser directly with argument lists, so no process is started and no database
// is opened. Cases() holds the table, and TableOfCases walks it: a row gives either the changes
// that turn a default Options into the expected one, or a piece of the error text that must come
// back. Two further tests keep lists of their own, one checking that refused arguments do not leak
// a password into the message, the other that the help text mentions what a user has to know. A
// new option usually needs a row in the table and an entry in the help list.
struct Case {
  // Goes into SCOPED_TRACE, so a failed check inside the shared loop tells which row it came from.
  const char* name;
  // The arguments without the program's name: in the first row element 0 is already the input
  // file.
  std::vector<std::string> args;
  // Applied to a default Options to give the expected result; unused when `error` is set.
  std::function<void(Options&)> expect;
  // A piece of the expected error text; empty when the line must parse.
  std::string error = "";
};

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. Rows of three elements leave `error` at its default "", which marks them as lines that
// must parse. Rows that must be refused pass nullptr for `expect` and therefore have to give a
// non-empty `error`; otherwise the loop would call an empty std::function, which throws
// std::bad_function_call.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"file only", {"people.txt"}, [](Options& o) { o.file = "people.txt"; }},
      {"long options with separate values",
       {"--profile", "a.profile", "--database", "srv:/db/vl.fdb", "--user", "ADMIN", "f.txt"},
       [](Options& o) {
         o.profile = "a.profile";
         o.database = "srv:/db/vl.fdb";
         o.user = "ADMIN";
         o.file = "f.txt";
       }},
      {"long options with =",
       {"--profile=a.profile", "--database=/x/vl.fdb", "f.txt"},
       [](Options& o) {
         o.profile = "a.profile";
         o.database = "/x/vl.fdb";
         o.file = "f.txt";
       }},
      {"short options",
       {"-p", "a.profile", "-d", "vl.fdb", "-u", "SYSDBA", "f.txt"},
       [](Options& o) {
         o.profile = "a.profile";
         o.database = "vl.fdb";
         o.user = "SYSDBA";
         o.file = "f.txt";
       }},
      {"short options glued to their values",
       {"-pa.profile", "-dvl.fdb", "f.txt"},
       [](Options& o) {
         // What follows the letter of an option with a value is the value, not more letters:
         // -pa.profile is -p with "a.profile". Compare -qd further down, where q takes no value
         // and the next letter is read as an option.
         o.profile = "a.profile";
         o.database = "vl.fdb";
         o.file = "f.txt";
       }},
      {"file before options",
       {"f.txt", "-p", "a.profile"},
       [](Options& o) {
         // The file is recognised by not being an option or an option's value, so it may stand
         // before the options as well as after them.
         o.profile = "a.profile";
         o.file = "f.txt";
       }},
      {"empty user is allowed",
       {"-u", "", "f.txt"},
       [](Options& o) {
         // An empty user is a legal value, unlike an empty profile or rejects path, which rows
         // below expect to be refused.
         o.user = "";
         o.file = "f.txt";
       }},
      {"skip first line",
       {"--skip-first-line", "f.txt"},
       [](Options& o) {
         o.skipFirstLine = true;
         o.file = "f.txt";
       }},
      {"no skip first line",
       {"--no-skip-first-line", "f.txt"},
       [](Options& o) {
         o.skipFirstLine = false;
         o.file = "f.txt";
       }},
      {"the last skip option wins",
       {"--no-skip-first-line", "--skip-first-line", "f.txt"},
       [](Options& o) {
         // Both spellings set the same field, so the order decides: the first argument makes it
         // false, the second true.
         o.skipFirstLine = true;
         o.file = "f.txt";
       }},
      {"utf-8",
       {"--input-encoding", "utf-8", "f.txt"},
       [](Options& o) {
         o.inputEncoding = InputEncoding::kUtf8;
         o.file = "f.txt";
       }},
      {"UTF8 in capitals",
       {"--input-encoding=UTF8", "f.txt"},
       [](Options& o) {
         // The encoding's name is matched without regard to case and also without its hyphen, so
         // UTF8 and utf-8 mean the same. The later AUTO row changes no encoding field, which pins
         // automatic detection as the default.
         o.inputEncoding = InputEncoding::kUtf8;
         o.file = "f.txt";
       }},
      {"cp1251",
       {"--input-encoding", "cp1251", "f.txt"},
       [](Options& o) {
         o.inputEncoding = InputEncoding::kCp1251;
         o.file = "f.txt";
       }},
      {"windows-1251",
       {"--input-encoding", "windows-1251", "f.txt"},
       [](Options& o) {
         o.inputEncoding = InputEncoding::kCp1251;
         o.file = "f.txt";
       }},
      {"auto by name", {"--input-encoding", "AUTO", "f.txt"}, [](Options& o) { o.file = "f.txt"; }},
      {"reports",
       {"--rejects", "bad.txt", "--summary-json", "s.json", "f.txt"},
       [](Options& o) {
         o.rejectsPath = "bad.txt";
         o.summaryJsonPath = "s.json";
         o.file = "f.txt";
       }},
      {"check",
       {"--check", "f.txt"},
       [](Options& o) {
         o.check = true;
         o.file = "f.txt";
       }},
      {"dry run",
       {"--dry-run", "f.txt"},
       [](Options& o) {
         o.dryRun = true;
         o.file = "f.txt";
       }},
      {"max errors",
       {"--max-errors", "5", "f.txt"},
       [](Options& o) {
         // The lowest accepted value is 1. The refusals below expect the same hint for 0, for a
         // word and for 99999999999, so a number that is too large must be reported and not cut
         // down to one that fits.
         o.maxErrors = 5;
         o.file = "f.txt";
       }},
      {"commit every",
       {"--commit-every=1000", "f.txt"},
       [](Options& o) {
         o.commitEvery = 1000;
         o.file = "f.txt";
       }},
      {"skip unchanged and a statement time limit",
       {"--skip-unchanged", "--statement-timeout", "5", "f.txt"},
       [](Options& o) {
         o.skipUnchanged = true;
         o.statementTimeout = 5;
         o.file = "f.txt";
       }},
      {"no statement time limit",
       {"--statement-timeout=0", "f.txt"},
       [](Options& o) {
         // Zero is valid here and means no limit, whereas --max-errors and --commit-every start at
         // 1. Only below zero is this option refused, as the row with -1 shows.
         o.statementTimeout = 0;
         o.file = "f.txt";
       }},
      {"quiet",
       {"--quiet", "f.txt"},
       [](Options& o) {
         o.quiet = true;
         o.file = "f.txt";
       }},
      {"-q",
       {"-q", "f.txt"},
       [](Options& o) {
         o.quiet = true;
         o.file = "f.txt";
       }},
      {"password file",
       {"--password-file", "/run/secret", "f.txt"},
       [](Options& o) {
         // The result holds the path and not the password read from it. A password given directly
         // as --password or -P is refused with a message that points to the other ways.
         o.passwordFile = "/run/secret";
         o.file = "f.txt";
       }},
      {"-- ends the options",
       {"--", "-odd name.txt"},
       [](Options& o) { o.file = "-odd name.txt"; }},
      {"- is a file", {"-"}, [](Options& o) { o.file = "-"; }},
      {"a file named like a list stays whole", {"[a,b]"}, [](Options& o) { o.file = "[a,b]"; }},
      {"the last value wins",
       {"-p", "a.profile", "--profile=b.profile", "f.txt"},
       [](Options& o) {
         // -p and --profile fill one field, so the later one replaces the earlier whatever the
         // spelling. Each value is still checked as it comes: --max-errors=0 followed by
         // --max-errors=5 is an error in a row below.
         o.profile = "b.profile";
         o.file = "f.txt";
       }},
      {"a value may begin with a dash",
       {"--user", "-x", "--rejects", "--check", "f.txt"},
       [](Options& o) {
         // An option that needs a value takes the next argument whatever it looks like. Here
         // --user takes "-x" and --rejects takes "--check", so the check flag must stay at its
         // default; f.txt is what remains as the file.
         o.user = "-x";
         o.rejectsPath = "--check";
         o.file = "f.txt";
       }},
      {"an empty value after = takes nothing from the next argument",
       {"--user=", "f.txt"},
       [](Options& o) {
         // The = already supplies the value, even an empty one. Were it treated as missing, --user
         // would swallow f.txt and the line would have no input file.
         o.user = "";
         o.file = "f.txt";
       }},
      {"short flags grouped",
       {"-qd", "vl.fdb", "f.txt"},
       [](Options& o) {
         // In -qd the q is a flag, so reading goes on to d; nothing is left in the group after d,
         // and its value comes from the next argument, vl.fdb. With no next argument, as in -qp at
         // the end of a line, the error names -p and not the whole group.
         o.quiet = true;
         o.database = "vl.fdb";
         o.file = "f.txt";
       }},
      {"help needs no file", {"--help"}, [](Options& o) { o.help = true; }},
      {"-h", {"-h"}, [](Options& o) { o.help = true; }},
      {"help wins over errors", {"--bogus", "--help"}, [](Options& o) { o.help = true; }},
      {"version", {"--version"}, [](Options& o) { o.version = true; }},

      {"no file", {"-p", "a.profile"}, nullptr, "no input file given"},
      {"two files", {"a.txt", "b.txt"}, nullptr, "one input file only"},
      {"unknown long option", {"--bogus", "f.txt"}, nullptr, "unknown option --bogus"},
      {"unknown short option", {"-x", "f.txt"}, nullptr, "unknown option -x"},
      {"missing value", {"f.txt", "--profile"}, nullptr, "option --profile needs a value"},
      {"missing short value", {"f.txt", "-p"}, nullptr, "option -p needs a value"},
      {"missing value in a group", {"f.txt", "-qp"}, nullptr, "option -p needs a value"},
      {"empty profile", {"--profile=", "f.txt"}, nullptr, "--profile needs a non-empty value"},
      {"empty rejects before an option",
       {"--rejects=", "--check", "f.txt"},
       nullptr,
       "--rejects needs a non-empty value"},
      {"an earlier bad value counts",
       {"--max-errors=0", "--max-errors=5", "f.txt"},
       nullptr,
       "1 or more"},
      {"bad encoding", {"--input-encoding", "koi8-r", "f.txt"}, nullptr, "cp1251 or utf-8"},
      {"max errors zero", {"--max-errors", "0", "f.txt"}, nullptr, "1 or more"},
      {"max errors word", {"--max-errors", "many", "f.txt"}, nullptr, "1 or more"},
      {"max errors too big", {"--max-errors", "99999999999", "f.txt"}, nullptr, "1 or more"},
      {"commit every zero", {"--commit-every", "0", "f.txt"}, nullptr, "1 or more"},
      {"negative time limit", {"--statement-timeout", "-1", "f.txt"}, nullptr, "0 for no limit"},
      {"value for a flag", {"--check=yes", "f.txt"}, nullptr, "--check takes no value"},
      {"value for a skip flag",
       {"--skip-first-line=no", "f.txt"},
       nullptr,
       "--skip-first-line takes no value"},
      {"help with a value is no help", {"--help=x"}, nullptr, "--help takes no value"},
      {"two files after --", {"--", "a.txt", "-b.txt"}, nullptr, "one input file only, not 2"},
      {"check with dry run", {"--check", "--dry-run", "f.txt"}, nullptr, "exclude each other"},
      {"guess a profile",
       {"--guess-profile", "--input-encoding=utf-8", "f.txt"},
       [](Options& o) {
         // Guessing a profile still needs an input file and may be told its encoding, but an
         // option that belongs to an import, such as --rejects, is refused beside it.
         o.guessProfile = true;
         o.inputEncoding = InputEncoding::kUtf8;
         o.file = "f.txt";
       }},
      {"guess with an import option",
       {"--guess-profile", "--rejects", "r.txt", "f.txt"},
       nullptr,
       "--guess-profile imports nothing: not with --rejects"},
      {"guess without a file", {"--guess-profile"}, nullptr, "no input file given"},
      {"password as option", {"--password", "s3cret", "f.txt"}, nullptr, "LOMAXIT_PASSWORD"},
      {"password as option with =", {"--password=s3cret", "f.txt"}, nullptr, "--password-file"},
      {"password as short option", {"-Ps3cret", "f.txt"}, nullptr, "never taken from the command"},
      // The journal: --runs and --undo read it and take no input file.
      {"runs",
       {"--runs", "--journal-dir", "/j"},
       [](Options& o) {
         o.runs = true;
         o.journalDir = "/j";
       }},
      {"undo with its plan",
       {"--undo", "20261216-020000-1a2b", "--dry-run", "-d", "x.fdb"},
       [](Options& o) {
         // The run's identifier is kept as text. --dry-run is accepted with --undo, while import
         // options such as --commit-every are not.
         o.undoRun = "20261216-020000-1a2b";
         o.dryRun = true;
         o.database = "x.fdb";
       }},
      {"undo on any database",
       {"--undo", "last", "--undo-any-database", "-d", "b.fdb"},
       [](Options& o) {
         // The word "last" is stored as given; which run it stands for is not settled by parsing.
         // --undo-any-database is a plain flag that needs --undo beside it and takes no value.
         o.undoRun = "last";
         o.undoAnyDatabase = true;
         o.database = "b.fdb";
       }},
      {"any database without an undo",
       {"--undo-any-database", "f.txt"},
       nullptr,
       "--undo-any-database goes only with --undo"},
      {"any database with a value",
       {"--undo", "last", "--undo-any-database=yes"},
       nullptr,
       "takes no value"},
      {"undo of a file", {"--undo", "last", "f.txt"}, nullptr, "take no input file"},
      {"runs and undo", {"--runs", "--undo", "last"}, nullptr, "exclude each other"},
      {"undo in batches",
       {"--undo", "last", "--commit-every", "5"},
       nullptr,
       "take no import options"},
      {"undo without its run", {"--undo"}, nullptr, "--undo needs a value"},
      {"import with a journal folder",
       {"--journal-dir=/j", "f.txt"},
       [](Options& o) {
         // --journal-dir serves imports as well as --runs. It cannot be joined with --no-journal,
         // which the next rows check separately and together.
         o.journalDir = "/j";
         o.file = "f.txt";
       }},
      {"import without a journal",
       {"--no-journal", "f.txt"},
       [](Options& o) {
         o.noJournal = true;
         o.file = "f.txt";
       }},
      {"no journal in a given folder",
       {"--no-journal", "--journal-dir", "/j", "f.txt"},
       nullptr,
       "exclude each other"},
      {"undo without a journal",
       {"--undo", "last", "--no-journal"},
       nullptr,
       "not --runs or --undo"},
  };
  return cases;
}

TEST(Options, TableOfCases) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Options parsed;
    // A marker that serves both outcomes. After an error it must still be there, so a refused line
    // leaves the caller's Options alone. After a success it must be gone: for --help the expected
    // file is the default one, so ParseOptions has to replace the whole object and not just fill
    // in the options it met.
    parsed.file = "untouched";
    const Status status = ParseOptions(c.args, &parsed);
    if (!c.error.empty()) {
      EXPECT_EQ(status.code(), Status::Code::kRejected);
      // Only a piece of the message is compared, so the wording around it may change without
      // touching the table.
      EXPECT_NE(status.message().find(c.error), std::string::npos) << "error: " << status.message();
      EXPECT_EQ(parsed.file, "untouched");
      // Refused rows carry no `expect` function, so the code below must not be reached for them.
      continue;
    }
    EXPECT_TRUE(status.ok()) << status.message();
    Options expected;
    c.expect(expected);
    // A row's function names just the fields that differ from a default Options; a field set by
    // mistake shows up here as a difference, as far as operator== compares it.
    EXPECT_TRUE(parsed == expected);
  }
}

// The secret is placed where a slip of the hand could put it: after a refused option, after a
// misspelt one, glued to a short letter, inside a group, and as the value of a flag. The error may
// name the option, as in "unknown option --bogus", but has to drop what follows the = or the
// letter.
TEST(Options, ErrorsNeverQuoteAPassword) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--password=s3cret", "f.txt"},
                                             {"--password", "s3cret", "f.txt"},
                                             {"-Ps3cret", "f.txt"},
                                             {"--pw=s3cret", "f.txt"},
                                             {"--passwort=s3cret", "f.txt"},
                                             {"-Zs3cret", "f.txt"},
                                             {"-qPs3cret", "f.txt"},
                                             {"f.txt", "--password=s3cret"},
                                             {"--check=s3cret", "f.txt"}}) {
    Options parsed;
    const Status status = ParseOptions(args, &parsed);
    // Checked as well because a line that parsed would give no error text to search, and the check
    // below would then pass without proving anything.
    EXPECT_EQ(status.code(), Status::Code::kRejected);
    EXPECT_EQ(status.message().find("s3cret"), std::string::npos) << status.message();
  }
}

TEST(Options, HelpNamesEveryOption) {
  const std::string help = HelpText();
  // The list is written by hand and not taken from the parser, so a new option is covered only
  // once it is added here. It also holds words that are not options, among them the
  // LOMAXIT_PASSWORD variable and the summary's keys warnings and run_id. EXPECT lets the loop go
  // on, so one run reports all the missing words.
  for (const char* option : {"--profile",
                             "--database",
                             "--user",
                             "--password-file",
                             "--skip-first-line",
                             "--no-skip-first-line",
                             "--input-encoding",
                             "--rejects",
                             "--check",
                             "--dry-run",
                             "--max-errors",
                             "--commit-every",
                             "--summary-json",
                             "--quiet",
                             "--help",
                             "--version",
                             "--skip-unchanged",
                             "--statement-timeout",
                             "lines_unread",
                             "warnings",
                             "LOMAXIT_PASSWORD",
                             "--undo",
                             "--runs",
                             "--journal-dir",
                             "--no-journal",
                             "--undo-any-database",
                             "run_id"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
  EXPECT_NE(help.find("--guess-profile"), std::string::npos);
}

}  // namespace
}  // namespace lomaxit::cli
