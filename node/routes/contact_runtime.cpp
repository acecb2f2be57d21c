// The contact runtime's two queues and the node's contact probe.
//
// A greeting is queued (keyed, with the address that asked for it), taken
// by the first idle runtime thread once due, and run with the mutex
// released; the runtime remembers for a minute whose greetings ran, so a
// source that keeps asking waits behind one that asks for the first time.
//
// A contact entry moves: scheduled (attempts 0, due now) -> in flight (one
// worker probes it, the mutex released) -> removed (probe answered true)
// or due again 250 ms later (false). An entry that is not in flight and
// whose expiry has passed is dropped by the next worker round. A worker
// changes an entry after its probe only when the entry's sequence number is
// still the one it probed, so an entry dropped and scheduled anew meanwhile
// is left alone.

#include "node/routes/contact_runtime.h"

#include <cassert>
#include <exception>
#include <system_error>
#include <utility>

#include "node/core/packet_sender.h"

namespace node {

ContactRuntime::ContactRuntime(SendPacket send_packet, ProbeContact probe_contact,
                               SteadyClock clock, CountedSource counted_source)
    : send_packet_(std::move(send_packet)),
      probe_contact_(std::move(probe_contact)),
      clock_(std::move(clock)),
      counted_source_(std::move(counted_source)) {}

ContactRuntime::~ContactRuntime() {
  try {
    stop();
  } catch (const std::exception&) {
    // Destroyed from one of its own threads: nothing can be joined here.
  }
}

SteadyTime ContactRuntime::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<std::string> ContactRuntime::counted_source_of(std::string_view peer_id) const {
  return counted_source_ ? counted_source_(peer_id) : std::nullopt;
}

ContactRuntime::SendQueue::iterator ContactRuntime::erase_queued_locked(SendQueue::iterator it) {
  (void)stranger_packets_.remove(it->first);
  return send_queue_.erase(it);
}

ContactRuntime::Contacts::iterator ContactRuntime::erase_contact_locked(Contacts::iterator it) {
  (void)stranger_contacts_.remove(it->first);
  return contacts_.erase(it);
}

void ContactRuntime::start() {
  if (running_.exchange(true)) return;
  platform::MutexLock lock(threads_mutex_);
  threads_.emplace_back([this] { run_sender(); });
  for (int i = 0; i < kContactWorkers; ++i) threads_.emplace_back([this, i] { run_worker(i); });
}

void ContactRuntime::stop() {
  stopped_ = true;
  end_threads();
  // What a greeting holds (the node it greets for) goes with the threads.
  platform::MutexLock lock(mutex_);
  greetings_.clear();
  queued_greetings_.clear();
}

void ContactRuntime::end_threads() {
  running_ = false;
  {
    platform::MutexLock lock(mutex_);
    wake_.notify_all();
  }
  std::vector<std::thread> threads;
  {
    platform::MutexLock lock(threads_mutex_);
    for (const std::thread& t : threads_) {
      if (t.get_id() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "contact runtime stopped from its own thread");
      }
    }
    threads.swap(threads_);
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::string ContactRuntime::send_queue_key(const Packet& packet) {
  std::string id;
  if (packet.type == "ACK") {
    id = packet.payload;
  } else if (packet.type == "SERVICE_POLL") {
    id = packet.payload.substr(0, packet.payload.find('\n'));
  } else {
    id = packet.id;
  }
  return packet.to + "\n" + packet.type + "\n" + id;
}

void ContactRuntime::queue_contact_packet(const Packet& packet, bool weak) {
  const SteadyTime time = now();
  const auto lifetime =
      packet.type == "SERVICE_POLL" ? kServicePollQueueDeadline : kContactQueueDeadline;
  const std::optional<std::string> stranger = counted_source_of(packet.to);
  platform::MutexLock lock(mutex_);
  const auto [it, added] = send_queue_.emplace(send_queue_key(packet),
                                               QueuedPacket{packet, weak, time, time + lifetime});
  if (added && stranger) {
    stranger_packets_.add(*stranger, it->first);
    if (stranger_packets_.size() > kMaxStrangerQueuedPackets) {
      const std::optional<std::string> gives_way = stranger_packets_.next_to_give_way();
      if (auto old = send_queue_.find(gives_way.value_or("")); old != send_queue_.end()) {
        erase_queued_locked(old);
      }
    }
  }
  wake_.notify_all();
}

void ContactRuntime::schedule_contact_probe(std::string_view peer_id, bool urgent) {
  const SteadyTime time = now();
  const std::optional<std::string> stranger = counted_source_of(peer_id);
  platform::MutexLock lock(mutex_);
  auto it = contacts_.find(peer_id);
  if (it == contacts_.end()) {
    ContactEntry entry;
    entry.next_try = time;
    entry.expires = time + kContactExpiry;
    entry.urgent = urgent;
    entry.sequence = ++sequence_;
    it = contacts_.emplace(std::string(peer_id), entry).first;
    if (stranger) {
      stranger_contacts_.add(*stranger, it->first);
      if (stranger_contacts_.size() > kMaxStrangerContacts) {
        const std::optional<std::string> gives_way = stranger_contacts_.next_to_give_way();
        if (auto old = contacts_.find(gives_way.value_or("")); old != contacts_.end()) {
          erase_contact_locked(old);
        }
      }
    }
  } else if (urgent) {
    it->second.urgent = true;
    it->second.expires = time + kContactExpiry;
  }
  wake_.notify_all();
}

void ContactRuntime::expedite_peer(std::string_view peer_id) {
  const SteadyTime time = now();
  platform::MutexLock lock(mutex_);
  for (auto& [key, queued] : send_queue_) {
    if (queued.packet.to == peer_id && queued.next_try > time) queued.next_try = time;
  }
  if (auto it = contacts_.find(peer_id); it != contacts_.end() && it->second.next_try > time) {
    it->second.next_try = time;
  }
  wake_.notify_all();
}

bool ContactRuntime::release_peer(std::string_view peer_id) {
  const SteadyTime time = now();
  platform::MutexLock lock(mutex_);
  for (auto& [key, queued] : send_queue_) {
    if (queued.packet.to == peer_id) queued.next_try = time;
  }
  bool dropped = false;
  if (auto it = contacts_.find(peer_id); it != contacts_.end()) {
    erase_contact_locked(it);
    dropped = true;
  }
  wake_.notify_all();
  return dropped;
}

bool ContactRuntime::sender_tick(SteadyTime time) {
  std::string key;
  QueuedPacket due;
  {
    platform::MutexLock lock(mutex_);
    auto it = send_queue_.begin();
    while (it != send_queue_.end()) {
      if (it->second.deadline < time) {
        it = erase_queued_locked(it);
        continue;
      }
      if (it->second.next_try <= time) break;
      ++it;
    }
    if (it == send_queue_.end()) return false;
    it->second.next_try = time + kContactRetryInterval;
    key = it->first;
    due = it->second;
  }
  bool sent = false;
  try {
    sent = send_packet_ && send_packet_(due.packet, due.weak);
  } catch (const std::exception&) {
    sent = false;
  }
  if (sent) {
    platform::MutexLock lock(mutex_);
    if (auto it = send_queue_.find(key); it != send_queue_.end()) erase_queued_locked(it);
  }
  return true;
}

bool ContactRuntime::worker_tick(int index, SteadyTime time) {
  const bool wants_urgent = index < 2;
  std::string peer;
  std::uint32_t attempt = 0;
  std::uint64_t sequence = 0;
  {
    platform::MutexLock lock(mutex_);
    for (auto it = contacts_.begin(); it != contacts_.end();) {
      if (!it->second.in_flight && it->second.expires < time) {
        it = erase_contact_locked(it);
      } else {
        ++it;
      }
    }
    if (contacts_.empty()) return false;
    // The first fitting entry after the one this worker probed last,
    // wrapping around.
    auto start = contacts_.upper_bound(last_probed_[index]);
    auto it = start;
    bool found = false;
    for (std::size_t n = 0; n < contacts_.size(); ++n) {
      if (it == contacts_.end()) it = contacts_.begin();
      const ContactEntry& e = it->second;
      if (!e.in_flight && e.next_try <= time && e.urgent == wants_urgent) {
        found = true;
        break;
      }
      ++it;
    }
    if (!found) return false;
    ContactEntry& entry = it->second;
    attempt = entry.attempts++;
    entry.in_flight = true;
    sequence = entry.sequence;
    peer = it->first;
  }
  bool done = false;
  try {
    done = probe_contact_ && probe_contact_(peer, attempt);
  } catch (const std::exception&) {
    done = false;
  }
  const SteadyTime after = now();
  platform::MutexLock lock(mutex_);
  last_probed_[index] = peer;
  auto it = contacts_.find(peer);
  if (it != contacts_.end() && it->second.sequence == sequence) {
    if (done) {
      erase_contact_locked(it);
    } else {
      it->second.in_flight = false;
      it->second.next_try = after + kContactProbeGap;
    }
  }
  return true;
}

void ContactRuntime::queue_greeting(std::string key, std::string source,
                                    std::function<void()> greet) {
  queue_greeting(std::move(key), std::move(source), std::move(greet), now());
}

void ContactRuntime::queue_greeting(std::string key, std::string source,
                                    std::function<void()> greet, SteadyTime due) {
  if (stopped_ || !greet) return;
  platform::MutexLock lock(mutex_);
  if (greetings_.count(key) != 0) return;
  queued_greetings_.add(source, key);
  greetings_.emplace(std::move(key),
                     QueuedGreeting{std::move(source), std::move(greet), due, ++sequence_});
  // Full: the source with the most waiting (the newcomer's counted) loses
  // its oldest greeting.
  while (greetings_.size() > kMaxQueuedGreetings) {
    const std::optional<std::string> gives_way = queued_greetings_.next_to_give_way();
    if (!gives_way) break;
    const auto it = greetings_.find(*gives_way);
    assert(it != greetings_.end());  // the shares hold the queue's keys
    drop_greeting_locked(it);
  }
  wake_.notify_all();
}

void ContactRuntime::drop_greeting_locked(std::map<std::string, QueuedGreeting>::iterator it) {
  (void)queued_greetings_.remove(it->first);
  greetings_.erase(it);
}

std::size_t ContactRuntime::greeting_weight_locked(const std::string& source) const {
  std::size_t weight = queued_greetings_.held_by(source);
  if (auto it = recent_by_source_.find(source); it != recent_by_source_.end()) weight += it->second;
  return weight;
}

bool ContactRuntime::greeting_tick(SteadyTime time) {
  std::function<void()> greet;
  bool heavy = false;
  {
    platform::MutexLock lock(mutex_);
    while (!greetings_run_.empty() && time - greetings_run_.front().first >= kGreetingMemory) {
      if (auto it = recent_by_source_.find(greetings_run_.front().second);
          it != recent_by_source_.end() && --it->second == 0) {
        recent_by_source_.erase(it);
      }
      greetings_run_.pop_front();
    }
    if (greetings_running_ >= kGreetingsAtOnce || greetings_.empty()) return false;
    // A source asking again (a flood of made-up ids from one address, each
    // greeting a connect nobody answers) may take all but one of the
    // places: a source asking for the first time never waits for those.
    auto best = greetings_.end();
    std::size_t best_weight = 0;
    for (auto it = greetings_.begin(); it != greetings_.end(); ++it) {
      if (it->second.due > time) continue;
      const std::size_t weight = greeting_weight_locked(it->second.source);
      if (best == greetings_.end() || weight < best_weight ||
          (weight == best_weight && it->second.sequence < best->second.sequence)) {
        best = it;
        best_weight = weight;
      }
    }
    if (best == greetings_.end()) return false;
    heavy = best_weight > 1;
    if (heavy && heavy_greetings_running_ >= kGreetingsAtOnce - 1) return false;
    if (heavy) ++heavy_greetings_running_;
    greet = std::move(best->second.greet);
    greetings_run_.emplace_back(time, best->second.source);
    ++recent_by_source_[best->second.source];
    drop_greeting_locked(best);
    ++greetings_running_;
  }
  try {
    greet();
  } catch (const std::exception&) {
    // The greeting reports its own failures.
  }
  platform::MutexLock lock(mutex_);
  --greetings_running_;
  if (heavy) --heavy_greetings_running_;
  wake_.notify_all();
  return true;
}

std::size_t ContactRuntime::queued_greeting_count() const {
  platform::MutexLock lock(mutex_);
  return greetings_.size();
}

std::size_t ContactRuntime::queued_packet_count() const {
  platform::MutexLock lock(mutex_);
  return send_queue_.size();
}

std::size_t ContactRuntime::contact_count() const {
  platform::MutexLock lock(mutex_);
  return contacts_.size();
}

void ContactRuntime::wait_idle() {
  platform::MutexLock lock(mutex_);
  if (!running_) return;
  wake_.wait_for(lock.native(), kContactIdleWait);
}

void ContactRuntime::run_sender() {
  while (running_) {
    if (sender_tick(now())) continue;
    // The sender takes a greeting only while no other runs, so that a
    // connect of a greeting seldom holds the queued ACKs.
    bool idle_greetings = false;
    {
      platform::MutexLock lock(mutex_);
      idle_greetings = greetings_running_ == 0;
    }
    if (!idle_greetings || !greeting_tick(now())) wait_idle();
  }
}

void ContactRuntime::run_worker(int index) {
  while (running_) {
    if (!worker_tick(index, now()) && !greeting_tick(now())) wait_idle();
  }
}

bool send_contact_probe(const ContactProbeContext& context, const std::string& peer_id,
                        std::uint32_t attempt) {
  const auto reached = [&] {
    return context.has_link_to_peer(peer_id) ||
           (context.has_relay_edge_to && context.has_relay_edge_to(peer_id));
  };
  const auto recover = [&] {
    if (context.start_route_recovery) context.start_route_recovery(peer_id);
  };
  if (!context.is_running() || reached()) return true;
  const std::vector<PeerEntry> endpoints = context.peer_endpoints_of(peer_id);
  if (endpoints.empty()) {
    recover();
    return false;
  }
  const std::size_t index = attempt % endpoints.size();
  const PeerEntry& endpoint = endpoints[index];
  const ControlContext& control = context.control;
  const std::string capabilities =
      control.node_capabilities_text ? control.node_capabilities_text() : std::string();
  // ttl 2 as every bootstrap request: the receiver drops a packet with none.
  Packet request = make_control_packet(control, PacketCategory::kControl, "BOOTSTRAP_REQUEST",
                                       peer_id, 2, capabilities);
  control.tables.add_contact_request(request.id, Peer{peer_id, endpoint.host, endpoint.port},
                                     control.now(), kContactRequestSeconds);
  ScopedDeadline deadline(kContactProbeScopeMillis);
  if (control.log_event) {
    control.log_event("CONTACT_PROBE", "peer=" + peer_id + " id=" + request.id + " endpoint=" +
                                           endpoint.host + ":" + std::to_string(endpoint.port));
  }
  if (control.send_packet_to_endpoint) {
    (void)control.send_packet_to_endpoint(endpoint.host, endpoint.port, control.local_id, request,
                                          /*weak=*/true);
  }
  if (index == endpoints.size() - 1) recover();
  return reached();
}

}  // namespace node
