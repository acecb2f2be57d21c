#pragma once
// Single-byte Windows code pages to UTF-16 and UTF-16 to UTF-8 (stands in
// for the Windows multi-byte conversions). Only the code pages the node
// meets are known: 866 (DOS Cyrillic) and 1251 (Windows Cyrillic).

#include <string>
#include <string_view>

namespace platform::codepage {

inline constexpr unsigned kCyrillicDos = 866;
inline constexpr unsigned kCyrillicWindows = 1251;

// True for the code pages `decode` knows.
bool is_known_code_page(unsigned code_page);

// Each byte becomes one UTF-16 code unit of `code_page`. Bytes the code
// page leaves unassigned map to the C1 control of the same value, as the
// Windows conversion without flags does. An unknown code page gives an
// empty result.
std::u16string decode(std::string_view bytes, unsigned code_page);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace platform::codepage
