#pragma once
// Text encodings every program shares: Base64, percent-encoding,
// lowercase hexadecimal, SHA-256 as hex and the 64-bit FNV-1a stable hash.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Standard alphabet with "=" padding and no line breaks.
std::string encode_base64(std::span<const std::uint8_t> bytes);
std::string encode_base64(std::string_view bytes);
// Length of the Base64 text of `size` bytes.
constexpr std::size_t base64_encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }
// Appends the Base64 text of `bytes` to `out`, growing it once.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);
// Lenient and never fails: decodes groups of four until the end, the first
// "=" or the first character outside the alphabet (a line break included)
// and returns what it decoded so far. A final partial group of 2 or 3
// characters yields 1 or 2 bytes; a single leftover character nothing.
std::vector<std::uint8_t> decode_base64(std::string_view text);
// The same, as a byte string.
std::string decode_base64_text(std::string_view text);
// Whether decode_base64(text) gives exactly out.size() bytes (at most 48);
// then they are in `out`. Reads only the first characters that decide it,
// so a long text costs no more than a short one.
bool decode_base64_exact(std::string_view text, std::span<std::uint8_t> out);

// RFC 3986 unreserved bytes (A-Z a-z 0-9 - . _ ~) stay; every other byte
// becomes "%" and two uppercase hexadecimal digits.
std::string percent_encode(std::string_view bytes);
// nullopt for a "%" not followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text);

// Two lowercase digits per byte, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);
// nullopt for odd length or a non-hex character (either case accepted).
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// 64-bit FNV-1a (offset 14695981039346656037, prime 1099511628211).
std::uint64_t fnv1a_64(std::string_view bytes);
// The same as 16 lowercase hexadecimal digits.
std::string fnv1a_64_hex(std::string_view bytes);

}  // namespace base
