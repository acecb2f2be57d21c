// The UDP punch transport: socket, receive and maintenance threads,
// rendezvous, routes and DATA.

#include "node/routes/punch_transport.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "node/core/packet_sender.h"
#include "node/core/text_util.h"
#include "node/routes/record_lines.h"
#include "platform/crypto/crypto.h"

namespace node {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kProbeIntervalMs = 500;
constexpr std::int64_t kSendTimeoutMs = 100;
// The socket's receive buffer holds what arrives while the receive thread
// is off the processor: a flood at line rate beside a genuine ask drops at
// random only past it, before any rule here could choose. The system caps
// it (a small default cap keeps the default buffer).
constexpr std::size_t kPunchReceiveBufferBytes = std::size_t{4} << 20;
constexpr std::size_t kReceiveBatch = 32;

// The size of an OBSERVED datagram: the tag line, "kind", "nonce",
// "ticket" (64 digits), "ip", "port" and "payload_size=0" lines.
constexpr std::size_t observed_bytes(std::size_t nonce, std::size_t ip, std::size_t port) {
  return 12 + 14 + (7 + nonce) + (8 + 64) + (4 + ip) + (6 + port) + 16;
}
// A DISCOVER's nonce has 16..160 characters, an IPv4 address 7..15, a
// port 1..5 digits; a node's own nonce has 32.
constexpr std::size_t kSmallestObservedBytes = observed_bytes(16, 7, 1);
constexpr std::size_t kLargestObservedBytes = observed_bytes(160, 15, 5);
constexpr std::size_t kOwnObservedBytes = observed_bytes(32, 15, 5);
static_assert(kPunchReplyAllowanceBytes >= kMaxPunchTicketsPerSource * kOwnObservedBytes);
// What the budget pays for while a ticket lives (30 s and the second it
// was issued in) fits both tables.
constexpr std::size_t kStrangerAnswersPerLifetime =
    (kPunchReplyBurstBytes +
     static_cast<std::size_t>(kPunchTicketSeconds + 1) * kPunchReplyBytesPerSecond) /
    kSmallestObservedBytes;
static_assert(kStrangerAnswersPerLifetime <= kMaxPunchTickets);
static_assert(kStrangerAnswersPerLifetime <= kMaxPunchSources);
// The sources refused most are still answered from a budget that gathers.
static_assert((kMaxPunchStanding + 1) * kLargestObservedBytes <= kPunchReplyBurstBytes);
// A source's allowance of tickets spread over their lifetime: answers at
// this pace or slower do not count against it.
constexpr std::int64_t kPunchAnswerPaceMs =
    kPunchTicketSeconds * 1000 / static_cast<std::int64_t>(kMaxPunchTicketsPerSource);

std::string endpoint_text(std::string_view host, std::int32_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

// Tickets stand for an address another node may punch toward, so they come
// from the system random source, not from the thread's generator.
std::string new_ticket() {
  static constexpr char kDigits[] = "0123456789abcdef";
  const platform::crypto::Bytes bytes = platform::crypto::random_bytes(32);
  std::string out;
  for (const auto b : bytes) {
    out.push_back(kDigits[static_cast<unsigned>(b) >> 4]);
    out.push_back(kDigits[static_cast<unsigned>(b) & 0x0F]);
  }
  return out;
}

// An order of (expiry, key) made anew from what is live, soonest first.
void assign_in_expiry_order(std::deque<std::pair<std::int64_t, std::string>>& order,
                            std::vector<std::pair<std::int64_t, std::string>> live) {
  std::sort(live.begin(), live.end());
  order.assign(std::make_move_iterator(live.begin()), std::make_move_iterator(live.end()));
}

bool is_ipv4_text(std::string_view host) {
  return is_ip_literal(host) && host.find(':') == std::string_view::npos;
}

}  // namespace

PunchTransport::PunchTransport(PunchTransportOptions options) : options_(std::move(options)) {}

PunchTransport::~PunchTransport() { stop(); }

std::int64_t PunchTransport::now() const {
  return options_.unix_now ? options_.unix_now() : system_unix_seconds();
}

std::int64_t PunchTransport::now_ms() const {
  if (options_.steady_ms) return options_.steady_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PunchTransport::log(std::string_view kind, std::string_view text) const {
  if (options_.event_sink) options_.event_sink(kind, text);
}

bool PunchTransport::start(std::uint16_t port) {
  if (running_) return true;
  if (stopped_ || receiver_.joinable() || loop_.joinable()) return false;
  platform::net::UdpOptions options;
  options.receive_buffer_bytes = kPunchReceiveBufferBytes;
  std::optional<platform::net::UdpSocket> socket =
      platform::net::UdpSocket::bind(platform::net::kAnyAddress, port, options);
  if (!socket) return false;
  socket_ = std::move(*socket);
  running_ = true;
  receiver_ = std::thread([this] { run_receiver(); });
  loop_ = std::thread([this] { run_loop(); });
  log("PUNCH_UDP_LISTEN", "port=" + std::to_string(port));
  return true;
}

void PunchTransport::stop() {
  if (!running_.exchange(false)) return;
  stopped_ = true;
  socket_.close();
  {
    std::lock_guard<std::mutex> lock(loop_mutex_);
    loop_wake_.notify_all();
  }
  {
    platform::MutexLock lock(mutex_);
    for (auto& [nonce, wait] : waits_) wait->condition.notify_all();
  }
  if (receiver_.joinable()) receiver_.join();
  if (loop_.joinable()) loop_.join();
  platform::MutexLock lock(mutex_);
  tickets_.clear();
  ticket_order_.clear();
  stranger_tickets_.clear();
  linked_tickets_.clear();
  loads_.clear();
  charge_order_.clear();
  charge_count_ = 0;
  refused_.clear();
  refused_order_.clear();
  waits_.clear();
  routes_by_id_.clear();
  routes_by_peer_.clear();
}

std::uint16_t PunchTransport::port() const { return socket_.is_open() ? socket_.local_port() : 0; }

void PunchTransport::set_punch_timing(std::uint64_t attempt, std::uint64_t keepalive) {
  attempt_seconds_ = static_cast<std::int64_t>(std::clamp<std::uint64_t>(attempt, 5, 120));
  keepalive_seconds_ = static_cast<std::int64_t>(std::clamp<std::uint64_t>(keepalive, 5, 60));
}

bool PunchTransport::send_punch_datagram(std::string_view host, std::int32_t port,
                                         const PunchFields& fields, std::string_view payload) {
  if (!running_) return false;
  if (has_deadline_passed()) {
    set_send_skipped(true);
    return false;
  }
  std::unique_lock<std::mutex> lock(send_lock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    set_send_skipped(true);
    return false;
  }
  const std::int64_t timeout = deadline_clamped_timeout(kSendTimeoutMs);
  if (timeout <= 0) {
    set_send_skipped(true);
    return false;
  }
  const std::string text = format_punch_datagram(fields, payload);
  if (!is_ipv4_text(host) || port < 1 || port > 65535) return false;
  return socket_.send_to(host, static_cast<std::uint16_t>(port), text,
                         std::chrono::milliseconds(timeout));
}

// ---------------------------------------------------------------------------
// Threads

void PunchTransport::run_receiver() {
  // What waits is read in one call, and each datagram handled in the order
  // it came: a flood costs the node a system call per batch, not two per
  // datagram.
  std::vector<platform::net::Datagram> batch(kReceiveBatch);
  while (running_) {
    platform::net::IoStatus status;
    const std::size_t count = socket_.recv_many(batch, status, 1000ms, 65536);
    for (std::size_t i = 0; i < count && running_; ++i) {
      if (batch[i].data.empty()) continue;
      try {
        handle_datagram(batch[i]);
      } catch (const std::exception&) {
        // One bad datagram must not end the receiver.
      }
    }
  }
}

void PunchTransport::handle_datagram(const platform::net::Datagram& datagram) {
  // Read in place, its room kept for the next datagram: a flood's
  // datagram costs no copy of its fields.
  thread_local PunchDatagramView d;
  if (!read_punch_datagram_view(datagram.data, d)) return;
  const std::string_view kind = d.field("kind");
  const std::int32_t port = datagram.port;
  if (kind == "DISCOVER") {
    handle_discover(d, datagram.host, port);
  } else if (kind == "OBSERVED") {
    handle_observed(d, datagram.host, port);
  } else if (kind == "PROBE" || kind == "PROBE_ACK" || kind == "KEEPALIVE") {
    handle_probe(kind, d, datagram.host, port);
  } else if (kind == "DATA") {
    handle_data(d, datagram.host, port);
  }
}

void PunchTransport::run_loop() {
  while (running_) {
    {
      std::unique_lock<std::mutex> lock(loop_mutex_);
      loop_wake_.wait_for(lock, 100ms, [this] { return !running_; });
    }
    if (!running_) break;
    tick();
  }
}

void PunchTransport::tick() {
  const std::int64_t ms = now_ms();
  const std::int64_t s = now();
  const std::int64_t attempt_ms = attempt_seconds_ * 1000;
  const std::int64_t keepalive = keepalive_seconds_;
  const std::int64_t silence = std::max<std::int64_t>(3 * keepalive, 15);
  std::vector<Outgoing> queued;
  std::vector<std::pair<std::string, std::string>> events;
  {
    platform::MutexLock lock(mutex_);
    std::vector<std::shared_ptr<Route>> removed;
    for (auto& [peer, route] : routes_by_peer_) {
      Route& r = *route;
      // A probing route ends after its attempt window, an established one
      // after its silence; otherwise one PROBE or KEEPALIVE may be due.
      const char* end_event = nullptr;
      const char* send_kind = nullptr;
      if (!r.established) {
        if (ms > r.started_ms + attempt_ms) {
          end_event = "PUNCH_FAILED";
        } else if (ms >= r.last_probe_ms + kProbeIntervalMs) {
          r.last_probe_ms = ms;
          send_kind = "PROBE";
        }
      } else if (s > r.last_rx + silence) {
        end_event = "PUNCH_EXPIRED";
      } else if (s >= r.last_tx + keepalive) {
        r.last_tx = s;
        send_kind = "KEEPALIVE";
      }
      if (end_event != nullptr) {
        removed.push_back(route);
        events.emplace_back(end_event, "id=" + r.punch_id + " peer=" + r.peer);
      } else if (send_kind != nullptr) {
        queued.push_back(Outgoing{r.host, r.port,
                                  {{"kind", send_kind},
                                   {"punch_id", r.punch_id},
                                   {"from", options_.own_id},
                                   {"to", r.peer}}});
      }
    }
    for (const auto& route : removed) remove_route_locked(route);
    expire_tickets_locked(s);
  }
  for (const auto& [kind, text] : events) log(kind, text);
  for (const Outgoing& o : queued) (void)send_punch_datagram(o.host, o.port, o.fields);
}

void PunchTransport::remove_route_locked(const std::shared_ptr<Route>& route) {
  auto by_id = routes_by_id_.find(route->punch_id);
  if (by_id != routes_by_id_.end() && by_id->second == route) routes_by_id_.erase(by_id);
  auto by_peer = routes_by_peer_.find(route->peer);
  if (by_peer != routes_by_peer_.end() && by_peer->second == route) routes_by_peer_.erase(by_peer);
}

// ---------------------------------------------------------------------------
// Rendezvous

std::optional<PunchEndpoint> PunchTransport::discover_public_endpoint(const Peer& rendezvous) {
  if (!running_ || !is_valid_peer_endpoint(rendezvous)) return std::nullopt;
  const std::string nonce = make_random_hex(16);
  auto wait = std::make_shared<DiscoveryWait>();
  wait->rendezvous_host = rendezvous.host;
  wait->rendezvous_port = rendezvous.port;
  {
    platform::MutexLock lock(mutex_);
    waits_[nonce] = wait;
  }
  // Sent once: a busy sender only delays it.
  (void)send_waiting_out_a_busy_writer(
      [&] {
        return send_punch_datagram(
            rendezvous.host, rendezvous.port,
            {{"kind", "DISCOVER"}, {"node_id", options_.own_id}, {"nonce", nonce}});
      },
      {}, kGreetingBusyWriterRetries);
  std::optional<PunchEndpoint> result;
  {
    platform::MutexLock lock(mutex_);
    wait->condition.wait_for(lock.native(), options_.discovery_wait,
                             [&] { return wait->done || !running_; });
    waits_.erase(nonce);
    if (wait->done) result = wait->observed;
  }
  return result;
}

void PunchTransport::expire_tickets_locked(std::int64_t now_s) {
  while (!ticket_order_.empty() && ticket_order_.front().first < now_s) {
    // A ticket redeemed meanwhile is gone already; one issued anew under
    // the same text (never in practice) expires later.
    if (auto it = tickets_.find(ticket_order_.front().second);
        it != tickets_.end() && it->second.expires_at < now_s) {
      forget_ticket_locked(it);
    }
    ticket_order_.pop_front();
  }
  while (!charge_order_.empty() && charge_order_.front().first < now_s) {
    // A refunded charge left its place here behind.
    if (auto it = loads_.find(charge_order_.front().second); it != loads_.end()) {
      std::vector<Charge>& charges = it->second.charges;
      const auto live = std::find_if(charges.begin(), charges.end(),
                                     [&](const Charge& c) { return c.expires_at >= now_s; });
      for (auto c = charges.begin(); c != live; ++c) it->second.bytes -= c->bytes;
      charge_count_ -= static_cast<std::size_t>(live - charges.begin());
      charges.erase(charges.begin(), live);
      if (charges.empty()) loads_.erase(it);
    }
    charge_order_.pop_front();
  }
  if (charge_order_.size() > 2 * std::max(charge_count_, kMaxPunchTickets)) {
    // Refunded charges leave their places behind: a linked peer that asks
    // and redeems over and over must not grow the order past the charges.
    std::vector<std::pair<std::int64_t, std::string>> live;
    live.reserve(charge_count_);
    for (const auto& [source, load] : loads_) {
      for (const Charge& c : load.charges) live.emplace_back(c.expires_at, source);
    }
    assign_in_expiry_order(charge_order_, std::move(live));
  }
  if (tickets_.empty()) {
    std::deque<std::pair<std::int64_t, std::string>>().swap(ticket_order_);
  } else if (ticket_order_.size() > 2 * kMaxPunchTickets) {
    // Tickets that gave way leave their place in the order behind: a flood
    // must not grow it past the table.
    std::vector<std::pair<std::int64_t, std::string>> live;
    live.reserve(tickets_.size());
    for (const auto& [ticket, t] : tickets_) live.emplace_back(t.expires_at, ticket);
    assign_in_expiry_order(ticket_order_, std::move(live));
  }
  while (!refused_order_.empty() && refused_order_.front().first < now_s) {
    // A mark moved on since keeps its source.
    if (auto it = refused_.find(refused_order_.front().second);
        it != refused_.end() && it->second.until < now_s) {
      refused_.erase(it);
    }
    refused_order_.pop_front();
  }
  if (refused_order_.size() > 2 * kMaxPunchRefusedSources) {
    // A source refused on and on moves its mark each second: the order
    // must not grow past the marks.
    std::vector<std::pair<std::int64_t, std::string>> live;
    live.reserve(refused_.size());
    for (const auto& [source, r] : refused_) live.emplace_back(r.until, source);
    assign_in_expiry_order(refused_order_, std::move(live));
  }
  if (loads_.empty()) std::deque<std::pair<std::int64_t, std::string>>().swap(charge_order_);
  if (refused_.empty()) std::deque<std::pair<std::int64_t, std::string>>().swap(refused_order_);
}

void PunchTransport::forget_ticket_locked(std::map<std::string, Ticket, std::less<>>::iterator it) {
  if (it->second.linked) {
    (void)linked_tickets_.remove(it->first);
  } else {
    (void)stranger_tickets_.remove(it->first);
  }
  tickets_.erase(it);
}

bool PunchTransport::may_answer_locked(std::string_view source, bool linked, std::size_t bytes,
                                       std::int64_t ms, std::int64_t now_s) {
  auto refused = refused_.end();
  const auto load = loads_.find(source);
  if (!linked) {
    if (budget_ms_ && ms > *budget_ms_) {
      budget_ = std::min<std::int64_t>(
          budget_ + (ms - *budget_ms_) * std::int64_t{kPunchReplyBytesPerSecond},
          std::int64_t{kPunchReplyBurstBytes} * 1000);
    }
    if (!budget_ms_ || ms > *budget_ms_) budget_ms_ = ms;
    // What the source was answered at its pace does not count against it:
    // only how often it asked beyond what could be paid, and the answers
    // it had faster than its allowance lasts. Looked at first, since a
    // flood's source is mostly refused here.
    refused = refused_.find(source);
    const std::size_t ahead =
        load == loads_.end() || load->second.paced_ms <= ms
            ? 0
            : static_cast<std::size_t>((load->second.paced_ms - ms + kPunchAnswerPaceMs - 1) /
                                       kPunchAnswerPaceMs);
    const std::size_t standing = std::min(
        (refused == refused_.end() ? 0 : refused->second.count) + ahead, kMaxPunchStanding);
    if (budget_ < static_cast<std::int64_t>(bytes + standing * kLargestObservedBytes) * 1000) {
      note_refusal_locked(refused, source, now_s);
      return false;
    }
  }
  const std::size_t held_bytes = load == loads_.end() ? 0 : load->second.bytes;
  if (held_bytes + bytes > kPunchReplyAllowanceBytes ||
      (linked ? linked_tickets_ : stranger_tickets_).held_by(source) >= kMaxPunchTicketsPerSource ||
      (load == loads_.end() && loads_.size() >= kMaxPunchSources)) {
    if (!linked) note_refusal_locked(refused, source, now_s);
    return false;
  }
  return true;
}

void PunchTransport::note_refusal_locked(RefusedMap::iterator it, std::string_view source,
                                         std::int64_t now_s) {
  const std::int64_t until = now_s + kPunchTicketSeconds;
  if (it == refused_.end()) {
    // Full: the mark that ends first is forgotten; places its source left
    // behind when its mark moved on are passed over.
    while (refused_.size() >= kMaxPunchRefusedSources && !refused_order_.empty()) {
      const auto& [oldest_until, oldest] = refused_order_.front();
      if (auto o = refused_.find(oldest); o != refused_.end() && o->second.until == oldest_until) {
        refused_.erase(o);
      }
      refused_order_.pop_front();
    }
    it = refused_.emplace(std::string(source), Refusals{}).first;
  }
  Refusals& r = it->second;
  r.count = std::min(r.count + 1, kMaxPunchStanding);
  if (r.until != until) {
    r.until = until;
    refused_order_.emplace_back(until, it->first);
  }
}

void PunchTransport::charge_locked(std::string_view source, bool linked, std::size_t bytes,
                                   const std::string& ticket, std::int64_t expires_at,
                                   std::int64_t ms) {
  auto load = loads_.find(source);
  if (load == loads_.end()) load = loads_.emplace(std::string(source), SourceLoad{}).first;
  load->second.charges.push_back(Charge{expires_at, bytes, ticket});
  load->second.bytes += bytes;
  load->second.paced_ms = std::max(load->second.paced_ms, ms) + kPunchAnswerPaceMs;
  ++charge_count_;
  charge_order_.emplace_back(expires_at, std::string(source));
  if (!linked) budget_ -= static_cast<std::int64_t>(bytes) * 1000;
}

void PunchTransport::refund_locked(const Ticket& t, std::string_view ticket) {
  const auto load = loads_.find(t.source);
  if (load == loads_.end()) return;
  std::vector<Charge>& charges = load->second.charges;
  const auto charge = std::find_if(charges.begin(), charges.end(),
                                   [&](const Charge& c) { return c.ticket == ticket; });
  if (charge == charges.end()) return;
  load->second.bytes -= charge->bytes;
  load->second.paced_ms -= kPunchAnswerPaceMs;
  --charge_count_;
  charges.erase(charge);
  if (charges.empty()) loads_.erase(load);
}

bool PunchTransport::make_ticket_room_locked(bool newcomer_linked) {
  std::optional<std::string> victim = stranger_tickets_.next_to_give_way();
  if (!victim && newcomer_linked) victim = linked_tickets_.next_to_give_way();
  if (!victim) return false;
  auto it = tickets_.find(*victim);
  assert(it != tickets_.end());  // every charged ticket is held
  forget_ticket_locked(it);
  return true;
}

void PunchTransport::handle_discover(const PunchDatagramView& d, const std::string& host,
                                     std::int32_t port) {
  // A flood is mostly refused: nothing is copied or built before the
  // answer is known to go.
  const std::string_view node_id = d.field("node_id");
  const std::string_view nonce = d.field("nonce");
  if (node_id.size() != 32 || !is_record_id(nonce)) return;
  // Asked before the lock: the links are another part's.
  const bool linked =
      options_.is_linked_source && is_node_id(node_id) && options_.is_linked_source(node_id, host);
  const std::string linked_source = linked ? host + " " + std::string(node_id) : std::string();
  const std::string_view source = linked ? std::string_view(linked_source) : host;
  const std::string port_text = std::to_string(port);
  const std::size_t answer_bytes = observed_bytes(nonce.size(), host.size(), port_text.size());
  std::string ticket;
  {
    const std::int64_t s = now();
    const std::int64_t ms = now_ms();
    platform::MutexLock lock(mutex_);
    expire_tickets_locked(s);
    if (!may_answer_locked(source, linked, answer_bytes, ms, s)) return;
    if (tickets_.size() >= kMaxPunchTickets && !make_ticket_room_locked(linked)) return;
    ticket = new_ticket();
    tickets_[ticket] = Ticket{.node_id = std::string(node_id),
                              .host = host,
                              .port = port,
                              .expires_at = s + kPunchTicketSeconds,
                              .source = std::string(source),
                              .linked = linked};
    ticket_order_.emplace_back(s + kPunchTicketSeconds, ticket);
    (linked ? linked_tickets_ : stranger_tickets_).add(source, ticket);
    charge_locked(source, linked, answer_bytes, ticket, s + kPunchTicketSeconds, ms);
  }
  const PunchFields answer{{"kind", "OBSERVED"},
                           {"nonce", std::string(nonce)},
                           {"ticket", ticket},
                           {"ip", host},
                           {"port", port_text}};
  assert(format_punch_datagram(answer, {}).size() == answer_bytes);
  // The answer goes only to the DISCOVER's own source, once; a busy sender
  // only delays it.
  (void)send_waiting_out_a_busy_writer([&] { return send_punch_datagram(host, port, answer); },
                                       {});
}

void PunchTransport::handle_observed(const PunchDatagramView& d, const std::string& host,
                                     std::int32_t port) {
  const std::optional<std::int32_t> observed_port = parse_int_field(std::string(d.field("port")));
  if (!observed_port || *observed_port < 1 || *observed_port > 65535) return;
  std::shared_ptr<DiscoveryWait> wait;
  {
    platform::MutexLock lock(mutex_);
    auto it = waits_.find(d.field("nonce"));
    if (it == waits_.end() || it->second->rendezvous_host != host ||
        it->second->rendezvous_port != port) {
      return;
    }
    wait = it->second;
    wait->observed =
        PunchEndpoint{std::string(d.field("ip")), *observed_port, std::string(d.field("ticket"))};
    wait->done = true;
  }
  wait->condition.notify_all();
}

std::size_t PunchTransport::ticket_count() {
  const std::int64_t s = now();
  platform::MutexLock lock(mutex_);
  expire_tickets_locked(s);
  return tickets_.size();
}

bool PunchTransport::redeem_punch_ticket(std::string_view ticket, std::string_view node_id,
                                         std::string_view host, std::int32_t port) {
  platform::MutexLock lock(mutex_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return false;
  const Ticket t = it->second;
  forget_ticket_locked(it);
  const bool valid =
      now() <= t.expires_at && t.node_id == node_id && t.host == host && t.port == port;
  // Only who received the answer knows its ticket: the address was the
  // sender's own, and what the answer cost is given back.
  if (valid) refund_locked(t, ticket);
  return valid;
}

// ---------------------------------------------------------------------------
// Routes

void PunchTransport::begin_probing(std::string_view punch_id, std::string_view peer,
                                   std::string_view host, std::int32_t port) {
  auto route = std::make_shared<Route>();
  route->punch_id = std::string(punch_id);
  route->peer = std::string(peer);
  route->host = std::string(host);
  route->port = port;
  route->started_ms = now_ms();
  route->last_rx = now();
  {
    platform::MutexLock lock(mutex_);
    auto old = routes_by_peer_.find(peer);
    if (old != routes_by_peer_.end()) {
      auto by_id = routes_by_id_.find(old->second->punch_id);
      if (by_id != routes_by_id_.end() && by_id->second == old->second) routes_by_id_.erase(by_id);
    }
    routes_by_id_[route->punch_id] = route;
    routes_by_peer_[route->peer] = route;
  }
  log("PUNCH_PROBING",
      "id=" + route->punch_id + " peer=" + route->peer + " endpoint=" + endpoint_text(host, port));
}

PunchTransport::Route* PunchTransport::heard_from_locked(const PunchDatagramView& d,
                                                         const std::string& host, std::int32_t port,
                                                         bool established_only) {
  auto it = routes_by_id_.find(d.field("punch_id"));
  if (it == routes_by_id_.end() || (established_only && !it->second->established) ||
      d.field("to") != options_.own_id || d.field("from") != it->second->peer) {
    return nullptr;
  }
  Route& r = *it->second;
  r.host = host;
  r.port = port;
  r.last_rx = now();
  return &r;
}

void PunchTransport::handle_probe(std::string_view kind, const PunchDatagramView& d,
                                  const std::string& host, std::int32_t port) {
  std::string punch_id;
  std::string peer;
  bool now_direct = false;
  {
    platform::MutexLock lock(mutex_);
    Route* route = heard_from_locked(d, host, port, /*established_only=*/false);
    if (route == nullptr) return;
    Route& r = *route;
    if (kind != "KEEPALIVE" && !r.established) {
      r.established = true;
      now_direct = true;
    }
    punch_id = r.punch_id;
    peer = r.peer;
  }
  if (now_direct) {
    log("PUNCH_DIRECT",
        "id=" + punch_id + " peer=" + peer + " endpoint=" + endpoint_text(host, port));
    if (options_.on_direct_route) options_.on_direct_route(peer);
  }
  if (kind == "PROBE") {
    (void)send_punch_datagram(
        host, port,
        {{"kind", "PROBE_ACK"}, {"punch_id", punch_id}, {"from", options_.own_id}, {"to", peer}});
  }
}

void PunchTransport::handle_data(const PunchDatagramView& d, const std::string& host,
                                 std::int32_t port) {
  std::string peer;
  {
    platform::MutexLock lock(mutex_);
    Route* route = heard_from_locked(d, host, port, /*established_only=*/true);
    if (route == nullptr) return;
    peer = route->peer;
  }
  OpenedEnvelope opened;
  try {
    const Packet packet = parse_packet(d.payload);
    opened = options_.crypto.open ? options_.crypto.open(packet) : OpenedEnvelope{packet, false};
  } catch (const std::exception&) {
    log("PUNCH_DATAGRAM_REJECT", "invalid encrypted payload");
    return;
  }
  if (opened.strong_failed || !options_.packet_handler) return;
  Packet& p = opened.packet;
  if (p.from != peer || p.to != options_.own_id) return;
  p.remote_host = host;
  p.remote_port = port;
  p.listen_port = port;
  options_.packet_handler(p);
}

bool PunchTransport::has_direct_punch_route(std::string_view peer) {
  platform::MutexLock lock(mutex_);
  auto it = routes_by_peer_.find(peer);
  return it != routes_by_peer_.end() && it->second->established &&
         now() - it->second->last_rx <= kPunchDirectSeconds;
}

bool PunchTransport::send_via_punch(std::string_view peer, const Packet& packet, bool weak) {
  std::shared_ptr<Route> route;
  Route copy;
  {
    platform::MutexLock lock(mutex_);
    auto it = routes_by_peer_.find(peer);
    if (it == routes_by_peer_.end() || !it->second->established) return false;
    route = it->second;
    copy = *route;
  }
  std::optional<Packet> sealed =
      options_.crypto.seal ? options_.crypto.seal(packet, weak) : std::optional<Packet>(packet);
  if (!sealed) return false;
  const std::string text = serialize_packet(*sealed);
  if (text.size() > kMaxPunchDataBytes) return false;
  if (!send_punch_datagram(
          copy.host, copy.port,
          {{"kind", "DATA"}, {"punch_id", copy.punch_id}, {"from", options_.own_id}, {"to", copy.peer}},
          text)) {
    return false;
  }
  platform::MutexLock lock(mutex_);
  route->last_tx = now();
  return true;
}

}  // namespace node
