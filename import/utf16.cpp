/*
 * Both conversions walk their input once, keep no state and report no error: malformed UTF-8 turns
 * into U+FFFD, and a surrogate without its partner is carried through. UTF-16 taken to UTF-8 and
 * back is therefore unchanged, while malformed UTF-8 is not restored.
 */
#include "import/utf16.h"

#include <cstdint>

namespace lomaxit {

std::u16string Utf8ToUtf16(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  const size_t n = in.size();
  for (size_t i = 0; i < n;) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // The length of the sequence and the least value it may encode (shorter forms are
    // malformed).
    size_t len = 0;
    uint32_t c = 0, least = 0;
    // C0 and C1 could only start overlong forms, and F5 and above only values past U+10FFFF. They
    // and a stray continuation byte leave `len` at 0.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, c = b & 0x1Fu, least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, c = b & 0x0Fu, least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, c = b & 0x07u, least = 0x10000;
    }
    size_t k = 1;
    // Stops before a byte that does not continue the sequence, so that byte is read again as a
    // lead: E2 82 41 gives U+FFFD, then "A".
    for (; len > 0 && k < len && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k)
      c = (c << 6) | (p[i + k] & 0x3Fu);
    if (len == 0 || k < len || c < least || c > 0x10FFFF) {
      // One U+FFFD for the lead byte and the continuation bytes it took.
      out.push_back(u'\uFFFD');
      i += len == 0 ? 1 : k;
      continue;
    }
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t c = in[i];
    // A surrogate without its partner fails this test and takes the three-byte branch: D800 alone
    // becomes ED A0 80.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
      ++i;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace lomaxit
