// Relay tunnels, exit and client sessions, and the SOCKS5 listener.
//
// Tunnel states per relay id (this node's view):
//   (new) --request_relay_exit--> REQUEST_SENT (direction 0)
//   REQUEST_SENT --RELAY_APPROVE from the peer--> TUNNEL_ACTIVE
//   REQUEST_SENT --RELAY_REJECT from the peer--> TUNNEL_REJECTED
//   REQUEST_SENT --send_relay_cancel--> TUNNEL_CANCELLED_BY_US
//   any --RELAY_REQUEST (sender permitted)--> TUNNEL_ACTIVE, RELAY_APPROVE sent
//   any --RELAY_REQUEST (not permitted)--> REQUEST_RECEIVED (direction 1)
//   REQUEST_RECEIVED --send_relay_approve / send_relay_reject--> ACTIVE / REJECTED
//   ACTIVE --close_relay_tunnel, revoke_relay_peer, RELAY_CLOSE--> TUNNEL_CLOSED
//   any --RELAY_CANCEL from the peer--> TUNNEL_CANCELLED_BY_PEER
// A control message touches a tunnel only when the tunnel's peer sent it.
// Sessions live from their open (client) or connect / first datagram (exit)
// until close_relay_session, RELAY_OPEN_FAIL or the stop of the service.
// Nothing here survives a restart but relay_permissions.dat; control
// messages survive as the node's stored transactions.

#include "node/services/relay_manager.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <span>
#include <utility>

#include "node/core/node.h"
#include "node/core/node_hooks.h"
#include "node/core/text_util.h"
#include "platform/files/files.h"
#include "platform/net/net.h"

namespace node {
namespace net = platform::net;

namespace {

constexpr std::string_view kRequest = "RELAY_REQUEST";
constexpr std::string_view kApprove = "RELAY_APPROVE";
constexpr std::string_view kReject = "RELAY_REJECT";
constexpr std::string_view kCancel = "RELAY_CANCEL";
constexpr std::string_view kClose = "RELAY_CLOSE";
constexpr std::string_view kOpen = "RELAY_OPEN";
constexpr std::string_view kOpenOk = "RELAY_OPEN_OK";
constexpr std::string_view kOpenFail = "RELAY_OPEN_FAIL";
constexpr std::string_view kData = "RELAY_DATA";
constexpr std::string_view kUdpData = "RELAY_UDP_DATA";

constexpr char kRejected[] = "relay open rejected";
constexpr char kResolveFailed[] = "destination resolution failed";
constexpr char kConnectFailed[] = "destination connect failed";
constexpr char kRevoked[] = "permission revoked";
constexpr char kGotPermission[] = "got permission";

// Waits of our own where the design sets none: a destination connect and
// each read of the SOCKS exchange.
constexpr net::Millis kConnectTimeout{10000};
constexpr net::Millis kSocksReadTimeout{30000};
// The tunnels that peers' requests may make this node keep. When the
// table is full, a new request pushes out a tunnel that a request of an id
// not in use made, answered or not (the address holding the most first,
// its oldest first), else the oldest tunnel that is over; live tunnels and
// the waiting requests of peers in use stay.
constexpr std::size_t kMaxTunnels = 1024;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_session_type(const Packet& p) {
  return p.type == kOpen || p.type == kOpenOk || p.type == kOpenFail || p.type == kData ||
         p.type == kUdpData || (p.type == kClose && !p.session_id.empty());
}

void print(std::string_view line) {
  std::cout << line << std::endl;
}

const std::array<std::uint8_t, 10> kSocksSuccess = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
const std::array<std::uint8_t, 10> kSocksFailure = {5, 1, 0, 1, 0, 0, 0, 0, 0, 0};

std::string_view bytes_view(const std::array<std::uint8_t, 10>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string new_relay_id(std::string_view own_id) {
  static std::atomic<std::uint64_t> counter{0};
  return std::string(own_id) + "_" + std::to_string(now_seconds()) + "_" +
         std::to_string(counter.fetch_add(1));
}

bool is_refused_relay_port(std::int32_t port) { return port == 25 || port == 465 || port == 587; }

// A destination name is resolved as a C string: a NUL or another control
// byte would make the exit reach a host other than the one named.
bool is_usable_destination_host(std::string_view host) {
  return !host.empty() && std::none_of(host.begin(), host.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

bool is_refused_exit_address(std::string_view ipv4) {
  const std::optional<std::uint32_t> parsed = net::parse_ipv4(ipv4);
  if (!parsed) return true;
  const std::uint32_t a = *parsed;
  const auto in = [a](std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == (net & mask);
  };
  return in(0x00000000, 8) ||   // this network (reaches the host itself)
         in(0x7f000000, 8) ||   // loopback
         in(0x0a000000, 8) ||   // private
         in(0xac100000, 12) ||  // private
         in(0xc0a80000, 16) ||  // private
         in(0xa9fe0000, 16) ||  // link-local
         in(0xe0000000, 4) ||   // multicast
         a == 0xffffffff;       // broadcast
}

bool is_relay_session_packet(const Packet& packet) {
  return packet.category == PacketCategory::kRelay && is_session_type(packet);
}

RelayManager::RelayManager() = default;

RelayManager::~RelayManager() {
  disable_relays();
  std::unique_lock<std::mutex> lock(threads_mutex_);
  threads_done_.wait(lock, [this] { return running_threads_ == 0; });
}

void RelayManager::set_relay_node_id(std::string id) {
  platform::MutexLock lock(mutex_);
  own_id_ = std::move(id);
}

void RelayManager::set_node_dir(std::filesystem::path dir) {
  platform::MutexLock lock(mutex_);
  node_dir_ = std::move(dir);
}

void RelayManager::set_relay_sender(std::function<void(const Packet&)> send) {
  platform::MutexLock lock(mutex_);
  sender_ = std::move(send);
}

void RelayManager::set_address_policy(AddressPolicy policy) {
  platform::MutexLock lock(mutex_);
  policy_ = std::move(policy);
}

void RelayManager::set_in_use_check(std::function<bool(const Packet& request)> check) {
  platform::MutexLock lock(mutex_);
  in_use_check_ = std::move(check);
}

std::string RelayManager::own_id() const {
  platform::MutexLock lock(mutex_);
  return own_id_;
}

bool RelayManager::is_enabled() const {
  platform::MutexLock lock(mutex_);
  return relays_enabled_;
}

void RelayManager::start_thread(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    ++running_threads_;
  }
  std::thread([this, body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      print(std::string("[RELAY] error ") + e.what());
    }
    // What the body holds (streams, ids) goes before the thread counts as
    // done, so nothing of it outlives the wait in the destructor.
    body = nullptr;
    std::lock_guard<std::mutex> lock(threads_mutex_);
    --running_threads_;
    threads_done_.notify_all();
  }).detach();
}

// ---- Sending ----

void RelayManager::send_relay_packet(Packet packet) {
  std::function<void(const Packet&)> send;
  {
    platform::MutexLock lock(mutex_);
    send = sender_;
    packet.from = own_id_;
    packet.id = new_packet_id(own_id_);
  }
  if (!send) return;
  packet.hops = 0;
  if (!is_session_type(packet)) packet.ttl = 3;
  packet.payload_size = static_cast<std::int32_t>(packet.payload.size());
  send(packet);
}

void RelayManager::send_relay_control(std::string_view peer, std::string_view type,
                                      const std::string& relay_id, std::string payload) {
  Packet p = init_packet();
  p.to = std::string(peer);
  p.category = std::string(PacketCategory::kRelay);
  p.type = std::string(type);
  p.relay_id = relay_id;
  p.reply_to = relay_id;
  {
    platform::MutexLock lock(mutex_);
    const auto found = tunnels_.find(relay_id);
    if (found != tunnels_.end()) {
      p.client_node_id = found->second.client_node_id;
      p.exit_node_id = found->second.exit_node_id;
    }
  }
  p.payload = std::move(payload);
  p.timestamp = now_seconds();
  send_relay_packet(std::move(p));
}

void RelayManager::send_session_packet(const RelaySession& s, std::string_view type,
                                       std::string payload, std::string reason) {
  Packet p = init_packet();
  platform::MutexLock lock(mutex_);  // a UDP pump moves the destination fields
  p.to = s.is_client ? s.exit_node_id : s.client_node_id;
  p.category = std::string(PacketCategory::kRelay);
  p.type = std::string(type);
  p.ttl = 1;
  p.session_id = s.session_id;
  p.relay_id = s.relay_id;
  p.reply_to = s.relay_id;
  p.client_node_id = s.client_node_id;
  p.exit_node_id = s.exit_node_id;
  p.destination_host = s.destination_host;
  p.destination_port = s.destination_port;
  p.payload = std::move(payload);
  p.reason = std::move(reason);
  p.timestamp = now_seconds();
  p.hop_count = 0;
  lock.native().unlock();
  send_relay_packet(std::move(p));
}

// ---- Service switch and permissions ----

void RelayManager::enable_relays() {
  load_relay_permissions();
  platform::MutexLock lock(mutex_);
  relays_enabled_ = true;
  exit_enabled_ = true;
}

void RelayManager::disable_relays() {
  stop_socks_listener();
  platform::MutexLock lock(mutex_);
  relays_enabled_ = false;
  exit_enabled_ = false;
}

void RelayManager::load_relay_permissions() {
  std::filesystem::path dir;
  {
    platform::MutexLock lock(mutex_);
    dir = node_dir_;
  }
  std::unordered_set<std::string> loaded;
  if (const auto text = platform::files::read_file((dir / kRelayPermissionsFileName).string())) {
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      if (end > start) loaded.insert(text->substr(start, end - start));
      start = end + 1;
    }
  }
  platform::MutexLock lock(mutex_);
  permissions_ = std::move(loaded);
}

bool RelayManager::save_relay_permissions() {
  std::string text;
  std::filesystem::path dir;
  {
    platform::MutexLock lock(mutex_);
    dir = node_dir_;
    for (const std::string& peer : permissions_) text += peer + "\n";
  }
  std::string error;
  if (!platform::files::durable_replace((dir / kRelayPermissionsFileName).string(), text,
                                        &error)) {
    print("[RELAY] permissions not saved: " + error);
    return false;
  }
  return true;
}

bool RelayManager::allow_relay_peer(std::string_view peer) {
  {
    platform::MutexLock lock(mutex_);
    if (peer.empty() || peer == own_id_) return false;
    permissions_.insert(std::string(peer));
  }
  (void)save_relay_permissions();
  return true;
}

bool RelayManager::revoke_relay_peer(std::string_view peer) {
  bool was_permitted = false;
  std::vector<std::string> closed;
  {
    platform::MutexLock lock(mutex_);
    was_permitted = permissions_.erase(std::string(peer)) > 0;
    for (const std::string& id : tunnel_order_) {
      RelayTunnel& t = tunnels_[id];
      if (t.peer == peer && t.direction == kPeerUsesUs && t.state == TunnelState::tunnel_active) {
        t.state = TunnelState::tunnel_closed;
        t.note = kRevoked;
        t.updated_at = now_seconds();
        closed.push_back(id);
      }
    }
  }
  if (was_permitted) (void)save_relay_permissions();
  for (const std::string& id : closed) send_relay_control(peer, kClose, id, kRevoked);
  return was_permitted || !closed.empty();
}

// ---- Tunnel operations ----

bool RelayManager::make_room_for_tunnel_locked() {
  if (tunnels_.size() < kMaxTunnels) return true;
  const auto is_live = [](const RelayTunnel& t) {
    return t.state == TunnelState::tunnel_active || t.state == TunnelState::request_sent;
  };
  // A flood of requests from one address, of made-up ids that answered or
  // not, pushes out its own first.
  while (const std::optional<std::string> id = counted_tunnels_.next_to_give_way()) {
    (void)counted_tunnels_.remove(*id);
    auto it = tunnels_.find(*id);
    if (it == tunnels_.end() || is_live(it->second)) continue;
    erase_tunnel_locked(*id);
    return true;
  }
  // Then the oldest tunnel that is over; what a peer in use asks waits for
  // the owner.
  const auto oldest = std::find_if(tunnel_order_.begin(), tunnel_order_.end(),
                                   [&](const std::string& id) {
                                     const RelayTunnel& t = tunnels_.at(id);
                                     return !is_live(t) &&
                                            t.state != TunnelState::request_received;
                                   });
  if (oldest == tunnel_order_.end()) return false;
  erase_tunnel_locked(*oldest);
  return true;
}

void RelayManager::erase_tunnel_locked(const std::string& relay_id) {
  (void)counted_tunnels_.remove(relay_id);
  tunnels_.erase(relay_id);
  const auto at = std::find(tunnel_order_.begin(), tunnel_order_.end(), relay_id);
  if (at != tunnel_order_.end()) tunnel_order_.erase(at);
}

RelayTunnel* RelayManager::find_tunnel_locked(std::string_view peer, std::int32_t direction,
                                              TunnelState state) {
  for (const std::string& id : tunnel_order_) {
    RelayTunnel& t = tunnels_[id];
    if (t.peer == peer && t.direction == direction && t.state == state) return &t;
  }
  return nullptr;
}

bool RelayManager::request_relay_exit(std::string_view peer) {
  std::string relay_id;
  {
    platform::MutexLock lock(mutex_);
    if (peer.empty() || peer == own_id_ || !relays_enabled_ || !sender_) return false;
    relay_id = new_relay_id(own_id_);
    RelayTunnel t;
    t.peer = std::string(peer);
    t.relay_id = relay_id;
    t.direction = kUsePeerAsExit;
    t.client_node_id = own_id_;
    t.exit_node_id = std::string(peer);
    t.state = TunnelState::request_sent;
    t.updated_at = now_seconds();
    tunnels_[relay_id] = t;
    tunnel_order_.push_back(relay_id);
  }
  send_relay_control(peer, kRequest, relay_id, "");
  return true;
}

std::optional<std::string> RelayManager::move_tunnel(std::string_view peer,
                                                     std::int32_t direction, TunnelState from,
                                                     TunnelState to, const std::string* note) {
  platform::MutexLock lock(mutex_);
  if (!relays_enabled_) return std::nullopt;
  RelayTunnel* t = find_tunnel_locked(peer, direction, from);
  if (t == nullptr) return std::nullopt;
  t->state = to;
  if (note != nullptr) t->note = *note;
  t->updated_at = now_seconds();
  return t->relay_id;
}

bool RelayManager::send_relay_approve(std::string_view peer) {
  const std::string cleared;
  const std::optional<std::string> relay_id = move_tunnel(
      peer, kPeerUsesUs, TunnelState::request_received, TunnelState::tunnel_active, &cleared);
  if (!relay_id) return false;
  {
    platform::MutexLock lock(mutex_);
    permissions_.insert(std::string(peer));
  }
  (void)save_relay_permissions();
  send_relay_control(peer, kApprove, *relay_id, "");
  return true;
}

bool RelayManager::send_relay_reject(std::string_view peer, std::string_view reason) {
  const std::string note(reason);
  const std::optional<std::string> relay_id = move_tunnel(
      peer, kPeerUsesUs, TunnelState::request_received, TunnelState::tunnel_rejected, &note);
  if (!relay_id) return false;
  send_relay_control(peer, kReject, *relay_id, note);
  return true;
}

bool RelayManager::send_relay_cancel(std::string_view peer) {
  const std::optional<std::string> relay_id = move_tunnel(
      peer, kUsePeerAsExit, TunnelState::request_sent, TunnelState::tunnel_cancelled_by_us, nullptr);
  if (!relay_id) return false;
  send_relay_control(peer, kCancel, *relay_id, "");
  return true;
}

bool RelayManager::close_relay_tunnel(std::string_view peer, std::int32_t direction) {
  const std::optional<std::string> relay_id = move_tunnel(
      peer, direction, TunnelState::tunnel_active, TunnelState::tunnel_closed, nullptr);
  if (!relay_id) return false;
  std::vector<std::string> sessions;
  {
    platform::MutexLock lock(mutex_);
    for (const auto& [id, session] : sessions_) {
      if (session->relay_id == *relay_id) sessions.push_back(id);
    }
  }
  for (const std::string& id : sessions) close_relay_session(id, true);
  send_relay_control(peer, kClose, *relay_id, "");
  return true;
}

// ---- Queries ----

std::vector<std::string> RelayManager::relay_permitted_peers() const {
  platform::MutexLock lock(mutex_);
  return {permissions_.begin(), permissions_.end()};
}

std::vector<RelayTunnel> RelayManager::relay_tunnels_snapshot() const {
  platform::MutexLock lock(mutex_);
  std::vector<RelayTunnel> out;
  for (const std::string& id : tunnel_order_) out.push_back(tunnels_.at(id));
  return out;
}

RelayTraffic RelayManager::relay_traffic_of_peer(std::string_view peer) const {
  platform::MutexLock lock(mutex_);
  RelayTraffic traffic;
  for (const auto& [id, s] : sessions_) {
    if (s->closed || (s->client_node_id != peer && s->exit_node_id != peer)) continue;
    ++traffic.sessions;
    traffic.bytes_in += s->bytes_in;
    traffic.bytes_out += s->bytes_out;
  }
  return traffic;
}

std::vector<RelayTunnel> RelayManager::describe_relay_permissions() const {
  std::vector<RelayTunnel> rows = relay_tunnels_snapshot();
  platform::MutexLock lock(mutex_);
  std::unordered_set<std::string> listed;
  for (const RelayTunnel& t : rows) {
    if (t.direction == kPeerUsesUs &&
        (t.state == TunnelState::request_received || t.state == TunnelState::tunnel_approved ||
         t.state == TunnelState::tunnel_active)) {
      listed.insert(t.peer);
    }
  }
  for (const std::string& peer : permissions_) {
    if (peer.empty() || peer == own_id_ || !listed.insert(peer).second) continue;
    RelayTunnel row;
    row.peer = peer;
    row.relay_id = "permission:" + peer;
    row.direction = kPeerUsesUs;
    row.client_node_id = peer;
    row.exit_node_id = own_id_;
    row.state = TunnelState::tunnel_approved;
    row.updated_at = 0;
    row.note = kGotPermission;
    rows.push_back(row);
  }
  return rows;
}

std::size_t RelayManager::session_count() const {
  platform::MutexLock lock(mutex_);
  return sessions_.size();
}

// ---- Incoming packets ----

bool RelayManager::is_exit_request_allowed_locked(const Packet& p, const std::string& key) const {
  const auto found = tunnels_.find(key);
  if (found == tunnels_.end()) return false;
  const RelayTunnel& t = found->second;
  return t.direction == kPeerUsesUs && t.state == TunnelState::tunnel_active && t.peer == p.from &&
         p.exit_node_id == own_id_ && p.client_node_id == p.from && !p.session_id.empty() &&
         is_usable_destination_host(p.destination_host) && p.destination_port >= 1 &&
         p.destination_port <= 65535 && !is_refused_relay_port(p.destination_port) &&
         exit_enabled_ && sessions_.size() < session_limit_;
}

void RelayManager::refuse_open(const Packet& request, std::string reason) {
  Packet reply = request;
  reply.to = request.from;
  reply.type = std::string(kOpenFail);
  reply.reason = std::move(reason);
  reply.payload.clear();
  reply.ttl = 1;
  reply.hop_count = 0;
  reply.timestamp = now_seconds();
  send_relay_packet(std::move(reply));
}

void RelayManager::on_relay_packet(const Packet& p) {
  if (p.category != PacketCategory::kRelay || p.from.empty()) return;
  const std::string key = !p.relay_id.empty() ? p.relay_id : p.reply_to;
  if (key.empty()) return;
  // Whether a requester is in use is asked of the layer below without the
  // manager's lock.
  bool from_peer_in_use = false;
  if (p.type == kRequest) {
    std::function<bool(const Packet&)> check;
    {
      platform::MutexLock lock(mutex_);
      check = in_use_check_;
    }
    from_peer_in_use = check && check(p);
  }
  // What must happen once the lock is released (sends, socket writes).
  std::function<void()> after;
  {
    platform::MutexLock lock(mutex_);
    if (!relays_enabled_) return;
    if (!is_session_type(p)) {
      after = on_control_locked(p, key, from_peer_in_use);
    } else {
      after = on_session_locked(p, key);
    }
  }
  if (after) after();
}

std::function<void()> RelayManager::on_control_locked(const Packet& p, const std::string& key,
                                                      bool from_peer_in_use) {
  auto found = tunnels_.find(key);
  if (p.type == kRequest) {
    if (found != tunnels_.end() && found->second.peer != p.from) return {};
    if (found == tunnels_.end()) {
      if (!make_room_for_tunnel_locked()) return {};
      found = tunnels_.emplace(key, RelayTunnel{}).first;
      tunnel_order_.push_back(key);
    }
    if (from_peer_in_use) {
      (void)counted_tunnels_.remove(key);
    } else {
      counted_tunnels_.add(p.remote_host, key);
    }
  } else if (found == tunnels_.end() || found->second.peer != p.from) {
    return {};  // a tunnel belongs to its peer
  }
  RelayTunnel& t = found->second;
  if ((p.type == kApprove || p.type == kReject) &&
      !(t.direction == kUsePeerAsExit && t.state == TunnelState::request_sent)) {
    return {};  // only an answer to our own pending request
  }
  t.peer = p.from;
  t.relay_id = key;
  t.updated_at = now_seconds();
  if (p.type == kRequest) {
    t.direction = kPeerUsesUs;
    t.client_node_id = p.client_node_id.empty() ? p.from : p.client_node_id;
    t.exit_node_id = p.exit_node_id.empty() ? own_id_ : p.exit_node_id;
    if (permissions_.count(p.from) == 0) {
      t.state = TunnelState::request_received;
      t.note.clear();
      return {};
    }
    t.state = TunnelState::tunnel_active;
    t.note = kGotPermission;
    Packet approve = init_packet();
    approve.to = p.from;
    approve.category = std::string(PacketCategory::kRelay);
    approve.type = std::string(kApprove);
    approve.relay_id = key;
    approve.reply_to = key;
    approve.client_node_id = t.client_node_id;
    approve.exit_node_id = t.exit_node_id;
    approve.timestamp = now_seconds();
    return [this, approve] { send_relay_packet(approve); };
  }
  if (p.type == kApprove) {
    t.direction = kUsePeerAsExit;
    t.client_node_id = p.client_node_id.empty() ? own_id_ : p.client_node_id;
    t.exit_node_id = p.exit_node_id.empty() ? p.from : p.exit_node_id;
    t.state = TunnelState::tunnel_active;
    t.note.clear();
  } else if (p.type == kReject) {
    t.state = TunnelState::tunnel_rejected;
    t.note = p.payload;
  } else if (p.type == kCancel) {
    t.state = TunnelState::tunnel_cancelled_by_peer;
  } else if (p.type == kClose) {
    t.state = TunnelState::tunnel_closed;
  }
  return {};
}

std::function<void()> RelayManager::on_session_locked(const Packet& p, const std::string& key) {
  if (p.ttl != 1 || p.hop_count != 0) return {};
  if (p.type == kOpen) {
    if (!is_exit_request_allowed_locked(p, key) || sessions_.count(p.session_id) != 0) {
      return [this, p] { refuse_open(p, kRejected); };
    }
    return [this, p, key] {
      print("[RELAY] open request session=" + p.session_id + " dst=" + p.destination_host + ":" +
            std::to_string(p.destination_port));
      start_thread([this, p, key] { open_exit_tcp(p, key); });
    };
  }
  if (p.type == kUdpData) return [this, p, key] { exit_udp_datagram(p, key); };
  const auto found = sessions_.find(p.session_id);
  if (found == sessions_.end()) return {};
  SessionPtr session = found->second;
  // Session traffic counts only from the session's other node.
  const std::string& other = session->is_client ? session->exit_node_id : session->client_node_id;
  if (other != p.from || session->relay_id != key) return {};
  if (p.type == kOpenOk) {
    if (!session->is_client) return {};
    session->open_ok = true;
    const bool has_stream = session->stream != nullptr;
    return [this, session, has_stream] {
      print("[RELAY] open ok session=" + session->session_id);
      if (has_stream) start_thread([this, session] { pump_client(session); });
    };
  }
  if (p.type == kOpenFail) {
    if (!session->is_client) return {};
    session->closed = true;
    if (session->stream) session->stream->shutdown();  // the local program sees the refusal
    sessions_.erase(found);
    return [session, reason = p.reason] {
      print("[RELAY] open fail session=" + session->session_id + " reason=" + reason);
    };
  }
  if (p.type == kData) {
    if (session->udp || !session->stream) return {};
    session->bytes_in += static_cast<std::int64_t>(p.payload.size());
    return [session, payload = p.payload] { (void)session->stream->send_all(payload); };
  }
  if (p.type == kClose) {
    return [this, id = p.session_id] { close_relay_session(id, false); };
  }
  return {};
}

bool RelayManager::is_address_allowed(const std::string& address) const {
  AddressPolicy policy;
  {
    platform::MutexLock lock(mutex_);
    policy = policy_;
  }
  if (policy) return policy(address);
  if (is_refused_exit_address(address)) return false;
  for (const net::InterfaceAddress& own : net::ipv4_interfaces()) {
    if (own.address == address || own.broadcast == address) return false;
  }
  return true;
}

void RelayManager::open_exit_tcp(Packet p, std::string key) {
  const std::vector<std::string> resolved = net::resolve_ipv4(p.destination_host);
  if (resolved.empty()) {
    print("[RELAY] open fail session=" + p.session_id + " reason=" + kResolveFailed);
    refuse_open(p, kResolveFailed);
    return;
  }
  std::optional<net::TcpStream> stream;
  bool any_allowed = false;
  for (const std::string& address : resolved) {
    if (!is_address_allowed(address)) continue;
    any_allowed = true;
    stream = net::TcpStream::connect(address, static_cast<std::uint16_t>(p.destination_port),
                                     kConnectTimeout);
    if (stream) break;
  }
  if (!stream) {
    refuse_open(p, any_allowed ? kConnectFailed : kRejected);
    return;
  }
  auto session = std::make_shared<RelaySession>();
  session->session_id = p.session_id;
  session->relay_id = key;
  session->client_node_id = p.client_node_id;
  {
    platform::MutexLock lock(mutex_);
    session->exit_node_id = own_id_;
    // The tunnel may have closed, or the table filled, while connecting.
    if (!is_exit_request_allowed_locked(p, key) || sessions_.count(p.session_id) != 0) {
      session.reset();
    }
  }
  if (!session) {
    refuse_open(p, kRejected);
    return;
  }
  session->destination_host = p.destination_host;
  session->destination_port = p.destination_port;
  session->is_exit = true;
  session->stream = std::make_unique<net::TcpStream>(std::move(*stream));
  {
    platform::MutexLock lock(mutex_);
    sessions_[session->session_id] = session;
  }
  send_session_packet(*session, kOpenOk, "", "");
  pump_exit_tcp(session);  // this thread becomes the session's pump
}

void RelayManager::exit_udp_datagram(const Packet& p, const std::string& key) {
  SessionPtr session;
  bool start_pump = false;
  {
    platform::MutexLock lock(mutex_);
    const auto found = sessions_.find(p.session_id);
    if (found == sessions_.end()) {
      if (!is_exit_request_allowed_locked(p, key)) return;
      auto udp = net::UdpSocket::open();
      if (!udp) return;
      session = std::make_shared<RelaySession>();
      session->session_id = p.session_id;
      session->relay_id = key;
      session->client_node_id = p.client_node_id;
      session->exit_node_id = own_id_;
      session->is_exit = true;
      session->udp = true;
      session->datagrams = std::make_unique<net::UdpSocket>(std::move(*udp));
      sessions_[p.session_id] = session;
    } else {
      session = found->second;
      if (!session->is_exit || !session->udp || session->client_node_id != p.from ||
          session->relay_id != key || p.destination_port < 1 || p.destination_port > 65535 ||
          is_refused_relay_port(p.destination_port)) {
        return;
      }
    }
    session->destination_host = p.destination_host;
    session->destination_port = p.destination_port;
    if (!session->udp_pump_started) {
      session->udp_pump_started = true;
      start_pump = true;
    }
  }
  std::vector<std::string> resolved = net::resolve_ipv4(p.destination_host);
  if (!resolved.empty() && is_address_allowed(resolved.front())) {
    if (session->datagrams->send_to(resolved.front(),
                                    static_cast<std::uint16_t>(p.destination_port), p.payload)) {
      platform::MutexLock lock(mutex_);
      session->bytes_in += static_cast<std::int64_t>(p.payload.size());
    }
  }
  if (start_pump) start_thread([this, session] { pump_exit_udp(session); });
}

// ---- Sessions ----

RelayManager::SessionPtr RelayManager::find_session(std::string_view id) const {
  platform::MutexLock lock(mutex_);
  const auto found = sessions_.find(std::string(id));
  return found == sessions_.end() ? nullptr : found->second;
}

std::optional<std::string> RelayManager::open_relay_session(std::string_view exit_peer,
                                                            std::string_view host,
                                                            std::int32_t port) {
  SessionPtr session = prepare_client_session(exit_peer, host, port);
  if (!session) return std::nullopt;
  send_open(*session);
  return session->session_id;
}

RelayManager::SessionPtr RelayManager::prepare_client_session(std::string_view exit_peer,
                                                              std::string_view host,
                                                              std::int32_t port) {
  if (exit_peer.empty() || !is_usable_destination_host(host) || port < 1 || port > 65535 ||
      is_refused_relay_port(port)) {
    return nullptr;
  }
  platform::MutexLock lock(mutex_);
  if (!relays_enabled_) return nullptr;
  RelayTunnel* t = find_tunnel_locked(exit_peer, kUsePeerAsExit, TunnelState::tunnel_active);
  if (t == nullptr) return nullptr;
  auto session = std::make_shared<RelaySession>();
  session->session_id = new_relay_id(own_id_);
  session->relay_id = t->relay_id;
  session->client_node_id = own_id_;
  session->exit_node_id = std::string(exit_peer);
  session->destination_host = std::string(host);
  session->destination_port = port;
  session->is_client = true;
  sessions_[session->session_id] = session;
  return session;
}

void RelayManager::send_open(const RelaySession& session) {
  send_session_packet(session, kOpen, "", "");
  print("[RELAY] open request session=" + session.session_id + " dst=" +
        session.destination_host + ":" + std::to_string(session.destination_port));
}

void RelayManager::relay_send_data(std::string_view session_id, std::string_view bytes) {
  SessionPtr session;
  {
    platform::MutexLock lock(mutex_);
    const auto found = sessions_.find(std::string(session_id));
    if (found == sessions_.end() || !found->second->is_client || found->second->closed) return;
    session = found->second;
    session->bytes_out += static_cast<std::int64_t>(bytes.size());
  }
  send_session_packet(*session, kData, std::string(bytes), "");
}

void RelayManager::close_relay_session(std::string_view session_id, bool notify) {
  SessionPtr session;
  {
    platform::MutexLock lock(mutex_);
    const auto found = sessions_.find(std::string(session_id));
    if (found == sessions_.end() || found->second->closed) return;
    session = found->second;
    session->closed = true;
    if (session->stream) session->stream->shutdown();
    if (session->datagrams) session->datagrams->close();
    sessions_.erase(found);
  }
  if (notify) send_session_packet(*session, kClose, "", "");
  print("[RELAY] close session=" + session->session_id);
}

void RelayManager::close_all_relay_sessions(bool notify) {
  std::vector<std::string> ids;
  {
    platform::MutexLock lock(mutex_);
    for (const auto& [id, session] : sessions_) ids.push_back(id);
  }
  for (const std::string& id : ids) close_relay_session(id, notify);
}

void RelayManager::pump_exit_tcp(SessionPtr session) {
  std::array<char, kRelayTcpChunk> buffer{};
  while (find_session(session->session_id) == session) {
    const net::IoResult read = session->stream->recv_some(buffer);
    if (!read.ok()) {
      close_relay_session(session->session_id, true);
      return;
    }
    {
      platform::MutexLock lock(mutex_);
      session->bytes_out += static_cast<std::int64_t>(read.size);
    }
    send_session_packet(*session, kData, std::string(buffer.data(), read.size), "");
  }
}

void RelayManager::pump_exit_udp(SessionPtr session) {
  while (find_session(session->session_id) == session) {
    net::Datagram datagram = session->datagrams->recv_from(net::kNoTimeout, kRelayUdpChunk);
    if (!datagram.ok()) {
      close_relay_session(session->session_id, true);
      return;
    }
    if (datagram.host.empty()) continue;
    {
      platform::MutexLock lock(mutex_);
      session->destination_host = datagram.host;
      session->destination_port = datagram.port;
      session->bytes_out += static_cast<std::int64_t>(datagram.data.size());
    }
    send_session_packet(*session, kUdpData, std::move(datagram.data), "");
  }
}

void RelayManager::pump_client(SessionPtr session) {
  std::array<char, kRelayTcpChunk> buffer{};
  while (find_session(session->session_id) == session) {
    const net::IoResult read = session->stream->recv_some(buffer);
    if (!read.ok()) {
      close_relay_session(session->session_id, true);
      return;
    }
    relay_send_data(session->session_id, std::string_view(buffer.data(), read.size));
  }
}

// ---- SOCKS5 listener ----

bool RelayManager::start_socks_listener(std::string_view exit_peer, int port) {
  if (exit_peer.empty() || port < 1 || port > 65535) return false;
  std::lock_guard<std::mutex> control(control_mutex_);
  {
    platform::MutexLock lock(mutex_);
    if (!relays_enabled_ || listener_) return false;
  }
  auto bound = net::TcpListener::bind(net::kLoopbackAddress, static_cast<std::uint16_t>(port), 8);
  if (!bound) return false;
  {
    platform::MutexLock lock(mutex_);
    listener_ = std::make_shared<net::TcpListener>(std::move(*bound));
    socks_exit_peer_ = std::string(exit_peer);
    socks_port_ = port;
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  accept_thread_ = std::thread([this] { socks_accept_loop(); });
  return true;
}

void RelayManager::stop_socks_listener() {
  {
    std::lock_guard<std::mutex> control(control_mutex_);
    std::shared_ptr<net::TcpListener> listener;
    std::vector<net::TcpStream*> handshaking;
    {
      platform::MutexLock lock(mutex_);
      socks_exit_peer_.clear();
      socks_port_ = 0;
      listener = std::move(listener_);
      listener_.reset();
      handshaking.assign(handshaking_.begin(), handshaking_.end());
      for (net::TcpStream* stream : handshaking) stream->shutdown();
    }
    if (listener) listener->close();
    if (accept_thread_.joinable()) accept_thread_.join();
  }
  close_all_relay_sessions(true);
}

std::string RelayManager::socks_exit_peer() const {
  platform::MutexLock lock(mutex_);
  return socks_exit_peer_;
}

int RelayManager::socks_listen_port() const {
  platform::MutexLock lock(mutex_);
  return socks_port_;
}

bool RelayManager::wait_for_threads(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(threads_mutex_);
  return threads_done_.wait_for(lock, timeout, [this] { return running_threads_ == 0; });
}

bool RelayManager::is_socks_listening() const {
  platform::MutexLock lock(mutex_);
  return listener_ != nullptr;
}

void RelayManager::socks_accept_loop() {
  while (true) {
    std::shared_ptr<net::TcpListener> listener;
    std::string exit_peer;
    {
      platform::MutexLock lock(mutex_);
      listener = listener_;
      exit_peer = socks_exit_peer_;
    }
    if (!listener || listener->is_closed()) return;
    std::optional<net::TcpStream> client = listener->accept();
    if (!client) {
      if (listener->is_closed()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto owned = std::make_shared<net::TcpStream>(std::move(*client));
    start_thread([this, owned, exit_peer] { serve_socks_client(owned, exit_peer); });
  }
}

void RelayManager::serve_socks_client(std::shared_ptr<net::TcpStream> client,
                                      std::string exit_peer) {
  {
    platform::MutexLock lock(mutex_);
    if (!listener_) return;
    handshaking_.insert(client.get());
  }
  struct Forget {
    RelayManager* self;
    net::TcpStream* stream;
    ~Forget() {
      platform::MutexLock lock(self->mutex_);
      self->handshaking_.erase(stream);
    }
  } forget{this, client.get()};

  const auto read = [&client](std::size_t n, std::string& out) {
    out.assign(n, '\0');
    return n == 0 || client->recv_exact(std::span<char>(out.data(), n), kSocksReadTimeout).ok();
  };
  std::string bytes;
  if (!read(2, bytes) || bytes[0] != 5 || bytes[1] == 0) return;
  if (!read(static_cast<unsigned char>(bytes[1]), bytes)) return;
  if (!client->send_all(std::string_view("\x05\x00", 2)).ok()) return;
  if (!read(4, bytes) || bytes[0] != 5 || bytes[1] != 1) return;
  const char address_type = bytes[3];
  std::string host;
  std::string port_bytes;
  if (address_type == 1) {
    if (!read(6, bytes)) return;
    host = std::to_string(static_cast<unsigned char>(bytes[0])) + "." +
           std::to_string(static_cast<unsigned char>(bytes[1])) + "." +
           std::to_string(static_cast<unsigned char>(bytes[2])) + "." +
           std::to_string(static_cast<unsigned char>(bytes[3]));
    port_bytes = bytes.substr(4, 2);
  } else if (address_type == 3) {
    if (!read(1, bytes) || bytes[0] == 0) return;
    const std::size_t length = static_cast<unsigned char>(bytes[0]);
    if (!read(length + 2, bytes)) return;
    host = bytes.substr(0, length);
    port_bytes = bytes.substr(length, 2);
  } else {
    return;
  }
  const int port = static_cast<unsigned char>(port_bytes[0]) * 256 +
                   static_cast<unsigned char>(port_bytes[1]);
  {
    platform::MutexLock lock(mutex_);
    if (listener_ == nullptr || socks_exit_peer_ != exit_peer) return;
  }
  SessionPtr session = prepare_client_session(exit_peer, host, port);
  if (!session) {
    (void)client->send_all(bytes_view(kSocksFailure));
    client->shutdown();
    return;
  }
  bool current = false;
  {
    platform::MutexLock lock(mutex_);
    current = listener_ != nullptr && socks_exit_peer_ == exit_peer &&
              sessions_.count(session->session_id) != 0;
  }
  // The reply goes out before the session owns the connection, so that no
  // relayed byte can come before it.
  if (!current || !client->send_all(bytes_view(kSocksSuccess)).ok()) {
    close_relay_session(session->session_id, false);
    client->shutdown();
    return;
  }
  {
    platform::MutexLock lock(mutex_);
    if (sessions_.count(session->session_id) == 0) return;
    session->stream = std::make_unique<net::TcpStream>(std::move(*client));
  }
  send_open(*session);
}

bool RelayManager::start_socks_exit(std::string_view exit_peer, int port) {
  if (exit_peer.empty()) return false;
  if (!is_enabled()) enable_relays();
  bool active = false;
  for (const RelayTunnel& t : relay_tunnels_snapshot()) {
    if (t.peer == exit_peer && t.direction == kUsePeerAsExit &&
        t.state == TunnelState::tunnel_active) {
      active = true;
      break;
    }
  }
  if (is_socks_listening()) stop_socks_listener();
  const bool listening = start_socks_listener(exit_peer, port);
  if (active) return listening;
  const bool asked = request_relay_exit(exit_peer);
  return listening && asked;
}

// ---- Facade hooks ----

void fill_relay_hooks(RelayHooks& h, RelayManager& m, std::function<void(Node&)> bind) {
  const auto with = [&m, bind](auto call) {
    return [&m, bind, call](Node& node, auto... args) {
      if (bind) bind(node);
      return call(m, args...);
    };
  };
  h.enable_relays = with([](RelayManager& r) { r.enable_relays(); });
  h.disable_relays = with([](RelayManager& r) { r.disable_relays(); });
  h.request_relay_exit = with([](RelayManager& r, std::string_view p) {
    return r.request_relay_exit(p);
  });
  h.send_relay_approve = with([](RelayManager& r, std::string_view p) {
    return r.send_relay_approve(p);
  });
  h.send_relay_reject = with([](RelayManager& r, std::string_view p, std::string_view reason) {
    return r.send_relay_reject(p, reason);
  });
  h.send_relay_cancel = with([](RelayManager& r, std::string_view p) {
    return r.send_relay_cancel(p);
  });
  h.close_relay_tunnel = with([](RelayManager& r, std::string_view p, std::int32_t direction) {
    return r.close_relay_tunnel(p, direction);
  });
  h.allow_relay_peer = with([](RelayManager& r, std::string_view p) {
    return r.allow_relay_peer(p);
  });
  h.revoke_relay_peer = with([](RelayManager& r, std::string_view p) {
    return r.revoke_relay_peer(p);
  });
  h.start_socks_exit = with([](RelayManager& r, std::string_view p, int port) {
    return r.start_socks_exit(p, port);
  });
  h.stop_socks_listener = with([](RelayManager& r) { r.stop_socks_listener(); });
  h.relay_tunnels_snapshot = with([](RelayManager& r) { return r.relay_tunnels_snapshot(); });
  h.describe_relay_permissions =
      with([](RelayManager& r) { return r.describe_relay_permissions(); });
  h.relay_permitted_peers = with([](RelayManager& r) { return r.relay_permitted_peers(); });
  h.relay_service_state = with([](RelayManager& r) {
    return RelayServiceState{r.is_enabled(), r.is_socks_listening(), r.socks_exit_peer(),
                             r.socks_listen_port()};
  });
  h.relay_traffic_of_peer = with([](RelayManager& r, std::string_view p) {
    return r.relay_traffic_of_peer(p);
  });
}

}  // namespace node
