#pragma once
// Shared by the link files of node/core only; other folders include
// tcp_links.h.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "node/core/tcp_links.h"

namespace node {

// One open link. The reader holds it for its whole life; writers hold it
// while they write. The stream's descriptor goes when the last holder does.
struct TransportLinks::Link {
  using Clock = std::chrono::steady_clock;

  Link(platform::net::TcpStream s, bool is_inbound, std::string dialed_peer = {})
      : stream(std::move(s)),
        id(static_cast<LinkSocketId>(stream.id())),
        host(stream.peer_host()),
        port(stream.peer_port()),
        inbound(is_inbound),
        dialed_for(std::move(dialed_peer)),
        opened_at(Clock::now()),
        last_active(opened_at.time_since_epoch().count()) {}

  // A frame was read or written now.
  void touch() { last_active = Clock::now().time_since_epoch().count(); }
  Clock::time_point last_active_at() const {
    return Clock::time_point(Clock::duration(last_active.load()));
  }
  // Shut down, and no longer a live route of any peer.
  void close() {
    closing = true;
    stream.shutdown();
  }

  platform::net::TcpStream stream;
  const LinkSocketId id;
  const std::string host;
  const int port;
  const bool inbound;
  const std::string dialed_for;  // the node an outbound link was opened to
  const Clock::time_point opened_at;
  std::atomic<Clock::rep> last_active;
  std::atomic<bool> identified{false};  // a packet from a node id arrived on it
  std::atomic<bool> is_stream{false};   // handed to the raw stream code
  std::atomic<bool> closing{false};     // shut down or a write failed
  std::atomic<bool> claim_refused{false};
  std::atomic<bool> answered{false};  // its peer answered at `host`: no stranger's
  // Changed under the registry lock: a thread serves it, and that reader
  // takes one of the places of strangers' readers.
  std::atomic<bool> reader_started{false};
  std::atomic<bool> holds_place{false};
  std::mutex send_mutex;  // writers only try-lock it
};

}  // namespace node
