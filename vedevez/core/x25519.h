#pragma once
// X25519 (RFC 7748) for the protection channel, computed by the finance core
// itself over GF(2^255 - 19) in constant time, without a crypto library.
// Scalars and u-coordinates are 32-byte little-endian strings.

#include <string>
#include <string_view>

namespace vedevez {

inline constexpr std::string_view kX25519BasePoint =
    std::string_view("\x09\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32);

// The u-coordinate of secret × u. The secret is clamped and the top bit of
// u ignored, as RFC 7748 says; the caller's secret is left unchanged and the
// copy is wiped. An all-zero product (a low-order u) is given back as 32
// zero bytes for the caller to refuse. Throws std::runtime_error
// "Invalid protection channel key" when an input is not 32 bytes.
std::string x25519_multiply(std::string secret, std::string_view u_coordinate);

}  // namespace vedevez
