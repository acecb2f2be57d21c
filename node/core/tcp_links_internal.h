#pragma once
// Shared by the link files of node/core only; other folders include
// tcp_links.h.

#include <mutex>
#include <string>
#include <utility>

#include "node/core/tcp_links.h"

namespace node {

// One open link. The reader holds it for its whole life; writers hold it
// while they write. The stream's descriptor goes when the last holder does.
struct TransportLinks::Link {
  explicit Link(platform::net::TcpStream s)
      : stream(std::move(s)),
        id(static_cast<LinkSocketId>(stream.id())),
        host(stream.peer_host()),
        port(stream.peer_port()) {}

  platform::net::TcpStream stream;
  const LinkSocketId id;
  const std::string host;
  const int port;
  std::mutex send_mutex;  // writers only try-lock it
};

}  // namespace node
