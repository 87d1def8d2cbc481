#include "import/cp1251.h"

#include <array>
#include <cstdio>

namespace lomaxit {
namespace {

// Unicode code point of each Windows-1251 byte from 0x80 to 0xFF; 0 for the undefined 0x98.
constexpr std::array<uint16_t, 128> kHighHalf = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  //
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  //
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  //
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  //
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  //
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  //
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  //
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  //
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  //
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  //
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  //
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  //
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  //
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  //
};

// The Windows-1251 byte of a code point of 0x80 or above, or 0 when there is none.
uint8_t Cp1251Byte(char32_t cp) {
  if (cp >= 0x0410 && cp <= 0x044F) return static_cast<uint8_t>(cp - 0x0410 + 0xC0);
  for (size_t i = 0; i < 64; ++i)
    if (kHighHalf[i] == cp && cp != 0) return static_cast<uint8_t>(0x80 + i);
  return 0;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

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

}  // namespace

bool Utf8ToCp1251(std::string_view in, std::string* out, std::string* reason) {
  out->clear();
  out->reserve(in.size());
  size_t chars = 0;
  for (size_t i = 0; i < in.size();) {
    ++chars;
    char32_t cp;
    size_t len;
    if (DecodeOne(in, i, cp, len) != Decode::kOk) {
      *reason = "invalid UTF-8: byte 0x" + Hex(static_cast<uint8_t>(in[i]), 2) + " at byte " +
                std::to_string(i + 1);
      return false;
    }
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (uint8_t b = Cp1251Byte(cp); b != 0) {
      *out += static_cast<char>(b);
    } else {
      std::string shown;
      if (cp >= 0xA0) shown = " \"" + std::string(in.substr(i, len)) + "\"";
      *reason = "character U+" + Hex(static_cast<unsigned>(cp), 4) + shown + " at position " +
                std::to_string(chars) + " cannot be stored in Windows-1251";
      return false;
    }
    i += len;
  }
  return true;
}

std::string Cp1251ToUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  for (char c : in) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      out += c;
    } else {
      const char32_t cp = kHighHalf[b - 0x80];
      AppendUtf8(out, cp != 0 ? cp : 0xFFFD);
    }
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
  return IsValidUtf8(s) ? std::string(s) : Cp1251ToUtf8(s);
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
