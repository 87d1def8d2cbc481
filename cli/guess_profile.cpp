/*
 * Turns the first lines of an input file into a guessed import profile: a sample is read, its
 * header is split from the data lines, and both go to the guesser. The profile goes to one stream
 * and complaints to another, so redirected output holds only the profile.
 */
#include "cli/guess_profile.h"

#include <filesystem>

#include "cli/importer.h"
#include "import/cp1251.h"
#include "import/platform.h"
#include "import/profile_guess.h"
#include "import/sample.h"

namespace lomaxit::cli {

namespace {
// The header and the lines a guess looks at below it, as many as the window's editor shows.
constexpr size_t kGuessLines = 201;
}  // namespace

int GuessProfile(const Options& options, std::ostream& out, std::ostream& err) {
  Sample sample;
  const Status read =
      ReadSample(options.file, options.inputEncoding, kGuessLines, &sample, options.sheet);
  if (!read.ok()) {
    err << "lomaxit-import: " << ToTerminal(read.message()) << "\n";
    return kExitNothing;
  }
  // The emptiness test must come first, since front() on an empty vector is undefined.
  if (sample.lines.empty() || !sample.lines.front().status.ok()) {
    err << "lomaxit-import: " << options.file << ": "
        << (sample.lines.empty() ? std::string("no header line")
                                 : "the header line cannot be read: " +
                                       ToTerminal(sample.lines.front().status.message()))
        << "\n";
    return kExitNothing;
  }
  std::vector<std::string> data;
  for (size_t i = 1; i < sample.lines.size(); ++i) data.push_back(sample.lines[i].text);
  const std::string name =
      lomaxit::platform::PathName(lomaxit::platform::FsPath(options.file).filename());
  // The qualifier is needed: unqualified, the name would find this function in cli, which hides
  // the outer one.
  const ProfileGuess guess = lomaxit::GuessProfile(sample.lines.front().text, data, name);
  out << FormatProfile(guess.profile, guess.comments);
  out.flush();
  if (!guess.HasName()) {
    err << "lomaxit-import: no column of last names or full names in the header of " << options.file
        << "\n";
    return kExitErrors;
  }
  return kExitOk;
}

}  // namespace lomaxit::cli
