// Any profile file loads without failing and keeps the options in range.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "import/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/lomaxit-fuzz-profile-" + std::to_string(getpid());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  lomaxit::TImportProfile p;
  p.LoadProfile(path);
  if (p.UserIdOffset < 0 || p.GroupId < 1 || p.GroupId > 2) abort();
  std::remove(path.c_str());
  return 0;
}
