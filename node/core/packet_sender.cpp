// Sending packets over links: the thread's deadline, framing, the per-link
// try-lock and the choice of link for a peer or an endpoint.

#include "node/core/packet_sender.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

#include "node/core/peer_directory.h"
#include "node/core/tcp_links.h"
#include "node/core/tcp_links_internal.h"

namespace node {

namespace net = platform::net;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct ThreadSendState {
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  bool skipped = false;
};

ThreadSendState& send_state() {
  thread_local ThreadSendState state;
  return state;
}

bool is_store_packet(const Packet& packet) { return packet.category == PacketCategory::kStore; }

}  // namespace

ScopedDeadline::ScopedDeadline(std::int64_t milliseconds) : saved_(send_state().deadline) {
  const auto limit = SteadyClock::now() + std::chrono::milliseconds(milliseconds);
  send_state().deadline = std::min(saved_, limit);
}

ScopedDeadline::~ScopedDeadline() { send_state().deadline = saved_; }

SteadyClock::time_point thread_send_deadline() { return send_state().deadline; }

bool has_thread_deadline() { return send_state().deadline != SteadyClock::time_point::max(); }

bool has_deadline_passed() { return send_state().deadline <= SteadyClock::now(); }

std::int64_t clamp_timeout_to_remaining(std::int64_t milliseconds,
                                        std::chrono::nanoseconds remaining) {
  if (remaining <= std::chrono::nanoseconds::zero()) return 0;
  const std::int64_t left =
      std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
  return std::max<std::int64_t>(1, std::min(milliseconds, left));
}

std::int64_t deadline_clamped_timeout(std::int64_t milliseconds) {
  if (!has_thread_deadline()) return milliseconds;
  return clamp_timeout_to_remaining(milliseconds, send_state().deadline - SteadyClock::now());
}

bool was_send_skipped() { return send_state().skipped; }
void set_send_skipped(bool skipped) { send_state().skipped = skipped; }

bool send_waiting_out_a_busy_writer(const std::function<bool()>& send,
                                    const std::function<void(std::chrono::milliseconds)>& sleep,
                                    int retries) {
  for (int attempt = 0;; ++attempt) {
    set_send_skipped(false);
    if (send()) return true;
    if (attempt >= retries || !was_send_skipped() || has_deadline_passed()) {
      return false;
    }
    const std::chrono::milliseconds pause(10 << attempt);
    if (sleep) {
      sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
}

bool send_all_before_deadline(net::TcpStream& stream, std::string_view bytes) {
  if (bytes.empty()) return true;
  if (has_deadline_passed()) return false;
  return stream.send_all(bytes, thread_send_deadline()).ok();
}

bool TransportLinks::send_packet_on_channel(LinkSocketId socket, const Packet& packet, bool weak) {
  set_send_skipped(true);
  if (has_deadline_passed()) return false;
  const bool is_store = is_store_packet(packet);
  ScopedDeadline scope(is_store ? kStoreSendScopeMillis : kSendScopeMillis);
  std::function<std::optional<Packet>(const Packet&, bool)> seal;
  {
    platform::MutexLock lock(config_mutex_);
    seal = crypto_.seal;
  }
  const std::optional<Packet> sealed = seal ? seal(packet, weak) : std::optional<Packet>(packet);
  if (!sealed) return false;  // never in plain text; the skipped flag is set
  const std::string text = serialize_packet(*sealed);
  if (text.size() > (is_store ? kMaxStoreFrameBytes : kMaxFrameBytes)) return false;
  LinkPtr link = find_link(socket);
  if (!link) return false;
  std::unique_lock<std::mutex> writer(link->send_mutex, std::try_to_lock);
  if (!writer.owns_lock() || has_deadline_passed()) return false;
  set_send_skipped(false);
  const auto length = static_cast<std::uint32_t>(text.size());
  const std::array<char, 4> header = {static_cast<char>(length >> 24),
                                      static_cast<char>(length >> 16),
                                      static_cast<char>(length >> 8), static_cast<char>(length)};
  if (!send_all_before_deadline(link->stream, std::string_view(header.data(), header.size())) ||
      !send_all_before_deadline(link->stream, text)) {
    link->close();
    return false;
  }
  link->touch();
  return true;
}

void TransportLinks::request_strong_crypto(std::string_view peer_id, const Packet& packet,
                                           bool weak) {
  std::function<void(std::string_view, const Packet&, bool)> request;
  {
    platform::MutexLock lock(config_mutex_);
    request = crypto_.request_auto_strong_crypto;
  }
  if (request) request(peer_id, packet, weak);
}

bool TransportLinks::send_packet_on_peer_link(std::string_view peer_id, const Packet& packet,
                                              bool weak) {
  if (has_deadline_passed()) return false;
  request_strong_crypto(peer_id, packet, weak);
  std::optional<LinkSocketId> socket = link_of_peer(peer_id);
  if (!socket) return false;
  Packet copy = packet;
  if (copy.to.empty()) copy.to = std::string(peer_id);
  const bool sent = send_packet_on_channel(*socket, copy, weak);
  if (!sent && !was_send_skipped()) {
    close_link(*socket);
    forget_link_socket(*socket);
  }
  return sent;
}

bool TransportLinks::send_packet_to_peer(std::string_view peer_id, const Packet& packet,
                                         bool weak) {
  if (has_deadline_passed()) return false;
  request_strong_crypto(peer_id, packet, weak);
  Packet copy = packet;
  if (copy.to.empty()) copy.to = std::string(peer_id);
  std::optional<LinkSocketId> socket = link_of_peer(peer_id);
  if (!socket) {
    if (std::optional<PeerEntry> endpoint = peers_.find_peer_endpoint(peer_id)) {
      if (!endpoint->host.empty() && endpoint->port != 0) {
        const std::string sender = copy.from.empty() ? std::string("unknown") : copy.from;
        if (send_packet_to_endpoint(endpoint->host, endpoint->port, sender, copy,
                                    /*weak=*/false)) {
          return true;
        }
      }
    }
    platform::MutexLock lock(link_mutex_);
    if (auto it = link_map_.find(peer_id); it != link_map_.end()) {
      socket = it->second;
    } else {
      const std::string key = endpoint_key(packet.remote_host, packet.remote_port);
      auto arrived = link_map_.find(key);
      if (arrived == link_map_.end()) return false;
      socket = arrived->second;
      link_map_.erase(arrived);
      link_map_[std::string(peer_id)] = *socket;
      reverse_map_[*socket] = std::string(peer_id);
    }
  }
  return send_packet_on_channel(*socket, copy, weak);
}

bool TransportLinks::send_packet_to_endpoint(std::string_view host, int port,
                                             std::string_view sender_id, const Packet& packet,
                                             bool weak) {
  if (host.empty() || port < 1 || port > 65535 || has_deadline_passed()) return false;
  const std::string key = endpoint_key(host, port);
  LinkSocketId socket = kNoLink;
  {
    platform::MutexLock lock(endpoint_mutex_);
    if (auto it = endpoints_.find(key); it != endpoints_.end()) socket = it->second;
  }
  if (socket == kNoLink) {
    bool is_new = false;
    socket = open_link(host, port, &is_new, packet.to);
    if (socket == kNoLink) return false;
    if (is_new) start_outbound_reader(socket);
  }
  Packet copy = packet;
  copy.from = std::string(sender_id);
  const bool sent = send_packet_on_channel(socket, copy, weak);
  if (!sent && !was_send_skipped()) {
    close_link(socket);
    forget_link_socket(socket);
  }
  return sent;
}

}  // namespace node
