// TCP links: the accept loop, the poll set and its readers, and the link
// tables.
//
// A link is in the poll set while it waits for bytes, armed for one wake:
// the poll loop queues it, and one reader reads what it has (whole frames
// are handled in order on that reader) and arms it again. A link with
// nothing to read holds its descriptor alone. A link's stream is shared by
// the registry, the reader serving it and any writer; "closing" a link
// from another thread shuts it down, which wakes it in the poll set so
// that a reader ends it, and the descriptor is released when the last
// holder lets go. Link ids are the streams' process-unique ids, so an id
// in a table never names a later connection.

#include "node/core/tcp_links.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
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
// How long the poll loop waits before it looks at the running flag again.
constexpr auto kPollWait = std::chrono::milliseconds(1000);
// How long a reader with nothing to read waits for a ready link.
constexpr auto kIdleReaderLinger = std::chrono::milliseconds(1000);
// Frames one reader handles of a link before the link goes to the back of
// the queue, so that a busy link does not hold a reader from the others.
constexpr int kFramesPerTurn = 16;
constexpr char kAcceptTimedOut[] = "timed out";

std::uint32_t read_be32(const std::array<std::uint8_t, 4>& bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::string share_key(LinkSocketId id) { return std::to_string(id); }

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
      peers_(peers != nullptr ? *peers : peer_directory()) {
  std::string error;
  std::optional<net::PollSet> set = net::PollSet::create(&error);
  // Without a poll set nothing can be read: the process is out of
  // descriptors or memory before it started.
  if (!set) throw std::runtime_error("link poll set: " + error);
  poll_ = std::make_unique<net::PollSet>(std::move(*set));
  poll_thread_ = std::thread([this] { run_poll_loop(); });
}

TransportLinks::~TransportLinks() {
  stop_transport_links();
  destroying_ = true;
  poll_->wake();
  if (poll_thread_.joinable()) poll_thread_.join();
}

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

LinkLimits TransportLinks::link_limits() const {
  platform::MutexLock lock(config_mutex_);
  return limits_;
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
    platform::MutexLock lock(ready_mutex_);  // an idle reader sees running_ or the wake
    for (std::deque<LinkPtr>& queue : ready_) queue.clear();
    ready_count_ = 0;
  }
  ready_wake_.notify_all();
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
      waiting_streams_.clear();
      inbound_count_ = 0;
      inbound_shares_.clear();
      inbound_in_use_.clear();
      dial_shares_.clear();
    }
    // No reader ends them now: each is forgotten here (the peer directory
    // outlives the links).
    for (auto& [id, link] : links) {
      poll_->remove(link->stream);
      link->close();
      forget_link_socket(id);
    }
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
    platform::MutexLock lock(ready_mutex_);
    ++thread_waits_;
  }
  ready_wake_.notify_all();
  threads_.wait();
  platform::MutexLock lock(ready_mutex_);
  --thread_waits_;
}

bool TransportLinks::start_thread(std::function<void()> body, const LinkPtr& link) {
  platform::MutexLock lock(threads_mutex_);
  if (!running_) {
    if (link) link->close();
    return false;
  }
  try {
    threads_.run(std::move(body));
    return true;
  } catch (const std::system_error& e) {
    log("LINK_THREAD_FAIL",
        (link ? "endpoint=" + endpoint_key(link->host, link->port) + " " : std::string()) +
            "error=" + e.what());
    if (link) link->close();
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
      // Out of descriptors and the like: free one from the address that
      // holds the most, and do not spin.
      (void)make_room_for_connection({});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!running_) break;  // the stream closes as it goes out of scope
    auto link =
        std::make_shared<Link>(std::move(*stream), /*is_inbound=*/true, partial_frame_bytes_);
    if (!make_room_for_connection(link->host)) {
      log("CONNECTION_LIMIT_REFUSE", endpoint_key(link->host, link->port));
      continue;  // the stream closes with the link
    }
    {
      platform::MutexLock lock(registry_mutex_);
      registry_[link->id] = link;
      ++inbound_count_;
      link->counted_inbound = true;
      inbound_shares_.add(link->host, share_key(link->id));
    }
    {
      platform::MutexLock lock(config_mutex_);
      link->handler = handler_;
    }
    // Its first byte is read when it comes, by a reader: a silent client
    // holds nothing but its descriptor.
    arm(link);
  }
}

void TransportLinks::run_poll_loop() {
  // Runs for the object's life: outbound links are read before (and
  // without) a listener.
  while (true) {
    const std::vector<std::uint64_t> tokens = poll_->wait(kPollWait);
    if (destroying_) return;
    for (const std::uint64_t token : tokens) {
      if (LinkPtr link = find_link(static_cast<LinkSocketId>(token))) queue_ready(link);
    }
  }
}

void TransportLinks::arm(const LinkPtr& link) {
  if (link->closing || !poll_->arm(link->stream, static_cast<std::uint64_t>(link->id))) {
    end_link(link);
  }
}

void TransportLinks::queue_ready(const LinkPtr& link) {
  if (!running_) return;
  const Standing standing = link->identified ? standing_of(*link) : Standing::stranger;
  bool start = false;
  {
    const std::size_t max_readers = link_limits().max_readers;
    platform::MutexLock lock(ready_mutex_);
    ready_[static_cast<std::size_t>(standing)].push_back(link);
    ++ready_count_;
    // A new reader only while the idle ones are fewer than the links
    // waiting for one.
    if (idle_readers_ < ready_count_ && readers_ < max_readers) {
      ++readers_;
      start = true;
    } else {
      ready_wake_.notify_one();
    }
  }
  if (!start) return;
  if (start_thread([this] { run_reader(); }, nullptr)) return;
  platform::MutexLock lock(ready_mutex_);
  --readers_;
}

void TransportLinks::run_reader() {
  while (true) {
    LinkPtr link;
    {
      platform::MutexLock lock(ready_mutex_);
      const auto has_work = [this]() REQUIRES(ready_mutex_) { return ready_count_ != 0; };
      if (!has_work() && running_ && thread_waits_ == 0) {
        ++idle_readers_;
        ready_wake_.wait_for(lock.native(), kIdleReaderLinger, [&]() REQUIRES(ready_mutex_) {
          return has_work() || !running_ || thread_waits_ != 0;
        });
        --idle_readers_;
      }
      if (!has_work() || !running_) {
        --readers_;
        return;
      }
      // Peers in use first, then ids that answered, then strangers.
      for (auto queue = ready_.rbegin(); queue != ready_.rend(); ++queue) {
        if (queue->empty()) continue;
        link = std::move(queue->front());
        queue->pop_front();
        --ready_count_;
        break;
      }
    }
    try {
      serve_ready(link);
    } catch (const std::exception& e) {
      // An allocation that fails for a huge frame lands here too: the link
      // ends, the process goes on.
      log("LINK_READER_ERROR",
          "endpoint=" + endpoint_key(link->host, link->port) + " error=" + e.what());
      end_link(link);
    } catch (...) {
      log("LINK_READER_ERROR",
          "endpoint=" + endpoint_key(link->host, link->port) + " error=unknown");
      end_link(link);
    }
  }
}

void TransportLinks::serve_ready(const LinkPtr& link) {
  if (link->inbound && !link->greeted && !greet_inbound(link)) return;
  if (link->local_id.empty()) link->local_id = read_identity(node_dir_);
  std::string frame;
  for (int handled = 0; running_;) {
    switch (read_step(*link, frame)) {
      case ReadStep::ended:
        end_link(link);
        return;
      case ReadStep::wait:
        arm(link);
        return;
      case ReadStep::frame:
        break;
    }
    link->touch();
    deliver_frame(*link, link->local_id, frame);
    if (!link->in_use) (void)check_in_use(*link);
    if (frame.capacity() > 4 * kReadChunkBytes) std::string().swap(frame);
    if (++handled == kFramesPerTurn) {
      // Its turn is over; it is still this reader's until it is queued.
      queue_ready(link);
      return;
    }
  }
  end_link(link);
}

bool TransportLinks::greet_inbound(const LinkPtr& link) {
  char first = 0;
  const net::IoResult peeked = link->stream.peek(std::span(&first, 1), net::Millis(0));
  if (peeked.status == net::IoStatus::timed_out) {
    arm(link);
    return false;
  }
  if (!peeked.ok()) {
    end_link(link);
    return false;
  }
  if (first == kStreamFirstByte) {
    // The stream code keeps its own time on a thread of its own; the link
    // sweep leaves it alone.
    link->is_stream = true;
    poll_->remove(link->stream);
    start_stream(link);
    return false;
  }
  link->greeted = true;
  const std::string key = endpoint_key(link->host, link->port);
  {
    platform::MutexLock lock(link_mutex_);
    link_map_[key] = link->id;
    reverse_map_[link->id] = key;
  }
  register_incoming_link(link);
  return true;
}

TransportLinks::ReadStep TransportLinks::read_step(Link& link, std::string& frame) {
  while (link.frame_length == 0) {
    const net::IoResult got = link.stream.recv_some(
        std::span(link.length_bytes).subspan(link.length_have), net::Millis(0));
    if (got.status == net::IoStatus::timed_out) return ReadStep::wait;
    if (!got.ok() || got.size == 0) return ReadStep::ended;
    link.length_have += got.size;
    if (link.length_have < link.length_bytes.size()) continue;
    const std::uint32_t length = read_be32(link.length_bytes);
    if (length == 0 || length > kMaxReadFrameBytes) return ReadStep::ended;
    link.frame_length = length;
    link.length_have = 0;
  }
  std::size_t budget = 0;
  {
    platform::MutexLock lock(config_mutex_);
    budget = limits_.partial_frame_budget;
  }
  // The length comes from an unauthenticated peer: memory is taken one
  // piece at a time as bytes arrive, each piece counted against the budget
  // of all links, and nothing is copied until the frame is whole.
  while (link.frame_have < link.frame_length) {
    if (link.pieces.empty() || link.pieces.back().size() == kReadChunkBytes) {
      const std::size_t filled = (link.pieces.size()) * kReadChunkBytes;
      const std::size_t size = std::min<std::size_t>(kReadChunkBytes, link.frame_length - filled);
      if (!link.charge(size, budget)) {
        log("LINK_FRAME_BUDGET_CLOSE", "endpoint=" + endpoint_key(link.host, link.port) +
                                           " frame=" + std::to_string(link.frame_length) +
                                           " read=" + std::to_string(link.frame_have));
        return ReadStep::ended;
      }
      link.pieces.emplace_back();
      link.pieces.back().reserve(size);
    }
    std::string& piece = link.pieces.back();
    const std::size_t piece_size = std::min<std::size_t>(
        kReadChunkBytes, link.frame_length - (link.pieces.size() - 1) * kReadChunkBytes);
    const std::size_t have = piece.size();
    piece.resize(piece_size);
    const net::IoResult got = link.stream.recv_some(
        std::span<char>(piece.data() + have, piece_size - have), net::Millis(0));
    piece.resize(have + (got.ok() ? got.size : 0));
    if (got.status == net::IoStatus::timed_out) return ReadStep::wait;
    if (!got.ok() || got.size == 0) return ReadStep::ended;
    link.frame_have += got.size;
  }
  if (link.pieces.size() == 1) {
    frame.swap(link.pieces.front());
  } else {
    frame.clear();
    frame.reserve(link.frame_length);
    for (std::string& piece : link.pieces) {
      frame += piece;
      std::string().swap(piece);
    }
  }
  link.pieces.clear();
  link.frame_have = 0;
  link.frame_length = 0;
  link.release_charge();
  return ReadStep::frame;
}

void TransportLinks::end_link(const LinkPtr& link) {
  poll_->remove(link->stream);
  forget_link_socket(link->id);
  link->close();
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
  arm(link);
}

void TransportLinks::deliver_frame(Link& link, const std::string& local_id,
                                   std::string_view frame) {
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
    if (link.inbound) {
      file_link_under_sender(link, packet, strong);
    } else {
      bind_link_to_sender(link, packet, strong);
    }
  }
  packet.remote_host = link.host;
  packet.remote_port = link.port;
  PacketHandler call = link.handler;
  if (!link.inbound) {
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

// ---- Raw streams ----------------------------------------------------------

bool TransportLinks::host_has_link_in_use(std::string_view host) const {
  platform::MutexLock lock(registry_mutex_);
  return std::any_of(registry_.begin(), registry_.end(), [&](const auto& entry) {
    const Link& link = *entry.second;
    return link.host == host && link.in_use && !link.closing;
  });
}

bool TransportLinks::may_take_stream_place_locked(const Link& link,
                                                  const LinkLimits& limits) const {
  if (link.in_use) return true;
  const auto held = stranger_streams_by_host_.find(link.host);
  return stranger_streams_ < limits.max_stranger_streams &&
         (held == stranger_streams_by_host_.end() ||
          held->second < limits.max_stranger_streams_per_host);
}

bool TransportLinks::claim_stream_place_locked(Link& link, const LinkLimits& limits) {
  if (link.stream_started || link.closing || !may_take_stream_place_locked(link, limits)) {
    return false;
  }
  if (!link.in_use) {
    ++stranger_streams_;
    ++stranger_streams_by_host_[link.host];
    link.holds_place = true;
  }
  link.stream_started = true;
  return true;
}

void TransportLinks::release_stream_place_locked(Link& link) {
  if (!std::exchange(link.holds_place, false)) return;
  --stranger_streams_;
  const auto held = stranger_streams_by_host_.find(link.host);
  if (held != stranger_streams_by_host_.end() && --held->second == 0) {
    stranger_streams_by_host_.erase(held);
  }
}

void TransportLinks::start_stream(const LinkPtr& link) {
  // A raw stream names no node; one from an address where a peer in use
  // holds a link is that peer's.
  if (host_has_link_in_use(link->host)) link->in_use = true;
  const LinkLimits limits = link_limits();
  {
    platform::MutexLock lock(registry_mutex_);
    if (!registry_.contains(link->id)) return;
    if (link->in_use) hold_in_use_locked(*link);
    if (!claim_stream_place_locked(*link, limits)) {
      waiting_streams_.emplace(link->id, link);
      return;
    }
  }
  if (start_thread([this, link]() mutable { serve_streams(std::move(link)); }, link)) return;
  {
    platform::MutexLock lock(registry_mutex_);
    release_stream_place_locked(*link);
  }
  forget_link_socket(link->id);
}

void TransportLinks::serve_stream(const LinkPtr& link) {
  try {
    StreamHandoff handoff;
    {
      platform::MutexLock lock(config_mutex_);
      handoff = stream_handoff_;
    }
    if (handoff) handoff(link->stream, link->host, link->port);
  } catch (const std::exception& e) {
    log("STREAM_ERROR", "endpoint=" + endpoint_key(link->host, link->port) + " error=" + e.what());
  } catch (...) {
    log("STREAM_ERROR", "endpoint=" + endpoint_key(link->host, link->port) + " error=unknown");
  }
  forget_link_socket(link->id);
  link->close();
}

void TransportLinks::serve_streams(LinkPtr link) {
  while (link) {
    serve_stream(link);
    // The place goes to the oldest stream that may take it, and this
    // thread serves it.
    const LinkLimits limits = link_limits();
    platform::MutexLock lock(registry_mutex_);
    release_stream_place_locked(*link);
    link = nullptr;
    while (running_ && !link) {
      auto oldest = waiting_streams_.end();
      for (auto it = waiting_streams_.begin(); it != waiting_streams_.end(); ++it) {
        if (!may_take_stream_place_locked(*it->second, limits)) continue;
        if (oldest == waiting_streams_.end() || it->second->opened_at < oldest->second->opened_at) {
          oldest = it;
        }
      }
      if (oldest == waiting_streams_.end()) break;
      LinkPtr next = std::move(oldest->second);
      waiting_streams_.erase(oldest);
      if (claim_stream_place_locked(*next, limits)) link = std::move(next);
    }
  }
}

// ---- What links hold ------------------------------------------------------

void TransportLinks::uncount_locked(Link& link) {
  (void)(link.inbound ? inbound_shares_ : dial_shares_).remove(share_key(link.id));
  (void)inbound_in_use_.remove(share_key(link.id));
  if (std::exchange(link.counted_inbound, false)) --inbound_count_;
}

void TransportLinks::hold_in_use_locked(Link& link) {
  if (!(link.inbound ? inbound_shares_ : dial_shares_).remove(share_key(link.id))) return;
  if (link.counted_inbound) inbound_in_use_.add(link.host, share_key(link.id));
}

Standing TransportLinks::standing_of(Link& link) {
  if (link.in_use) return Standing::in_use;
  Standing best = Standing::stranger;
  for (const std::string& id : {filed_peer_of(link.id), dialed_peer_of(link.id), link.dialed_for}) {
    if (!id.empty()) best = std::max(best, peers_.standing_at(id, link.host));
  }
  if (best != Standing::in_use) return best;
  link.in_use = true;
  platform::MutexLock lock(registry_mutex_);
  hold_in_use_locked(link);
  return best;
}

bool TransportLinks::check_in_use(Link& link) { return standing_of(link) == Standing::in_use; }

void TransportLinks::give_way(const LinkPtr& link) {
  bool waiting = false;
  {
    platform::MutexLock lock(registry_mutex_);
    waiting = waiting_streams_.erase(link->id) != 0;
    if (waiting) link->closing = true;  // no thread takes it now
    // Closed, it holds no room from now on.
    uncount_locked(*link);
  }
  // Without a thread nothing else forgets it; its descriptor goes with the
  // last holder, at once.
  if (waiting) forget_link_socket(link->id);
  link->close();
}

bool TransportLinks::give_way_from(SourceShares& shares, std::string_view host,
                                   std::string_view bound) {
  while (true) {
    LinkPtr victim;
    {
      platform::MutexLock lock(registry_mutex_);
      const std::optional<std::string> next =
          host.empty() ? shares.next_to_give_way() : shares.oldest_of(host);
      if (!next) return false;
      const auto it = registry_.find(std::stoll(*next));
      if (it == registry_.end() || it->second->closing) {
        (void)shares.remove(*next);
        continue;
      }
      victim = it->second;
    }
    // A link whose peer came into use meanwhile stays (and leaves the
    // shares); the next one goes.
    if (check_in_use(*victim)) continue;
    {
      platform::MutexLock lock(registry_mutex_);
      (void)shares.remove(share_key(victim->id));
    }
    log("CONNECTION_GIVE_WAY",
        endpoint_key(victim->host, victim->port) + " bound=" + std::string(bound));
    give_way(victim);
    return true;
  }
}

bool TransportLinks::make_room_for_connection(std::string_view host) {
  const LinkLimits limits = link_limits();
  // The newcomer's own address past its share: its oldest give way.
  if (!host.empty()) {
    while (true) {
      std::size_t held = 0;
      {
        platform::MutexLock lock(registry_mutex_);
        held = inbound_shares_.held_by(host);
      }
      if (held < limits.max_connections_per_host || !give_way_from(inbound_shares_, host, "host")) {
        break;
      }
    }
  }
  {
    platform::MutexLock lock(registry_mutex_);
    if (inbound_count_ < limits.max_inbound_connections) return true;
  }
  // A full table: the address holding the most gives way.
  if (give_way_from(inbound_shares_, {}, "total")) return true;
  // Every place is a link in use: the address holding the most of them
  // gives way, its oldest first, to an address that holds fewer.
  LinkPtr victim;
  {
    platform::MutexLock lock(registry_mutex_);
    const std::optional<std::string> next = inbound_in_use_.next_to_give_way();
    if (!next) return false;
    const std::size_t most = inbound_in_use_.held_by(inbound_in_use_.source_of(*next));
    if (!host.empty() && most <= inbound_in_use_.held_by(host) + inbound_shares_.held_by(host)) {
      return false;
    }
    (void)inbound_in_use_.remove(*next);
    const auto it = registry_.find(std::stoll(*next));
    if (it == registry_.end()) return false;
    victim = it->second;
  }
  log("CONNECTION_GIVE_WAY", endpoint_key(victim->host, victim->port) + " bound=in_use");
  give_way(victim);
  return true;
}

void TransportLinks::make_room_for_dial(std::string_view host) {
  const LinkLimits limits = link_limits();
  while (true) {
    std::size_t held = 0;
    {
      platform::MutexLock lock(registry_mutex_);
      held = dial_shares_.held_by(host);
    }
    if (held < limits.max_dials_per_host || !give_way_from(dial_shares_, host, "dial")) break;
  }
  while (true) {
    std::size_t held = 0;
    {
      platform::MutexLock lock(registry_mutex_);
      held = dial_shares_.size();
    }
    if (held < limits.max_dials || !give_way_from(dial_shares_, {}, "dial")) break;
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
  auto link = std::make_shared<Link>(std::move(*stream), /*is_inbound=*/false, partial_frame_bytes_,
                                     std::string(peer_id));
  // A link to a peer in use holds no room; one to any other id counts to
  // the address dialed.
  if (!check_in_use(*link)) make_room_for_dial(link->host);
  {
    platform::MutexLock lock(registry_mutex_);
    registry_[link->id] = link;
    if (!link->in_use) dial_shares_.add(link->host, share_key(link->id));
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
    if (auto it = registry_.find(socket); it != registry_.end()) {
      uncount_locked(*it->second);
      registry_.erase(it);
    }
    waiting_streams_.erase(socket);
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
