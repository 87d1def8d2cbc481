// UTF-8 against UTF-16: the program carries file names, arguments and environment values as
// UTF-8, and Windows takes and gives them as UTF-16 (its wide calls). Portable, so that the
// conversions are tested where the programs are built.
#pragma once

#include <string>
#include <string_view>

namespace lomaxit {

// UTF-16 of UTF-8 `in`. A surrogate encoded on its own in three bytes (as Utf16ToUtf8 writes
// an unpaired one) becomes that surrogate again, so that every Windows name comes back as it
// was; a malformed byte becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view in);

// UTF-8 of UTF-16 `in`. An unpaired surrogate, which a Windows name may hold, is written in
// three bytes of its own (WTF-8) instead of being lost.
std::string Utf16ToUtf8(std::u16string_view in);

}  // namespace lomaxit
