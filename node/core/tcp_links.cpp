// TCP links: the accept loop, the frame readers and the link tables.
//
// A link's stream is shared by its reader (which holds it for its life),
// the registry and any writer; "closing" a link from another thread shuts
// it down, which wakes the reader, and the descriptor is released when the
// last holder lets go. Link ids are the streams' process-unique ids, so an
// id in a table never names a later connection.

#include "node/core/tcp_links.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "node/core/identity.h"
#include "node/core/packet_origin.h"
#include "node/core/packet_sender.h"
#include "node/core/peer_directory.h"
#include "node/core/tcp_links_internal.h"
#include "node/core/text_util.h"

namespace node {

namespace net = platform::net;

namespace {

constexpr std::size_t kReadChunkBytes = 65536;
constexpr std::size_t kStreamHeaderLimit = 65536;
constexpr std::int64_t kConnectTimeoutMillis = 3000;
constexpr std::int64_t kLiveLinkHoldSeconds = 30;
constexpr char kStreamFirstByte = 'K';
constexpr auto kSweepInterval = std::chrono::milliseconds(1000);
// How long a reader with nothing to read waits for a new link.
constexpr auto kIdleReaderLinger = std::chrono::milliseconds(1000);
constexpr char kAcceptTimedOut[] = "timed out";

// The bytes of one partly read frame, counted against the node-wide budget
// until it goes out of scope.
class FrameCharge {
 public:
  FrameCharge(std::atomic<std::size_t>& total, std::size_t budget)
      : total_(total), budget_(budget) {}
  ~FrameCharge() { total_.fetch_sub(held_); }
  FrameCharge(const FrameCharge&) = delete;
  FrameCharge& operator=(const FrameCharge&) = delete;

  // False (nothing added) when `bytes` more would pass the budget.
  bool add(std::size_t bytes) {
    const std::size_t before = total_.fetch_add(bytes);
    if (before + bytes > budget_) {
      total_.fetch_sub(bytes);
      return false;
    }
    held_ += bytes;
    return true;
  }

 private:
  std::atomic<std::size_t>& total_;
  const std::size_t budget_;
  std::size_t held_ = 0;
};

std::uint32_t read_be32(const std::array<std::uint8_t, 4>& bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

}  // namespace

std::string endpoint_key(std::string_view host, int port) {
  std::string key(host);
  key += ':';
  key += std::to_string(port);
  return key;
}

void note_mail_arrival(const EventSink& sink, const Packet& packet, std::string_view path,
                       std::string_view local_id) {
  if (!sink || packet.category != PacketCategory::kMail || packet.type != "MAIL_SEND" ||
      packet.to != local_id) {
    return;
  }
  sink("MAIL_ARRIVAL", "id=" + packet.id + " from=" + packet.from + " path=" + std::string(path) +
                           " hops=" + std::to_string(packet.hops));
}

TransportLinks::TransportLinks(std::filesystem::path node_dir, EventSink sink, PeerDirectory* peers)
    : node_dir_(std::move(node_dir)),
      sink_(std::move(sink)),
      peers_(peers != nullptr ? *peers : peer_directory()) {}

TransportLinks::~TransportLinks() { stop_transport_links(); }

void TransportLinks::log(std::string_view kind, std::string_view text) const {
  if (sink_) sink_(kind, text);
}

void TransportLinks::set_bind_address(std::string address) {
  platform::MutexLock lock(config_mutex_);
  bind_address_ = std::move(address);
}

void TransportLinks::set_crypto(LinkCrypto crypto) {
  platform::MutexLock lock(config_mutex_);
  crypto_ = std::move(crypto);
}

void TransportLinks::set_stream_handoff(StreamHandoff handoff) {
  platform::MutexLock lock(config_mutex_);
  stream_handoff_ = std::move(handoff);
}

void TransportLinks::set_stream_spool_path(std::filesystem::path path) {
  platform::MutexLock lock(config_mutex_);
  spool_path_ = std::move(path);
}

void TransportLinks::set_link_limits(const LinkLimits& limits) {
  platform::MutexLock lock(config_mutex_);
  limits_ = limits;
}

std::filesystem::path TransportLinks::stream_spool_path() const {
  platform::MutexLock lock(config_mutex_);
  return spool_path_;
}

bool TransportLinks::listen_tcp(PacketHandler handler) {
  std::string address;
  {
    platform::MutexLock lock(config_mutex_);
    handler_ = std::move(handler);
    address = bind_address_;
  }
  const int port = tcp_port_;
  if (port < 1 || port > 65535 || listener_) return false;
  auto listener = net::TcpListener::bind(address, static_cast<std::uint16_t>(port), kListenBacklog);
  if (!listener) return false;
  listener_ = std::make_unique<net::TcpListener>(std::move(*listener));
  running_ = true;
  listening_ = true;
  accept_thread_ = std::thread([this] { run_accept_loop(); });
  return true;
}

void TransportLinks::stop_transport_links() {
  running_ = false;
  listening_ = false;
  if (listener_) listener_->close();
  {
    platform::MutexLock lock(registry_mutex_);  // an idle reader sees running_ or the wake
  }
  reader_wake_.notify_all();
  {
    platform::MutexLock lock(endpoint_mutex_);
    endpoints_.clear();
  }
  {
    platform::MutexLock lock(link_mutex_);
    link_map_.clear();
    reverse_map_.clear();
  }
  const auto close_registered_links = [this] {
    std::map<LinkSocketId, LinkPtr> links;
    {
      platform::MutexLock lock(registry_mutex_);
      links.swap(registry_);
      waiting_.clear();
    }
    for (auto& [id, link] : links) link->close();
  };
  close_registered_links();
  if (accept_thread_.joinable()) accept_thread_.join();
  // Connections the accept loop took while the tables were being emptied.
  close_registered_links();
  // Readers and stream connections end once their sockets are shut down;
  // they refer to this object, so wait for them (a start that saw running_
  // still set has its thread counted once the lock is free).
  { const platform::MutexLock started(threads_mutex_); }
  threads_.wait();
}

void TransportLinks::wait_for_threads() {
  {
    platform::MutexLock lock(registry_mutex_);
    ++thread_waits_;
  }
  reader_wake_.notify_all();
  threads_.wait();
  platform::MutexLock lock(registry_mutex_);
  --thread_waits_;
}

bool TransportLinks::start_thread(std::function<void()> body, const LinkPtr& link) {
  platform::MutexLock lock(threads_mutex_);
  if (!running_) {
    link->close();
    return false;
  }
  try {
    threads_.run(std::move(body));
    return true;
  } catch (const std::system_error& e) {
    log("LINK_THREAD_FAIL",
        "endpoint=" + endpoint_key(link->host, link->port) + " error=" + e.what());
    link->close();
    return false;
  }
}

void TransportLinks::run_accept_loop() {
  auto next_sweep = std::chrono::steady_clock::now() + kSweepInterval;
  while (running_) {
    if (const auto now = std::chrono::steady_clock::now(); now >= next_sweep) {
      sweep_links(now);
      next_sweep = now + kSweepInterval;
    }
    std::string error;
    std::optional<net::TcpStream> stream = listener_->accept(kSweepInterval, &error);
    if (!stream) {
      if (!running_ || listener_->is_closed()) break;
      if (error == kAcceptTimedOut) continue;
      // Out of descriptors and the like: free one if a stranger holds it,
      // and do not spin.
      (void)make_room_for_connection({});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!running_) break;  // the stream closes as it goes out of scope
    auto link = std::make_shared<Link>(std::move(*stream), /*is_inbound=*/true);
    if (!make_room_for_connection(link->host)) {
      log("CONNECTION_LIMIT_REFUSE", endpoint_key(link->host, link->port));
      continue;  // the stream closes with the link
    }
    {
      platform::MutexLock lock(registry_mutex_);
      registry_[link->id] = link;
    }
    // Never take the first byte on this thread: a silent client must not
    // hold up the connections behind it. Without a free place among the
    // strangers' readers the connection waits for one.
    start_reader(link);
  }
}

bool TransportLinks::has_place_locked(const Link& link, const LinkLimits& limits) const {
  if (link.answered) return true;
  if (!link.inbound) return dialed_stranger_readers_ < limits.max_stranger_dials;
  if (inbound_stranger_readers_ >= limits.max_stranger_connections) return false;
  const auto held = stranger_readers_by_host_.find(link.host);
  return held == stranger_readers_by_host_.end() ||
         held->second < limits.max_stranger_connections_per_host;
}

bool TransportLinks::claim_reader_locked(Link& link, const LinkLimits& limits) {
  if (link.reader_started || link.closing || !has_place_locked(link, limits)) return false;
  if (!link.answered) {
    if (link.inbound) {
      ++inbound_stranger_readers_;
      ++stranger_readers_by_host_[link.host];
    } else {
      ++dialed_stranger_readers_;
    }
    link.holds_place = true;
  }
  link.reader_started = true;
  return true;
}

void TransportLinks::release_place_locked(Link& link) {
  if (!link.holds_place.exchange(false)) return;
  if (!link.inbound) {
    --dialed_stranger_readers_;
    return;
  }
  --inbound_stranger_readers_;
  const auto held = stranger_readers_by_host_.find(link.host);
  if (held != stranger_readers_by_host_.end() && --held->second == 0) {
    stranger_readers_by_host_.erase(held);
  }
}

TransportLinks::LinkPtr TransportLinks::take_waiting_locked(bool inbound,
                                                            const LinkLimits& limits) {
  while (true) {
    auto oldest = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      const Link& link = *it->second;
      if (link.inbound != inbound || !has_place_locked(link, limits)) continue;
      if (oldest == waiting_.end() || link.opened_at < oldest->second->opened_at) oldest = it;
    }
    if (oldest == waiting_.end()) return nullptr;
    LinkPtr link = std::move(oldest->second);
    waiting_.erase(oldest);
    if (claim_reader_locked(*link, limits)) return link;  // else it closed meanwhile
  }
}

LinkLimits TransportLinks::link_limits() const {
  platform::MutexLock lock(config_mutex_);
  return limits_;
}

void TransportLinks::start_reader(const LinkPtr& link) {
  const LinkLimits limits = link_limits();
  {
    platform::MutexLock lock(registry_mutex_);
    if (link->reader_started || link->closing || !registry_.contains(link->id)) return;
    if (!claim_reader_locked(*link, limits)) {
      waiting_.emplace(link->id, link);
      return;
    }
    if (hand_to_idle_reader_locked(link)) return;
  }
  start_reader_thread(link);
}

void TransportLinks::start_reader_thread(const LinkPtr& link) {
  if (start_thread([this, link]() mutable { serve_links(std::move(link)); }, link)) return;
  {
    platform::MutexLock lock(registry_mutex_);
    release_place_locked(*link);
  }
  forget_link_socket(link->id);
}

void TransportLinks::start_waiting_readers() {
  const LinkLimits limits = link_limits();
  while (running_) {
    LinkPtr next;
    {
      platform::MutexLock lock(registry_mutex_);
      next = take_waiting_locked(/*inbound=*/true, limits);
      if (!next) next = take_waiting_locked(/*inbound=*/false, limits);
      if (next && hand_to_idle_reader_locked(next)) continue;
    }
    if (!next) return;
    start_reader_thread(next);
  }
}

void TransportLinks::serve_links(LinkPtr link) {
  while (link) {
    if (link->inbound) {
      run_connection(link);
    } else {
      run_link_reader(link, /*inbound=*/false, nullptr);
    }
    // The place goes to the oldest link of that side waiting for one, and
    // this thread reads it: a waiting link costs no new thread.
    const LinkLimits limits = link_limits();
    platform::MutexLock lock(registry_mutex_);
    release_place_locked(*link);
    link = running_ ? take_waiting_locked(link->inbound, limits) : nullptr;
    if (!link) link = wait_for_handed_link(lock);
  }
}

bool TransportLinks::hand_to_idle_reader_locked(const LinkPtr& link) {
  if (idle_readers_ <= handed_.size()) return false;
  handed_.push_back(link);
  reader_wake_.notify_one();
  return true;
}

TransportLinks::LinkPtr TransportLinks::wait_for_handed_link(platform::MutexLock& lock) {
  if (running_ && thread_waits_ == 0) {
    ++idle_readers_;
    reader_wake_.wait_for(lock.native(), kIdleReaderLinger, [this]() REQUIRES(registry_mutex_) {
      return !handed_.empty() || !running_ || thread_waits_ != 0;
    });
    --idle_readers_;
  }
  // A link handed over is read whatever else happened; every handed link
  // had an idle reader counted for it.
  if (handed_.empty()) return nullptr;
  LinkPtr link = std::move(handed_.front());
  handed_.pop_front();
  return link;
}

void TransportLinks::give_way(const LinkPtr& link) {
  bool waiting = false;
  {
    platform::MutexLock lock(registry_mutex_);
    if (!link->reader_started) {
      waiting = true;
      link->closing = true;  // no thread takes it now
      waiting_.erase(link->id);
    }
  }
  // Without a reader nothing else forgets it; its descriptor goes with the
  // last holder, at once.
  if (waiting) forget_link_socket(link->id);
  link->close();
}

void TransportLinks::run_connection(LinkPtr link) {
  bool is_stream = false;
  try {
    std::optional<char> first = link->stream.peek_byte(net::kNoTimeout);
    if (!first) {
      forget_link_socket(link->id);
      link->close();
      return;
    }
    is_stream = *first == kStreamFirstByte;
    if (is_stream) {
      // The stream code keeps its own time; the link sweep leaves it alone.
      link->is_stream = true;
      StreamHandoff handoff;
      {
        platform::MutexLock lock(config_mutex_);
        handoff = stream_handoff_;
      }
      if (handoff) handoff(link->stream, link->host, link->port);
      forget_link_socket(link->id);
      link->close();
      return;
    }
  } catch (const std::exception& e) {
    log(is_stream ? "STREAM_ERROR" : "LINK_READER_ERROR",
        "endpoint=" + endpoint_key(link->host, link->port) + " error=" + e.what());
    forget_link_socket(link->id);
    link->close();
    return;
  } catch (...) {
    log(is_stream ? "STREAM_ERROR" : "LINK_READER_ERROR",
        "endpoint=" + endpoint_key(link->host, link->port) + " error=unknown");
    forget_link_socket(link->id);
    link->close();
    return;
  }
  const std::string key = endpoint_key(link->host, link->port);
  {
    platform::MutexLock lock(link_mutex_);
    link_map_[key] = link->id;
    reverse_map_[link->id] = key;
  }
  register_incoming_link(link);
  PacketHandler handler;
  {
    platform::MutexLock lock(config_mutex_);
    handler = handler_;
  }
  run_link_reader(std::move(link), /*inbound=*/true, std::move(handler));
}

void TransportLinks::register_incoming_link(const LinkPtr& link) {
  const std::string key = endpoint_key(link->host, link->port);
  LinkSocketId replaced = kNoLink;
  {
    platform::MutexLock lock(endpoint_mutex_);
    auto it = endpoints_.find(key);
    if (it != endpoints_.end() && it->second != link->id) replaced = it->second;
    endpoints_[key] = link->id;
  }
  if (replaced != kNoLink) {
    close_link(replaced);
    log("CONNECTION_REPLACE", key);
  }
  log("CONNECTION_IN", key);
}

void TransportLinks::start_outbound_reader(LinkSocketId socket) {
  LinkPtr link = find_link(socket);
  if (!link) return;
  {
    platform::MutexLock lock(outbound_mutex_);
    if (!outbound_readers_.insert(socket).second) return;
  }
  // A link to a stranger carries writes at once; its reader may wait for a
  // place.
  start_reader(link);
}

void TransportLinks::run_link_reader(LinkPtr link, bool inbound, PacketHandler handler) {
  try {
    read_frames(*link, inbound, handler);
  } catch (const std::exception& e) {
    // An allocation that fails for a huge frame lands here too: the link
    // ends, the process goes on.
    log("LINK_READER_ERROR",
        "endpoint=" + endpoint_key(link->host, link->port) + " error=" + e.what());
  } catch (...) {
    log("LINK_READER_ERROR", "endpoint=" + endpoint_key(link->host, link->port) + " error=unknown");
  }
  forget_link_socket(link->id);
  link->close();
}

void TransportLinks::read_frames(Link& link, bool inbound, const PacketHandler& handler) {
  const std::string local_id = read_identity(node_dir_);
  std::string frame;
  while (running_) {
    std::array<std::uint8_t, 4> length_bytes{};
    if (!link.stream.recv_exact(std::span<std::uint8_t>(length_bytes)).ok()) return;
    const std::uint32_t length = read_be32(length_bytes);
    if (length == 0 || length > kMaxReadFrameBytes) return;
    if (!read_frame_body(link, length, frame)) return;
    link.touch();
    deliver_frame(link, inbound, handler, local_id, frame);
    // Its peer answered: the link leaves the strangers' places to others.
    if (!link.answered && has_answered(link)) start_waiting_readers();
    if (frame.capacity() > 4 * kReadChunkBytes) std::string().swap(frame);
  }
}

bool TransportLinks::read_frame_body(Link& link, std::uint32_t length, std::string& frame) {
  std::size_t budget = 0;
  {
    platform::MutexLock lock(config_mutex_);
    budget = limits_.partial_frame_budget;
  }
  // The length comes from an unauthenticated peer: memory is taken one
  // piece at a time as bytes arrive, each piece counted against the budget
  // of all links, and nothing is copied until the frame is whole.
  FrameCharge charge(partial_frame_bytes_, budget);
  std::vector<std::string> pieces;
  std::size_t have = 0;
  while (have < length) {
    const std::size_t size = std::min<std::size_t>(kReadChunkBytes, length - have);
    if (!charge.add(size)) {
      log("LINK_FRAME_BUDGET_CLOSE", "endpoint=" + endpoint_key(link.host, link.port) + " frame=" +
                                         std::to_string(length) + " read=" + std::to_string(have));
      return false;
    }
    std::string& piece = pieces.emplace_back(size, '\0');
    std::size_t filled = 0;
    while (filled < size) {
      net::IoResult got =
          link.stream.recv_some(std::span<char>(piece.data() + filled, size - filled));
      if (!got.ok() || got.size == 0) return false;
      filled += got.size;
    }
    have += size;
  }
  if (pieces.size() == 1) {
    frame.swap(pieces.front());
    return true;
  }
  frame.clear();
  frame.reserve(length);
  for (std::string& piece : pieces) {
    frame += piece;
    std::string().swap(piece);
  }
  return true;
}

void TransportLinks::deliver_frame(Link& link, bool inbound, const PacketHandler& handler,
                                   const std::string& local_id, std::string_view frame) {
  Packet outer = parse_packet(frame);
  const bool is_envelope = outer.category == PacketCategory::kCrypto && outer.type == "ENVELOPE";
  // A weak envelope for another node opens with its pair's weak key and
  // goes on to the dispatcher, which forwards it; a strong one cannot.
  if (is_envelope && is_node_id(local_id) && outer.to != local_id &&
      header_value(outer.payload, "level") == "strong") {
    log("CRYPTO_MISDIRECTED_DROP",
        "from=" + outer.from + " intended=" + outer.to + " local=" + local_id);
    return;
  }
  LinkCrypto crypto;
  {
    platform::MutexLock lock(config_mutex_);
    crypto = crypto_;
  }
  OpenedEnvelope opened;
  if (crypto.open) {
    opened = crypto.open(outer);
  } else {
    opened.packet = outer;
  }
  if (opened.strong_failed ||
      (opened.packet.category == PacketCategory::kCrypto && opened.packet.type == "ENVELOPE")) {
    const std::string text = "from=" + outer.from +
                             " level=" + header_value(outer.payload, "level") +
                             " epoch=" + header_value(outer.payload, "epoch") +
                             (opened.strong_failed ? " recovery=1" : " recovery=0");
    log("CRYPTO_DECRYPT_FAIL", text);
    if (opened.strong_failed && crypto.build_ack_recovery_required) {
      if (std::optional<Packet> reply = crypto.build_ack_recovery_required(outer)) {
        (void)send_packet_on_channel(link.id, *reply, /*weak=*/true);
      }
    }
    return;
  }
  Packet packet = std::move(opened.packet);
  if (is_node_id(packet.from)) link.identified = true;
  if (packet.hops == 0 && is_node_id(packet.from)) {
    const bool strong = is_envelope && header_value(outer.payload, "level") == "strong" &&
                        outer.from == packet.from;
    if (inbound) {
      file_link_under_sender(link, packet, strong);
    } else {
      bind_link_to_sender(link, packet, strong);
    }
  }
  packet.remote_host = link.host;
  packet.remote_port = link.port;
  PacketHandler call = handler;
  if (!inbound) {
    platform::MutexLock lock(config_mutex_);
    call = handler_;
  }
  if (!call) return;
  note_mail_arrival(sink_, packet, "link", local_id);
  PacketOrigin arrival{ArrivalPath::link, link.id, filed_peer_of(link.id)};
  if (arrival.peer_id.empty()) {
    arrival.peer_id = dialed_peer_of(link.id);
    arrival.dialed = !arrival.peer_id.empty();
  }
  ScopedReceiveOrigin origin(std::move(arrival));
  try {
    call(packet);
  } catch (const std::exception& e) {
    log("PACKET_HANDLER_ERROR",
        "from=" + packet.from + " type=" + packet.type + " error=" + e.what());
  } catch (...) {
    log("PACKET_HANDLER_ERROR", "from=" + packet.from + " type=" + packet.type + " error=unknown");
  }
}

void TransportLinks::bind_link_to_sender(Link& link, const Packet& packet, bool strong) {
  platform::MutexLock filing(filing_mutex_);
  if (std::optional<PeerEntry> entry = peers_.find_runtime_peer(packet.from)) {
    if (entry->link_socket != kNoLink && entry->link_socket != link.id &&
        system_unix_seconds() < entry->last_seen + kLiveLinkHoldSeconds) {
      note_dialed_peer(link, packet.from);
      return;
    }
  }
  file_link_locked(link, packet, strong);
}

void TransportLinks::note_dialed_peer(const Link& link, const std::string& peer_id) {
  if (link.inbound) return;
  const std::optional<PeerEntry> entry = peers_.find_runtime_peer(peer_id);
  if (!entry || entry->host != link.host || entry->port != link.port) return;
  platform::MutexLock lock(link_mutex_);
  dialed_peers_[link.id] = peer_id;
}

std::string TransportLinks::dialed_peer_of(LinkSocketId socket) const {
  platform::MutexLock lock(link_mutex_);
  auto it = dialed_peers_.find(socket);
  return it == dialed_peers_.end() ? std::string() : it->second;
}

void TransportLinks::file_link_under_sender(Link& link, const Packet& packet, bool strong) {
  platform::MutexLock filing(filing_mutex_);
  file_link_locked(link, packet, strong);
}

void TransportLinks::file_link_locked(Link& link, const Packet& packet, bool strong) {
  // Two links of one pair read their first packets at the same moment when
  // the two nodes connected to each other at once. The test for a live
  // link and the filing are one step under the filing lock, so one link
  // wins and the other stays beside it (dialed, or a refused claim);
  // otherwise both would be filed in turn, and each node could keep its
  // own dialed link while the other end sends on the other connection.
  if (link.closing) return;
  // A second link that only claims a peer's id, even from the peer's own
  // address, takes nothing from the live link the peer already has.
  if (!strong) {
    if (std::optional<LinkSocketId> live = link_of_peer(packet.from);
        live && *live != link.id && is_live_link(*live)) {
      note_dialed_peer(link, packet.from);
      if (!link.claim_refused.exchange(true)) {
        log("LINK_CLAIM_REFUSE", "peer=" + packet.from +
                                     " endpoint=" + endpoint_key(link.host, link.port) +
                                     " live=" + std::to_string(*live));
      }
      return;
    }
  }
  const int port =
      static_cast<std::uint16_t>(packet.listen_port != 0 ? packet.listen_port : link.port);
  platform::MutexLock lock(link_mutex_);
  auto entry = link_map_.find(packet.from);
  if (entry != link_map_.end() && entry->second == link.id) return;
  if (entry != link_map_.end()) reverse_map_.erase(entry->second);
  if (auto own = reverse_map_.find(link.id); own != reverse_map_.end()) {
    link_map_.erase(own->second);
  }
  link_map_[packet.from] = link.id;
  reverse_map_[link.id] = packet.from;
  dialed_peers_.erase(link.id);
  peers_.note_runtime_peer(packet.from, link.host, static_cast<std::uint16_t>(port), link.id);
}

void TransportLinks::file_dialed_survivor(const std::string& peer_id) {
  platform::MutexLock filing(filing_mutex_);
  if (link_of_peer(peer_id)) return;
  std::vector<LinkSocketId> dialed;
  {
    platform::MutexLock lock(link_mutex_);
    for (const auto& [socket, peer] : dialed_peers_) {
      if (peer == peer_id) dialed.push_back(socket);
    }
  }
  for (LinkSocketId socket : dialed) {
    LinkPtr link = find_link(socket);
    if (!link || link->closing) continue;
    {
      platform::MutexLock lock(link_mutex_);
      if (auto own = reverse_map_.find(socket); own != reverse_map_.end()) {
        link_map_.erase(own->second);
      }
      link_map_[peer_id] = socket;
      reverse_map_[socket] = peer_id;
      dialed_peers_.erase(socket);
      peers_.note_runtime_peer(peer_id, link->host, static_cast<std::uint16_t>(link->port), socket);
    }
    log("LINK_DIALED_REFILE",
        "peer=" + peer_id + " endpoint=" + endpoint_key(link->host, link->port));
    return;
  }
}

struct TransportLinks::Dial {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  LinkSocketId id = kNoLink;
};

LinkSocketId TransportLinks::open_link(std::string_view host, int port, bool* is_new,
                                       std::string_view peer_id) {
  if (is_new != nullptr) *is_new = false;
  if (host.empty() || port < 1 || port > 65535 || has_deadline_passed()) return kNoLink;
  const std::string key = endpoint_key(host, port);
  {
    platform::MutexLock lock(endpoint_mutex_);
    if (auto it = endpoints_.find(key); it != endpoints_.end()) return it->second;
  }
  if (!net::parse_ipv4(host)) return kNoLink;
  const std::int64_t timeout = deadline_clamped_timeout(kConnectTimeoutMillis);
  if (timeout <= 0 || !running_) return kNoLink;
  // Greetings, probes and answers may dial one endpoint at the same moment;
  // a second connection to the same peer would only be a second link to
  // file, so the later callers take the first one's.
  std::shared_ptr<Dial> dial;
  bool is_dialer = false;
  {
    platform::MutexLock lock(endpoint_mutex_);
    if (auto it = endpoints_.find(key); it != endpoints_.end()) return it->second;
    auto [it, inserted] = dials_.try_emplace(key);
    if (inserted) {
      it->second = std::make_shared<Dial>();
      is_dialer = true;
    }
    dial = it->second;
  }
  if (!is_dialer) {
    std::unique_lock<std::mutex> wait(dial->mutex);
    dial->finished.wait_for(wait, std::chrono::milliseconds(timeout), [&] { return dial->done; });
    return dial->done ? dial->id : kNoLink;
  }
  const LinkSocketId id = connect_endpoint(host, port, key, timeout, peer_id);
  {
    std::lock_guard<std::mutex> lock(dial->mutex);
    dial->done = true;
    dial->id = id;
  }
  dial->finished.notify_all();
  if (id != kNoLink && is_new != nullptr) *is_new = true;
  return id;
}

LinkSocketId TransportLinks::connect_endpoint(std::string_view host, int port,
                                              const std::string& key, std::int64_t timeout_millis,
                                              std::string_view peer_id) {
  std::optional<net::TcpStream> stream =
      net::TcpStream::connect(host, static_cast<std::uint16_t>(port), net::Millis(timeout_millis));
  if (!stream) {
    platform::MutexLock lock(endpoint_mutex_);
    dials_.erase(key);
    return kNoLink;
  }
  auto link =
      std::make_shared<Link>(std::move(*stream), /*is_inbound=*/false, std::string(peer_id));
  if (!has_answered(*link)) make_room_for_dial();
  {
    platform::MutexLock lock(registry_mutex_);
    registry_[link->id] = link;
  }
  {
    platform::MutexLock lock(endpoint_mutex_);
    endpoints_[key] = link->id;
    dials_.erase(key);
  }
  if (!running_) {
    // Stopped while connecting: the stop has already emptied the tables.
    forget_link_socket(link->id);
    link->close();
    return kNoLink;
  }
  log("CONNECTION_OPEN", key);
  return link->id;
}

void TransportLinks::forget_link_socket(LinkSocketId socket) {
  std::string filed_peer;
  {
    platform::MutexLock lock(link_mutex_);
    if (auto it = reverse_map_.find(socket); it != reverse_map_.end()) {
      auto named = link_map_.find(it->second);
      if (named != link_map_.end() && named->second == socket) {
        if (is_node_id(it->second)) filed_peer = it->second;
        link_map_.erase(named);
      }
      reverse_map_.erase(it);
    }
    dialed_peers_.erase(socket);
  }
  {
    platform::MutexLock lock(endpoint_mutex_);
    std::erase_if(endpoints_, [socket](const auto& e) { return e.second == socket; });
  }
  peers_.drop_peer_link(socket);
  {
    platform::MutexLock lock(outbound_mutex_);
    outbound_readers_.erase(socket);
  }
  {
    platform::MutexLock lock(registry_mutex_);
    registry_.erase(socket);
    waiting_.erase(socket);
  }
  // The peer's other connection, dialed by this node, carries on at once.
  if (!filed_peer.empty() && running_) file_dialed_survivor(filed_peer);
}

void TransportLinks::close_link(LinkSocketId socket) {
  if (LinkPtr link = find_link(socket)) link->close();
}

bool TransportLinks::is_live_link(LinkSocketId socket) const {
  LinkPtr link = find_link(socket);
  return link && !link->closing;
}

bool TransportLinks::has_answered(Link& link) {
  if (link.answered) return true;
  for (const std::string& id : {filed_peer_of(link.id), dialed_peer_of(link.id), link.dialed_for}) {
    if (!id.empty() && peers_.has_answered_at(id, link.host)) {
      platform::MutexLock lock(registry_mutex_);
      link.answered = true;
      release_place_locked(link);
      return true;
    }
  }
  return false;
}

void TransportLinks::strangers_links(std::vector<LinkPtr>& inbound,
                                     std::vector<LinkPtr>& outbound) {
  std::vector<LinkPtr> unsettled;
  {
    platform::MutexLock lock(registry_mutex_);
    for (const auto& [id, link] : registry_) {
      if (!link->closing && !link->answered) unsettled.push_back(link);
    }
  }
  std::vector<LinkPtr> streams;
  for (LinkPtr& link : unsettled) {
    if (has_answered(*link)) continue;
    if (link->is_stream) {
      streams.push_back(std::move(link));
    } else {
      (link->inbound ? inbound : outbound).push_back(std::move(link));
    }
  }
  if (streams.empty()) return;
  // A raw stream names no node; one from an address where a peer answered
  // is that peer's.
  std::set<std::string, std::less<>> answered_hosts;
  {
    platform::MutexLock lock(registry_mutex_);
    for (const auto& [id, link] : registry_) {
      if (!link->closing && link->answered) answered_hosts.insert(link->host);
    }
  }
  for (LinkPtr& link : streams) {
    if (!answered_hosts.contains(link->host)) inbound.push_back(std::move(link));
  }
}

bool TransportLinks::close_oldest_stranger(std::vector<LinkPtr>& links, std::string_view host,
                                           std::string_view bound) {
  auto oldest = links.end();
  for (auto it = links.begin(); it != links.end(); ++it) {
    if (!host.empty() && (*it)->host != host) continue;
    if (oldest == links.end() || (*it)->opened_at < (*oldest)->opened_at) oldest = it;
  }
  if (oldest == links.end()) return false;
  log("CONNECTION_GIVE_WAY",
      endpoint_key((*oldest)->host, (*oldest)->port) + " bound=" + std::string(bound));
  give_way(*oldest);
  links.erase(oldest);
  return true;
}

bool TransportLinks::make_room_for_connection(std::string_view host) {
  const LinkLimits limits = link_limits();
  std::vector<LinkPtr> strangers;
  std::vector<LinkPtr> dialed;
  strangers_links(strangers, dialed);
  // The newcomer is a stranger until its peer answers: the oldest
  // strangers' connections make room for it, its own address's first.
  if (!host.empty()) {
    const auto from_host = [&] {
      return static_cast<std::size_t>(std::count_if(
          strangers.begin(), strangers.end(), [&](const LinkPtr& l) { return l->host == host; }));
    };
    while (from_host() >= limits.max_stranger_connections_per_host &&
           close_oldest_stranger(strangers, host, "host")) {
    }
  }
  while (strangers.size() >= limits.max_stranger_connections &&
         close_oldest_stranger(strangers, {}, "total")) {
  }
  LinkPtr oldest;
  std::size_t inbound = 0;
  {
    platform::MutexLock lock(registry_mutex_);
    for (const auto& [id, link] : registry_) {
      if (!link->inbound || link->closing) continue;
      ++inbound;
      if (!link->identified && !link->is_stream &&
          (!oldest || link->opened_at < oldest->opened_at)) {
        oldest = link;
      }
    }
  }
  if (inbound < limits.max_inbound_connections) return true;
  if (!oldest) return false;
  log("CONNECTION_GIVE_WAY", endpoint_key(oldest->host, oldest->port));
  give_way(oldest);
  return true;
}

void TransportLinks::make_room_for_dial() {
  const std::size_t limit = link_limits().max_stranger_dials;
  std::vector<LinkPtr> inbound;
  std::vector<LinkPtr> dialed;
  strangers_links(inbound, dialed);
  while (dialed.size() >= limit && close_oldest_stranger(dialed, {}, "dial")) {
  }
}

void TransportLinks::sweep_links(std::chrono::steady_clock::time_point now) {
  const LinkLimits limits = link_limits();
  std::vector<LinkPtr> links;
  {
    platform::MutexLock lock(registry_mutex_);
    for (const auto& [id, link] : registry_) links.push_back(link);
  }
  for (const LinkPtr& link : links) {
    if (link->is_stream || link->closing) continue;
    const std::string key = endpoint_key(link->host, link->port);
    if (link->inbound && !link->identified &&
        now - link->opened_at >= limits.unidentified_timeout) {
      log("CONNECTION_UNIDENTIFIED_CLOSE", key);
      give_way(link);
    } else if (now - link->last_active_at() >= limits.idle_timeout) {
      log("CONNECTION_IDLE_CLOSE", key);
      give_way(link);
    }
  }
  // Places a peer's answer freed while no reader ended.
  start_waiting_readers();
}

TransportLinks::LinkPtr TransportLinks::find_link(LinkSocketId socket) const {
  platform::MutexLock lock(registry_mutex_);
  auto it = registry_.find(socket);
  return it == registry_.end() ? nullptr : it->second;
}

std::string TransportLinks::filed_peer_of(LinkSocketId socket) const {
  platform::MutexLock lock(link_mutex_);
  auto it = reverse_map_.find(socket);
  if (it == reverse_map_.end() || !is_node_id(it->second)) return {};
  return it->second;
}

std::optional<LinkSocketId> TransportLinks::link_of_peer(std::string_view peer_id) const {
  if (std::optional<LinkSocketId> live = peers_.find_peer_link(peer_id)) return live;
  platform::MutexLock lock(link_mutex_);
  if (auto it = link_map_.find(peer_id); it != link_map_.end()) return it->second;
  return std::nullopt;
}

bool TransportLinks::has_link_to_peer(std::string_view peer_id) const {
  return link_of_peer(peer_id).has_value();
}

std::vector<std::string> TransportLinks::connected_peer_ids() const {
  std::vector<std::string> ids;
  platform::MutexLock lock(link_mutex_);
  for (const auto& [key, socket] : link_map_) {
    if (is_node_id(key)) ids.push_back(key);
  }
  return ids;
}

std::vector<std::string> TransportLinks::link_keys() const {
  std::vector<std::string> keys;
  platform::MutexLock lock(link_mutex_);
  for (const auto& [key, socket] : link_map_) keys.push_back(key);
  return keys;
}

std::size_t TransportLinks::link_count() const {
  platform::MutexLock lock(registry_mutex_);
  return registry_.size();
}

bool TransportLinks::read_stream_header(net::TcpStream& stream, std::string& buffer,
                                        std::string& rest, net::Millis timeout) {
  if (buffer.find("\n\n") != std::string::npos) return true;
  std::array<char, 1024> piece{};
  while (true) {
    net::IoResult got = stream.recv_some(std::span<char>(piece), timeout);
    if (!got.ok() || got.size == 0) return false;
    buffer.append(piece.data(), got.size);
    if (std::size_t end = buffer.find("\n\n"); end != std::string::npos) {
      rest = buffer.substr(end + 2);
      buffer.resize(end + 2);
      return true;
    }
    if (buffer.size() > kStreamHeaderLimit) return false;
  }
}

}  // namespace node
