// Small helpers shared by the tests of the input core: scratch folders, byte-exact files and
// a few Windows-1251 words.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/support/portable.h"

namespace lomaxit::importtest {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away.
class ScratchDir {
 public:
  ScratchDir() : path_(test::MakeScratchDir("lomaxit-import-test")) {}
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path` exactly as given.
inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `n` copies of `c`.
inline std::string Repeat(char c, size_t n) {
  return std::string(n, c);
}

// Changes the current directory for the lifetime of the object and restores it afterwards.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::filesystem::path& to) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
  }
  ~ScopedChdir() {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
  }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::filesystem::path saved_;
};

// Windows-1251 spellings of the words the tests use.
namespace cp1251 {
inline const std::string kPetrov = "\xCF\xE5\xF2\xF0\xEE\xE2";                  // Петров
inline const std::string kIvan = "\xC8\xE2\xE0\xED";                            // Иван
inline const std::string kSergeevich = "\xD1\xE5\xF0\xE3\xE5\xE5\xE2\xE8\xF7";  // Сергеевич
inline const std::string kSidorov = "\xD1\xE8\xE4\xEE\xF0\xEE\xE2";             // Сидоров
// Фамилия Имя Отчество
inline const std::string kFio =
    "\xD4\xE0\xEC\xE8\xEB\xE8\xFF \xC8\xEC\xFF \xCE\xF2\xF7\xE5\xF1\xF2\xE2\xEE";
inline const std::string kFamiliya = "\xD4\xE0\xEC\xE8\xEB\xE8\xFF";       // Фамилия
inline const std::string kImya = "\xC8\xEC\xFF";                           // Имя
inline const std::string kOtchestvo = "\xCE\xF2\xF7\xE5\xF1\xF2\xE2\xEE";  // Отчество
inline const std::string kOtdelKadrov =
    "\xCE\xF2\xE4\xE5\xEB \xEA\xE0\xE4\xF0\xEE\xE2";  // Отдел кадров
inline const std::string kInspektor = "\xC8\xED\xF1\xEF\xE5\xEA\xF2\xEE\xF0";  // Инспектор
inline const std::string kMoskva = "\xCC\xEE\xF1\xEA\xE2\xE0";                 // Москва
inline const std::string kTverskaya1 = "\xD2\xE2\xE5\xF0\xF1\xEA\xE0\xFF 1";   // Тверская 1
inline const std::string kRossiya = "\xD0\xEE\xF1\xF1\xE8\xFF";                // Россия
}  // namespace cp1251

}  // namespace lomaxit::importtest
