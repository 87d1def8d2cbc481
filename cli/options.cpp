/*
 * Turns the command line into an Options value and supplies the text that --help prints. The
 * arguments are first reshaped for CLI11, which only sorts them into options and files. Values,
 * combinations and messages are then checked here, so that no message repeats text that might be a
 * password. The checks run in a fixed order and the first complaint is the one reported. The
 * caller's Options is written only when the result is OK. The help text is kept by hand and has to
 * follow what the parser accepts.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>

#include "import/text.h"

namespace lomaxit::cli {
namespace {

// Takes the place of the "unknown option" message when the name looks like a password option, so
// the user learns the two accepted ways instead of trying other spellings.
constexpr const char* kNoPasswordArgument =
    "the password is never taken from the command line, where ps would show it: set "
    "LOMAXIT_PASSWORD or use --password-file PATH";

// Digits only: no sign, no blanks, no base prefix.
bool ParsePositive(const std::string& s, int32_t& value) {
  // Ten digits are enough for the largest int32_t, 2147483647, and keep the sum below far inside
  // int64_t. The limit counts characters, so leading zeros use it up: "007" gives 7, but
  // "00000000001" is refused.
  if (s.empty() || s.size() > 10) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Ten digits can still be too many: "2147483648" passes the length check and is refused here, as
  // is "0". `value` is assigned only after this test, so a refused text leaves the caller's number
  // as it was.
  if (v < 1 || v > std::numeric_limits<int32_t>::max()) return false;
  value = static_cast<int32_t>(v);
  return true;
}

// How an argument that names no option is shown: "--name" without its "=value", "-x" without
// what is glued to it, since that might be a password.
std::string ShownName(const std::string& arg) {
  // "--password=abc" becomes "--password" and "-Pabc" becomes "-P". Without a "=", find returns
  // npos and substr keeps the whole long name.
  return arg.starts_with("--") ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
}

// Expects a name already cut by ShownName, because whole names are compared: "-Pabc" would not
// match, "-P" does. The case matters too, since lower-case -p is the profile.
bool NamesPassword(const std::string& shownName) {
  return shownName == "--password" || shownName == "--passwd" || shownName == "--pass" ||
         shownName == "--pw" || shownName == "-P";
}

// CLI11 reads "--opt=" as "--opt" whose value is the next argument, whatever that is; as two
// arguments the empty value stays what was written. CLI11 also takes the arguments last first.
std::vector<std::string> ForCli11(const CLI::App& app, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& arg : args) {
    // True only when the first "=" is also the last character: in "--rejects=" it stands at 9 and
    // the size is 10, while "--rejects=a=" is left alone. Testing the prefix first keeps size() -
    // 1 from wrapping round on an empty argument.
    const bool emptyValue = arg.starts_with("--") && arg.find('=') == arg.size() - 1;
    const CLI::Option* option =
        emptyValue ? app.get_option_no_throw(arg.substr(0, arg.size() - 1)) : nullptr;
    // Only a known option that takes a value is split, so "--rejects=" becomes "--rejects" and "".
    // A flag expects no items and stays whole, because the added empty argument would otherwise
    // count as a file. An unknown name stays whole as well and is reported later.
    if (option != nullptr && option->get_items_expected_max() > 0) {
      out.push_back(arg.substr(0, arg.size() - 1));
      out.emplace_back();
    } else {
      out.push_back(arg);
    }
  }
  // {"-p", "x", "f.csv"} is handed over as {"f.csv", "x", "-p"}. The vector overload of
  // CLI::App::parse takes its arguments from the back, so without this they would be read in the
  // wrong order.
  std::reverse(out.begin(), out.end());
  return out;
}

// A flag counts when it was given without a value.
bool Given(const CLI::Option* flag) {
  // CLI11 stores the text "true" for a bare flag, once for each time it was given, so a repeated
  // flag still counts as given.
  const std::vector<std::string>& results = flag->results();
  return std::find(results.begin(), results.end(), "true") != results.end();
}

}  // namespace

// Runs in stages: CLI11 sorts the arguments, malformed ones are reported, values are converted,
// then combinations are checked. A failing stage does not end the function, because --help and
// --version have to win over errors found before them. On a rejected status `*out` is untouched.
Status ParseOptions(const std::vector<std::string>& args, Options* out) {
  CLI::App app;
  app.set_help_flag();  // --help prints HelpText(), not CLI11's text
  app.allow_extras();   // unknown options are named below, without what follows the name
  // Has to come before the add_option calls, since each option copies these defaults when it is
  // created. Under CLI11's default policy, giving a single-value option twice would be a parse
  // error.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  // Options are registered without a bound variable. Their values are read from results() further
  // down, which lets this function word the errors itself and check each value given, not just the
  // last.
  CLI::Option* profile = app.add_option("-p,--profile");
  CLI::Option* database = app.add_option("-d,--database");
  CLI::Option* user = app.add_option("-u,--user");
  CLI::Option* passwordFile = app.add_option("--password-file");
  CLI::Option* encoding = app.add_option("--input-encoding");
  CLI::Option* sheet = app.add_option("--sheet");
  CLI::Option* rejects = app.add_option("--rejects");
  CLI::Option* summaryJson = app.add_option("--summary-json");
  CLI::Option* maxErrors = app.add_option("--max-errors");
  CLI::Option* commitEvery = app.add_option("--commit-every");
  CLI::Option* statementTimeout = app.add_option("--statement-timeout");
  CLI::Option* skipUnchanged = app.add_flag("--skip-unchanged");
  CLI::Option* reportMissing = app.add_option("--report-missing");
  CLI::Option* releaseMissing = app.add_flag("--release-missing-cards");
  CLI::Option* maxMissing = app.add_option("--max-missing");
  CLI::Option* skip = app.add_flag("--skip-first-line");
  CLI::Option* noSkip = app.add_flag("--no-skip-first-line");
  CLI::Option* check = app.add_flag("--check");
  CLI::Option* guessProfile = app.add_flag("--guess-profile");
  CLI::Option* dryRun = app.add_flag("--dry-run");
  CLI::Option* undo = app.add_option("--undo");
  CLI::Option* undoAnyDatabase = app.add_flag("--undo-any-database");
  CLI::Option* runs = app.add_flag("--runs");
  CLI::Option* journalDir = app.add_option("--journal-dir");
  CLI::Option* noJournal = app.add_flag("--no-journal");
  CLI::Option* quiet = app.add_flag("-q,--quiet");
  CLI::Option* help = app.add_flag("-h,--help");
  CLI::Option* version = app.add_flag("--version");
  // Declared before MORE, so the first positional argument lands here and later ones go on to
  // MORE.
  CLI::Option* file = app.add_option("FILE")->expected(1);
  // Any further files are only counted. They are kept apart from FILE because an option of
  // many values splits an argument like "[a,b]".
  CLI::Option* moreFiles = app.add_option("MORE")->expected(0, -1)->allow_extra_args();

  std::string error;
  // Keeps the first message only, which makes the order of the checks below their order of
  // priority. In "--password abc data.csv" the word after the unknown option can be taken for a
  // file. The password message is still the one shown, because unknown options are reported before
  // files are counted.
  auto fail = [&](std::string e) {
    if (error.empty()) error = std::move(e);
  };

  bool lastLacksValue = false;
  try {
    app.parse(ForCli11(app, args));
  } catch (const CLI::ArgumentMismatch&) {
    // An option takes whatever argument follows it, so only the last one can lack its value.
    lastLacksValue = true;
  } catch (const CLI::ParseError&) {
    fail("the command line cannot be read");  // not CLI11's text: it may quote a password
  }

  // allow_extras makes CLI11 collect what it does not know instead of throwing, so each such
  // argument can be named here by its cut form alone.
  for (const std::string& arg : app.remaining()) {
    if (arg == "--") continue;  // CLI11 keeps the end of the options among the unknown ones
    const std::string name = ShownName(arg);
    fail(NamesPassword(name) ? kNoPasswordArgument : "unknown option " + name);
  }
  if (lastLacksValue && !args.empty()) {
    // For a group of short options the last letter is the one that lacks its value, so "-qp" is
    // reported as "-p". A long option is shown whole.
    const std::string& last = args.back();  // "-qp" asks a value for -p
    fail("option " + (last.starts_with("--") ? last : std::string{'-', last.back()}) +
         " needs a value");
  }
  // Without this check "--check=false" would pass quietly as if the flag were absent, since Given
  // looks only for "true".
  for (const CLI::Option* flag : {skip, noSkip, check, guessProfile, dryRun, skipUnchanged,
                                  releaseMissing, runs, undoAnyDatabase, quiet, help, version})
    for (const std::string& value : flag->results())
      if (value != "true") fail("option " + flag->get_name() + " takes no value");

  // Filled in place of `*out`, so a value stored before its error is noticed never reaches the
  // caller.
  Options o;
  // Each value given is applied in turn, so the last one stands and a bad one is an error.
  auto apply = [&](const CLI::Option* option,
                   const std::function<std::string(const std::string&)>& one) {
    // results() still holds each value given, in order, despite the TakeLast policy. "--max-errors
    // x --max-errors 5" is therefore an error, while "--max-errors 3 --max-errors 5" ends with 5.
    for (const std::string& value : option->results())
      if (std::string e = one(value); !e.empty()) fail("option " + option->get_name() + " " + e);
  };
  auto nonEmpty = [](auto& target) {
    // Captures the field by reference, so the returned function may be used only while `o` lives;
    // apply calls it at once. The value is stored before the test, which does no harm because an
    // empty one makes the whole parse fail.
    return [&target](const std::string& value) -> std::string {
      target = value;
      return value.empty() ? "needs a non-empty value" : "";
    };
  };
  // Zero is refused along with signs and text, so these options have no spelling for "no limit";
  // leaving the option out keeps the field's default.
  auto positive = [](int32_t& target) {
    return [&target](const std::string& value) -> std::string {
      if (ParsePositive(value, target)) return "";
      return "takes a whole number of 1 or more, not \"" + value + "\"";
    };
  };
  apply(profile, nonEmpty(o.profile));
  apply(database, nonEmpty(o.database));
  // Unlike its neighbours, an empty user name is accepted and stored as given.
  apply(user, [&](const std::string& value) {
    o.user = value;
    return std::string();
  });
  apply(passwordFile, nonEmpty(o.passwordFile));
  apply(sheet, nonEmpty(o.sheet));
  apply(encoding, [&](const std::string& value) -> std::string {
    // Case is ignored, so "UTF-8" and "Win1251" work, but the error message quotes the value as it
    // was typed.
    const std::string v = AsciiLower(value);
    if (v == "auto") {
      o.inputEncoding = InputEncoding::kAuto;
    } else if (v == "cp1251" || v == "windows-1251" || v == "win1251") {
      o.inputEncoding = InputEncoding::kCp1251;
    } else if (v == "utf-8" || v == "utf8") {
      o.inputEncoding = InputEncoding::kUtf8;
    } else {
      return "takes auto, cp1251 or utf-8, not \"" + value + "\"";
    }
    return "";
  });
  apply(rejects, nonEmpty(o.rejectsPath));
  apply(summaryJson, nonEmpty(o.summaryJsonPath));
  apply(maxErrors, positive(o.maxErrors));
  apply(commitEvery, positive(o.commitEvery));
  apply(reportMissing, nonEmpty(o.reportMissingPath));
  apply(maxMissing, positive(o.maxMissing));
  apply(undo, nonEmpty(o.undoRun));
  apply(journalDir, nonEmpty(o.journalDir));
  apply(statementTimeout, [&](const std::string& value) -> std::string {
    // Stays 0 for the exact text "0", which skips ParsePositive because that refuses zero. "00"
    // does not match the exception and is an error.
    int32_t seconds = 0;
    if (value != "0" && !ParsePositive(value, seconds))
      return "takes a whole number of seconds (0 for no limit), not \"" + value + "\"";
    o.statementTimeout = seconds;
    return "";
  });

  // Given could not tell which of two opposite flags came last, so the order of parsing is walked
  // instead: "--skip-first-line --no-skip-first-line" ends with false. With neither flag the field
  // keeps its default.
  for (const CLI::Option* option : app.parse_order()) {  // the later of the two stands
    if (option == skip) o.skipFirstLine = true;
    if (option == noSkip) o.skipFirstLine = false;
  }
  o.check = Given(check);
  o.guessProfile = Given(guessProfile);
  o.dryRun = Given(dryRun);
  o.skipUnchanged = Given(skipUnchanged);
  o.releaseMissingCards = Given(releaseMissing);
  o.runs = Given(runs);
  o.undoAnyDatabase = Given(undoAnyDatabase);
  o.noJournal = Given(noJournal);
  o.quiet = Given(quiet);
  o.help = Given(help);
  o.version = Given(version);

  // Comes before `error` is looked at, so "--help --bogus" shows the help rather than a complaint.
  // From here on the checks concern combinations of options.
  if (o.help || o.version) {  // nothing else is needed, and nothing else counts
    *out = o;
    return Status::OK();
  }
  if (o.check && o.dryRun) fail("--check and --dry-run exclude each other");
  // The first option of this list that was given is the one named, as fail ignores the later ones.
  if (o.guessProfile)
    for (const auto& [given, name] : {std::pair{o.check, "--check"},
                                      {o.dryRun, "--dry-run"},
                                      {!o.rejectsPath.empty(), "--rejects"},
                                      {!o.summaryJsonPath.empty(), "--summary-json"},
                                      {o.skipUnchanged, "--skip-unchanged"},
                                      {!o.reportMissingPath.empty(), "--report-missing"},
                                      {o.releaseMissingCards, "--release-missing-cards"}})
      if (given) fail(std::string("--guess-profile imports nothing: not with ") + name);
  if (o.check && (!o.reportMissingPath.empty() || o.releaseMissingCards))
    fail("--report-missing and --release-missing-cards need the database: not with --check");
  // A number the user gives is at least 1, so a value above 0 means that --max-missing was on the
  // command line.
  if (o.maxMissing > 0 && !o.releaseMissingCards)
    fail("--max-missing goes only with --release-missing-cards");
  if (o.noJournal && !o.journalDir.empty())
    fail("--no-journal and --journal-dir exclude each other");
  if (o.undoAnyDatabase && o.undoRun.empty()) fail("--undo-any-database goes only with --undo");
  // A separate path with its own return, because the file count below would demand an input file.
  if (o.runs || !o.undoRun.empty()) {
    // These read the journal, not a file, and an undo is a run of the journal itself.
    if (o.noJournal) fail("--no-journal goes with an import, not --runs or --undo");
    if (o.runs && !o.undoRun.empty()) fail("--runs and --undo exclude each other");
    // --commit-every is recognised by its value, so an explicit "--commit-every 1" passes, being
    // what an import does by default.
    if (o.check || !o.reportMissingPath.empty() || o.releaseMissingCards || o.skipUnchanged ||
        o.commitEvery > 1 || !o.rejectsPath.empty())
      fail("--runs and --undo take no import options");
    // --dry-run stays allowed with --undo, where it previews what would be taken back; a listing
    // has nothing to preview.
    if (o.runs && o.dryRun) fail("--dry-run goes with an import or --undo, not --runs");
    // Looks at the order of parsing instead of at values, so even an empty file argument is
    // noticed.
    if (std::any_of(
            app.parse_order().begin(), app.parse_order().end(),
            [&](const CLI::Option* option) { return option == file || option == moreFiles; }))
      fail("--runs and --undo take no input file");
    // The same contract as at the end of the function: an error found in any earlier stage returns
    // here and leaves `*out` alone.
    if (!error.empty()) return Status::Rejected(error);
    *out = o;
    return Status::OK();
  }
  // Counted by arguments, not by values: see MORE above.
  const auto files = std::count_if(
      app.parse_order().begin(), app.parse_order().end(),
      [&](const CLI::Option* option) { return option == file || option == moreFiles; });
  // "a.csv b.csv" counts one entry for FILE and one for MORE, so the message says 2. With exactly
  // one entry it belongs to FILE, which is filled first, so front() has a value to return.
  if (files == 0)
    fail("no input file given");
  else if (files > 1)
    fail("one input file only, not " + std::to_string(files));
  else
    o.file = file->results().front();

  if (!error.empty()) return Status::Rejected(error);
  *out = o;
  return Status::OK();
}

// Nothing ties this text to the parser: a new option, another accepted encoding name or a changed
// default has to be entered here by hand. The exit codes at its end likewise repeat the ExitCode
// values that scripts rely on.
std::string HelpText() {
  // A raw string, printed exactly as it stands, so the indentation and line breaks are the layout
  // the user sees. The first line has to start right after the opening parenthesis or the output
  // begins with a blank line. A closing parenthesis directly followed by a double quote would end
  // the literal early, so the text must not contain that pair.
  return R"(Usage: lomaxit-import [options] FILE
       lomaxit-import --runs | --undo RUN [--dry-run] [--undo-any-database]

Imports the people of the delimited text file FILE into the database of an access-control
installation, one transaction per line, as the window does.

Options:
  -p, --profile PATH       the profile (default: the profile saved in the settings)
  -d, --database CONN      connection string, "host:path" through a server or a plain path
                           for the embedded engine (default: the saved one)
  -u, --user NAME          database user (default: the saved one, else APPL)
      --password-file PATH read the password from the first line of PATH, a file that
                           only its owner may read or change (else refused, exit 2)
      --skip-first-line    skip the first line of FILE (default: the saved option, else on)
      --no-skip-first-line import the first line as well
      --input-encoding ENC auto (default), cp1251 or utf-8; auto reads the file as UTF-8
                           when the first 64 KiB from its first byte above 127 are valid
                           UTF-8, else as Windows-1251, and refuses a UTF-16 or UTF-32
                           file; utf-8 lines are converted to Windows-1251, and a line
                           with a character that Windows-1251 cannot hold is rejected
      --sheet NAME|N       the sheet of an .xlsx or .ods FILE to read (default: the first);
                           a sheet's name, else its number counted from 1
      --rejects PATH       write rejected and failed lines to PATH (the file's own bytes,
                           after the skipped first line) and the reasons to PATH.log
      --guess-profile      write to standard output a profile guessed from the header
                           line of FILE (the words of each header, checked against the
                           values below it), with a comment line for each key saying why
                           and one for each header left out; imports nothing. Exit 1 when
                           no column of last names or full names was found
      --check              split and validate only, without any database connection; gives
                           the warnings below but the access level's, which needs the
                           database
      --dry-run            run every line against the database in one transaction and roll
                           it all back, reporting per line what would happen: for an update
                           each column that would change (COLUMN: old -> new) or
                           "unchanged", for a card whose it was; nothing is changed, the
                           schema adjustment of a real run included
      --skip-unchanged     write nothing for a person whose columns and card already hold
                           what the line would write (no statement, so no trigger fires);
                           counted as unchanged
      --report-missing PATH
                           after the run, write to PATH the people of the profile's GroupId
                           whom no line matched (USER_ID;FAMILY;NAME;FNAME;CARDS, Windows-1251);
                           reads only
      --release-missing-cards
                           also delete those people's cards of STATUS 1, in a transaction of
                           its own, but only when the whole file was read, no line was
                           rejected or failed, a line found a stored person and at most
                           --max-missing people are missing; otherwise say why (exit 1)
      --max-missing N      the most missing people whose cards are released (default 5% of
                           the group's people, at least 1)
      --statement-timeout SECONDS
                           cancel a server call that has not answered after SECONDS, which
                           ends the run (default 60; 0 waits for ever)
      --max-errors N       stop after N rejected or failed lines
      --commit-every N     commit after every N lines instead of after each (default 1);
                           each line still stands alone in a savepoint, so a failing line
                           is undone and counted while the others go on. A crash loses at
                           most the last N-1 uncommitted lines, never half a line; locks
                           are held until the next commit
      --summary-json PATH  write the final figures as JSON to PATH: file, mode, records,
                           errors, valid, inserted, updated, unchanged, rejected, failed,
                           departments_created, cards_assigned, cards_moved, warnings (counts
                           by kind), lines_unread, missing, cards_released,
                           release_skipped, elapsed_seconds, interrupted,
                           stopped_at_max_errors, exit_code
      --journal-dir DIR    the folder of the journal of runs (default: $STATE_DIRECTORY,
                           else $XDG_DATA_HOME/lomaxit, else ~/.local/share/lomaxit)
      --no-journal         keep no journal of this run: it cannot be taken back with --undo
      --runs               list the runs of the journal: id, time, file, database, counts
      --undo RUN           take run RUN back (an id of --runs, or "last"): newest change
                           first, each person and card only where it still holds what the
                           run wrote; what was changed since is left and listed as a
                           conflict. With --dry-run, show what it would do and change
                           nothing. Connects to the database the run wrote to, unless -d;
                           refused (exit 2, nothing changed) when the database reached is
                           not the one the run wrote to (its creation time, and its GUID
                           where the server has one, differ: a restored backup is another
                           database, a copy of the file or another name of it the same),
                           when the journal does not say which it was (older journals), or
                           when others than its owner may change the journal
      --undo-any-database  with --undo: take the run back on the database reached even when
                           it is not the one the journal names, or the journal names none
  -q, --quiet              no progress line and no summary
  -h, --help               show this help and exit
      --version            show the version and exit

The password comes from the environment variable LOMAXIT_PASSWORD, else --password-file,
else the saved settings, else the configured default; never from an argument.

Warnings (per line, on the dry run's plan, in PATH.log of --rejects, on standard error for
a real import unless --quiet; none changes what is written): a date the server reads
month-first; an access level that ACC_LEVELS does not hold (ACC_LVL is left empty); a card
number whose parts exceed 65535 and wrap; a field longer than its column, stored cut; an
empty line that ends the run while more lines follow (counted as lines_unread).

Every run that writes keeps a journal of what it changed (the values before and after), on
disk before the commit that makes them history; a journal that cannot be written stops the
run (exit 3, or 2 when no line was kept). The journal keeps the last 100 runs of the last
90 days. The JSON summary gives the run's "run_id".

Exit status: 0 every line imported; 1 some lines were rejected or failed (or --max-errors
stopped the run, or an empty line left lines unread, or a guard kept the cards of the
missing people); 2 nothing imported (usage, profile, input file or connection); 3 an error
(a lost connection, a read error, a failed commit, the journal) stopped the run after lines
were kept; 130 interrupted by SIGINT or SIGTERM (the current line finishes first).
)";
}

}  // namespace lomaxit::cli
