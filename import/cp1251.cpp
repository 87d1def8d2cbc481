#include "import/cp1251.h"

#include <cstdio>
#include <optional>

// The system's iconv knows Windows-1251 wherever there is one (glibc, libiconv); the small
// table below is only built where there is none (MinGW without libiconv).
#if defined(LOMAXIT_HAVE_ICONV) && __has_include(<iconv.h>)
#define LOMAXIT_CP1251_ICONV 1
#include <iconv.h>
#else
#include <array>
#endif

namespace lomaxit {
namespace {

enum class Decode { kOk, kInvalid, kTruncated };

// Decodes one UTF-8 sequence at s[i]; on kOk, `len` is its length in bytes.
Decode DecodeOne(std::string_view s, size_t i, char32_t& cp, size_t& len) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    len = 1;
    return Decode::kOk;
  }
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return Decode::kInvalid;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return Decode::kTruncated;
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return Decode::kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Decode::kInvalid;
  return Decode::kOk;
}

std::string Hex(unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, value);
  return buf;
}

// Why the conversion of `in` stopped at byte `at`: a malformed sequence, named by its first
// byte and that byte's place, or a character the code page lacks, named by its code point, its
// text (when printable) and its place among the characters.
std::string WhyNot(std::string_view in, size_t at) {
  char32_t cp;
  size_t len;
  if (DecodeOne(in, at, cp, len) != Decode::kOk)
    return "invalid UTF-8: byte 0x" + Hex(static_cast<uint8_t>(in[at]), 2) + " at byte " +
           std::to_string(at + 1);
  size_t position = 1;  // `in` is well-formed up to `at`: count its lead bytes
  for (size_t i = 0; i < at; ++i)
    if ((static_cast<uint8_t>(in[i]) & 0xC0) != 0x80) ++position;
  std::string shown;
  if (cp >= 0xA0) shown = " \"" + std::string(in.substr(at, len)) + "\"";
  return "character U+" + Hex(static_cast<unsigned>(cp), 4) + shown + " at position " +
         std::to_string(position) + " cannot be stored in Windows-1251";
}

// How many bytes to step over at `at`, where a conversion stopped: the whole character when
// it is one, else the one bad byte (or the cut-off rest).
size_t SkipAt(std::string_view in, size_t at) {
  char32_t cp;
  size_t len;
  switch (DecodeOne(in, at, cp, len)) {
    case Decode::kOk:
      return len;
    case Decode::kTruncated:
      return in.size() - at;
    case Decode::kInvalid:
      break;
  }
  return 1;
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

#ifdef LOMAXIT_CP1251_ICONV

// One conversion descriptor per thread and direction: a descriptor holds state and may not be
// shared, and opening one for every line would cost more than the conversion.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Appends the conversion of `in` to `out` (which `maxBytesPerByte` bytes per input byte
  // always hold) and returns how many bytes of `in` it took: all of them, or those before the
  // first sequence it refuses. Nothing when the system lacks the converter.
  std::optional<size_t> Run(std::string_view in, std::string* out, size_t maxBytesPerByte) {
    if (!ok()) return std::nullopt;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // the initial state
    const size_t start = out->size();
    out->resize(start + in.size() * maxBytesPerByte);
    char* src = const_cast<char*>(in.data());  // iconv's input is not const, though only read
    size_t srcLeft = in.size();
    char* dst = out->data() + start;
    size_t dstLeft = in.size() * maxBytesPerByte;
    // On EILSEQ (refused) and EINVAL (cut off at the end) `src` stays at the sequence; E2BIG
    // cannot happen with the room given.
    iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
    out->resize(out->size() - dstLeft);
    return in.size() - srcLeft;
  }

 private:
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t cd_;
};

std::optional<size_t> EncodeRun(std::string_view in, std::string* out) {
  thread_local Converter toCp1251("CP1251", "UTF-8");
  return toCp1251.Run(in, out, 1);  // never more bytes than UTF-8 had
}

std::optional<size_t> DecodeRun(std::string_view in, std::string* out) {
  thread_local Converter fromCp1251("UTF-8", "CP1251");
  return fromCp1251.Run(in, out, 3);  // every Windows-1251 character is in the BMP
}

#else  // no iconv: the code page as a table

// Unicode code point of each Windows-1251 byte from 0x80 to 0xBF; 0 for the undefined 0x98.
constexpr std::array<uint16_t, 64> kHighHalf = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  //
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  //
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  //
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  //
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  //
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  //
};  // 0xC0..0xFF are U+0410..U+044F in order

char32_t HighByteCodePoint(uint8_t b) {
  return b >= 0xC0 ? 0x0410 + (b - 0xC0) : kHighHalf[b - 0x80];
}

// The Windows-1251 byte of a code point of 0x80 or above, or 0 when there is none.
uint8_t Cp1251Byte(char32_t cp) {
  if (cp >= 0x0410 && cp <= 0x044F) return static_cast<uint8_t>(cp - 0x0410 + 0xC0);
  for (size_t i = 0; i < kHighHalf.size(); ++i)
    if (kHighHalf[i] == cp && cp != 0) return static_cast<uint8_t>(0x80 + i);
  return 0;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::optional<size_t> EncodeRun(std::string_view in, std::string* out) {
  for (size_t i = 0; i < in.size();) {
    char32_t cp;
    size_t len;
    if (DecodeOne(in, i, cp, len) != Decode::kOk) return i;
    const uint8_t b = cp < 0x80 ? static_cast<uint8_t>(cp) : Cp1251Byte(cp);
    if (cp >= 0x80 && b == 0) return i;
    *out += static_cast<char>(b);
    i += len;
  }
  return in.size();
}

std::optional<size_t> DecodeRun(std::string_view in, std::string* out) {
  for (size_t i = 0; i < in.size(); ++i) {
    const auto b = static_cast<uint8_t>(in[i]);
    if (b < 0x80) {
      *out += static_cast<char>(b);
      continue;
    }
    const char32_t cp = HighByteCodePoint(b);
    if (cp == 0) return i;
    AppendUtf8(*out, cp);
  }
  return in.size();
}

#endif

}  // namespace

bool Utf8ToCp1251(std::string_view in, std::string* out, std::string* reason) {
  out->clear();
  const std::optional<size_t> done = EncodeRun(in, out);
  if (!done) {
    *reason = "this system cannot convert UTF-8 to Windows-1251 (iconv has no CP1251)";
    return false;
  }
  if (*done == in.size()) return true;
  *reason = WhyNot(in, *done);
  return false;
}

std::string Utf8ToCp1251Replacing(std::string_view in, char replacement) {
  std::string out;
  while (!in.empty()) {
    const std::optional<size_t> done = EncodeRun(in, &out);
    if (!done) {  // no converter: ASCII is the same in both, the rest is replaced
      for (size_t i = 0; i < in.size(); i += SkipAt(in, i))
        out += static_cast<uint8_t>(in[i]) < 0x80 ? in[i] : replacement;
      break;
    }
    if (*done == in.size()) break;
    out += replacement;
    in.remove_prefix(*done + SkipAt(in, *done));
  }
  return out;
}

std::string Cp1251ToUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  while (!in.empty()) {
    const std::optional<size_t> done = DecodeRun(in, &out);
    if (!done) {  // no converter: ASCII still reads, the upper half does not
      for (char c : in) {
        if (static_cast<uint8_t>(c) < 0x80)
          out += c;
        else
          out += kReplacementCharacter;
      }
      break;
    }
    if (*done == in.size()) break;
    out += kReplacementCharacter;  // the undefined 0x98
    in.remove_prefix(*done + 1);
  }
  return out;
}

bool IsValidUtf8(std::string_view s, bool allowTruncatedTail) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len;
    switch (DecodeOne(s, i, cp, len)) {
      case Decode::kOk:
        i += len;
        break;
      case Decode::kTruncated:
        return allowTruncatedTail;
      case Decode::kInvalid:
        return false;
    }
  }
  return true;
}

std::string ToTerminal(std::string_view s) {
  const std::string text = IsValidUtf8(s) ? std::string(s) : Cp1251ToUtf8(s);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) >= 0x80 &&
               static_cast<uint8_t>(text[i + 1]) <= 0x9F) {
      const auto c = static_cast<uint8_t>(text[++i]);  // U+0080..U+009F
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += text[i];
    }
  }
  return out;
}

Sniffed SniffEncoding(std::string_view head, bool wholeFile) {
  if (head.starts_with(kUtf8Bom)) return Sniffed::kUtf8Bom;
  bool nonAscii = false;
  for (char c : head) {
    if (static_cast<uint8_t>(c) >= 0x80) {
      nonAscii = true;
      break;
    }
  }
  if (nonAscii && IsValidUtf8(head, !wholeFile)) return Sniffed::kUtf8;
  return Sniffed::kPlain;
}

}  // namespace lomaxit
