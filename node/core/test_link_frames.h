#pragma once
// Tests only: one length-framed packet text written to or read from a raw
// TCP stream, as a peer on a link would.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/net/net.h"

namespace node::testing {

inline bool write_frame(platform::net::TcpStream& stream, const std::string& text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  const std::array<char, 4> length = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                      static_cast<char>(n >> 8), static_cast<char>(n)};
  return stream.send_all(std::string_view(length.data(), 4)).ok() && stream.send_all(text).ok();
}

// nullopt when nothing whole arrives within `timeout` (per read).
inline std::optional<std::string> read_frame(
    platform::net::TcpStream& stream, platform::net::Millis timeout = platform::net::Millis(15000)) {
  std::array<std::uint8_t, 4> length{};
  if (!stream.recv_exact(std::span<std::uint8_t>(length), timeout).ok()) return {};
  const std::uint32_t n = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                          (std::uint32_t{length[2]} << 8) | length[3];
  std::string text(n, '\0');
  if (!stream.recv_exact(std::span<char>(text.data(), n), timeout).ok()) return {};
  return text;
}

}  // namespace node::testing
