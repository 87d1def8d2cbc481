// Any header and lines: the guess and the editor's verdicts never fail, and the profile the
// guess writes loads back as exactly the profile guessed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "import/profile_guess.h"
#include "import/profile_preview.h"
#include "import/profile_writer.h"

// Splits the input at LF into a header and up to 49 lines below it, guesses a profile from them
// and checks it two ways: saved and loaded back it must compare equal, and the preview must give
// at least one issue for each row it rejects.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  // Even empty input yields one empty line, so lines.front() and lines.begin() + 1 below are
  // valid; "a\n" yields "a" and "".
  while (start <= text.size() && lines.size() < 50) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const std::vector<std::string> below(lines.begin() + 1, lines.end());
  const lomaxit::ProfileGuess guess = lomaxit::GuessProfile(lines.front(), below, "fuzz.txt");

  // The process id keeps fuzzing processes that run side by side from overwriting each other's
  // file.
  static const std::string path = "/tmp/lomaxit-fuzz-guess-" + std::to_string(getpid());
  if (!lomaxit::SaveProfile(path, guess.profile, guess.comments).ok()) return 0;
  lomaxit::TImportProfile loaded;
  loaded.LoadProfile(path);
  std::remove(path.c_str());
  if (!(loaded == guess.profile)) abort();

  lomaxit::Sample sample;
  // Sample lines are numbered from 1, the header included.
  for (size_t i = 0; i < lines.size(); ++i)
    sample.lines.push_back({static_cast<int64_t>(i) + 1, lines[i], lomaxit::Status::OK()});
  lomaxit::ProfilePreview preview;
  preview.SetSample(std::move(sample));
  preview.SetProfile(guess.profile);
  for (const lomaxit::PreviewRow& row : preview.JudgeAll())
    if (row.verdict == lomaxit::Verdict::kRejected && row.issues.empty()) abort();
  return 0;
}
