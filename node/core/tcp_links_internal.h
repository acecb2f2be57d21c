#pragma once
// Shared by the link files of node/core only; other folders include
// tcp_links.h.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "node/core/tcp_links.h"

namespace node {

// One open link. The registry holds it while it is open; the reader that
// serves it and any writer hold it while they work on it. The stream's
// descriptor goes when the last holder does.
struct TransportLinks::Link {
  using Clock = std::chrono::steady_clock;

  Link(platform::net::TcpStream s, bool is_inbound, std::atomic<std::size_t>& frame_bytes,
       std::string dialed_peer = {})
      : stream(std::move(s)),
        id(static_cast<LinkSocketId>(stream.id())),
        host(stream.peer_host()),
        port(stream.peer_port()),
        inbound(is_inbound),
        dialed_for(std::move(dialed_peer)),
        opened_at(Clock::now()),
        last_active(opened_at.time_since_epoch().count()),
        partial_frame_bytes(frame_bytes) {}
  // A partly read frame's bytes leave the budget with the link.
  ~Link() { partial_frame_bytes.fetch_sub(charged); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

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
  // Counts `bytes` more of the partly read frame against the budget of all
  // links; false (nothing added) when they would pass it.
  bool charge(std::size_t bytes, std::size_t budget) {
    const std::size_t before = partial_frame_bytes.fetch_add(bytes);
    if (before + bytes > budget) {
      partial_frame_bytes.fetch_sub(bytes);
      return false;
    }
    charged += bytes;
    return true;
  }
  void release_charge() { partial_frame_bytes.fetch_sub(std::exchange(charged, 0)); }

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
  std::atomic<bool> in_use{false};  // its peer is in use at `host`: counted to no address
  // Changed under the registry lock: a stream's thread runs, and it holds
  // one of the strangers' places.
  bool stream_started = false;
  bool holds_place = false;
  // Counted among the inbound connections that bound the table.
  bool counted_inbound = false;
  std::mutex send_mutex;  // writers only try-lock it

  // The read state, touched only by the reader serving the link.
  bool greeted = false;  // inbound: its first byte said it is a link
  std::string local_id;  // the node's id, read at the first frame
  PacketHandler handler;
  std::array<std::uint8_t, 4> length_bytes{};
  std::size_t length_have = 0;
  std::uint32_t frame_length = 0;  // 0 while the length is read
  std::vector<std::string> pieces;
  std::size_t frame_have = 0;

 private:
  std::atomic<std::size_t>& partial_frame_bytes;
  std::size_t charged = 0;
};

}  // namespace node
