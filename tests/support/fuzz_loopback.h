#pragma once
// Fuzz targets whose reader takes a socket: a connected pair of TCP streams
// on 127.0.0.1, from one listener of the process on a free port. Run such
// targets inside a private network namespace (scripts/fuzz.sh does).

#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/net/net.h"

namespace testing_support {

struct LoopbackPair {
  platform::net::TcpStream near;  // the stranger's end
  platform::net::TcpStream far;   // the end the reader takes
};

inline LoopbackPair loopback_pair() {
  static std::optional<platform::net::TcpListener> listener =
      platform::net::TcpListener::bind("127.0.0.1", 0);
  if (!listener) std::abort();
  constexpr std::chrono::milliseconds kWait{5000};
  std::optional<platform::net::TcpStream> near =
      platform::net::TcpStream::connect("127.0.0.1", listener->port(), kWait);
  if (!near) std::abort();
  std::optional<platform::net::TcpStream> far = listener->accept(kWait);
  if (!far) std::abort();
  return {std::move(*near), std::move(*far)};
}

}  // namespace testing_support
