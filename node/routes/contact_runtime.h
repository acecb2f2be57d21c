#pragma once
// The contact runtime: the node's background reaching-out, so that no
// packet handler waits on the network. The send queue holds small control
// packets (ACKs, bootstrap and poll replies, service polls) that one sender
// thread retries once a second until each goes out or its deadline passes
// (25 s for SERVICE_POLL, 120 s for the rest). The contact map holds peers
// the node failed to reach; three probe workers (0 and 1 for urgent
// entries, 2 for the others) probe each, one probe at a time, 250 ms after
// the last one ended, until it is reached or 30 s passed since it was
// scheduled (or last made urgent). What strangers hold in either is a
// small share of its own. The greeting queue holds the node's greetings (a
// HELLO, a BOOTSTRAP_REQUEST), which may wait for a connect: the same four
// threads run them when they have nothing of their own due, at most three
// at once and at most two for sources that asked before, so no listener or
// reader waits for one, strangers' greetings never add a thread and a
// newcomer's greeting never waits behind theirs.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "node/core/control_messages.h"
#include "node/core/packet.h"
#include "node/core/peer_directory.h"
#include "node/core/source_shares.h"
#include "platform/sync/mutex.h"

namespace node {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kServicePollQueueDeadline{25};
inline constexpr std::chrono::seconds kContactQueueDeadline{120};
inline constexpr std::chrono::seconds kContactRetryInterval{1};
inline constexpr std::chrono::seconds kContactExpiry{30};
inline constexpr std::chrono::milliseconds kContactProbeGap{250};
inline constexpr std::chrono::milliseconds kContactIdleWait{50};
inline constexpr int kContactWorkers = 3;
// What ids not in use (strangers and ids that only answered) may hold at
// once: queued packets and contact entries. A full share makes room from
// the source holding the most, its oldest entry first; a peer in use is
// never refused.
inline constexpr std::size_t kMaxStrangerQueuedPackets = 64;
inline constexpr std::size_t kMaxStrangerContacts = 16;
inline constexpr int kGreetingsAtOnce = 3;
inline constexpr std::size_t kMaxQueuedGreetings = 512;
// How long a greeting run counts against its source when the next one is
// chosen.
inline constexpr std::chrono::seconds kGreetingMemory{60};

// Members guarded by `mutex_`, which is never held while a callback runs
// (callbacks may queue packets or schedule probes themselves). Any thread;
// stop() from one of the runtime's own threads throws std::system_error
// (resource_deadlock_would_occur).
class ContactRuntime {
 public:
  // True when the packet went out.
  using SendPacket = std::function<bool(const Packet& packet, bool weak)>;
  // True when the peer is reached or nothing is left to do.
  using ProbeContact = std::function<bool(const std::string& peer_id, std::uint32_t attempt)>;
  using SteadyClock = std::function<SteadyTime()>;
  // The source address the entries of an id not in use are charged to;
  // nullopt for a peer in use. Called with no lock of the runtime held.
  using CountedSource = std::function<std::optional<std::string>(std::string_view peer_id)>;

  // `clock` empty: the steady clock; `counted_source` empty: every peer
  // counts as in use. Nothing runs until start().
  ContactRuntime(SendPacket send_packet, ProbeContact probe_contact, SteadyClock clock = {},
                 CountedSource counted_source = {});
  ~ContactRuntime();
  ContactRuntime(const ContactRuntime&) = delete;
  ContactRuntime& operator=(const ContactRuntime&) = delete;

  // Starts the sender and the three workers; nothing when running.
  void start();
  // Clears running, wakes and joins every thread (a probe in progress ends
  // first).
  void stop();
  // Joins the threads as stop() does but keeps the queues, which take
  // more and are run by the ticks below alone (a caller that drives the
  // runtime step by step).
  void end_threads();
  bool is_running() const { return running_; }

  // "<to>\n<type>\n<id>": the acknowledged id for ACK, the payload's first
  // line for SERVICE_POLL, the packet id otherwise.
  static std::string send_queue_key(const Packet& packet);
  // Queues a copy unless its key is queued already (the older one stays).
  void queue_contact_packet(const Packet& packet, bool weak);
  // Adds an entry for an unreached peer; urgent makes an existing entry
  // urgent and gives it another 30 s.
  void schedule_contact_probe(std::string_view peer_id, bool urgent);
  // Makes the peer's queued packets and its contact entry due at once.
  void expedite_peer(std::string_view peer_id);
  // A way to the peer opened: drops its contact entry (no more probing) and
  // makes its queued packets due at once. True when an entry was dropped.
  bool release_peer(std::string_view peer_id);

  // Queues `greet` under `key` (a second one with a queued key is dropped)
  // to run at `due` or later on one of the runtime's threads; `source` is
  // the address that asked for it. Of the greetings due, the one whose
  // source has the fewest queued and recently run goes first, the oldest
  // of those; when the queue is full, the source with the most queued
  // loses its oldest one. Nothing once the runtime was stopped.
  // `greet` must not throw past std::exception and must not stop the
  // runtime.
  void queue_greeting(std::string key, std::string source, std::function<void()> greet,
                      SteadyTime due);
  void queue_greeting(std::string key, std::string source, std::function<void()> greet);

  // One round of the sender at `now`: drops expired packets and tries the
  // first due one. True when one was tried.
  bool sender_tick(SteadyTime now);
  // One round of worker `index` at `now`: drops expired contacts and probes
  // the next due one of its kind. True when one was probed.
  bool worker_tick(int index, SteadyTime now);
  // Runs the greeting due first at `now` unless three already run (two
  // when its source asked before). True when one ran.
  bool greeting_tick(SteadyTime now);

  std::size_t queued_packet_count() const;
  std::size_t contact_count() const;
  std::size_t queued_greeting_count() const;

 private:
  struct QueuedPacket {
    Packet packet;
    bool weak = false;
    SteadyTime next_try{};
    SteadyTime deadline{};
  };
  struct QueuedGreeting {
    std::string source;
    std::function<void()> greet;
    SteadyTime due{};
    std::uint64_t sequence = 0;  // queueing order
  };
  struct ContactEntry {
    std::uint32_t attempts = 0;
    bool in_flight = false;
    SteadyTime next_try{};
    SteadyTime expires{};
    bool urgent = false;
    std::uint64_t sequence = 0;
  };

  using SendQueue = std::map<std::string, QueuedPacket>;
  using Contacts = std::map<std::string, ContactEntry, std::less<>>;

  SteadyTime now() const;
  std::optional<std::string> counted_source_of(std::string_view peer_id) const;
  SendQueue::iterator erase_queued_locked(SendQueue::iterator it) REQUIRES(mutex_);
  Contacts::iterator erase_contact_locked(Contacts::iterator it) REQUIRES(mutex_);
  void run_sender();
  void run_worker(int index);
  void wait_idle();
  // Queued plus recently run greetings of `source`.
  std::size_t greeting_weight_locked(const std::string& source) const REQUIRES(mutex_);
  void drop_greeting_locked(std::map<std::string, QueuedGreeting>::iterator it) REQUIRES(mutex_);

  const SendPacket send_packet_;
  const ProbeContact probe_contact_;
  const SteadyClock clock_;
  const CountedSource counted_source_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};  // greetings queued later are dropped

  mutable platform::Mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t sequence_ GUARDED_BY(mutex_) = 0;
  SendQueue send_queue_ GUARDED_BY(mutex_);
  Contacts contacts_ GUARDED_BY(mutex_);
  // Strangers' queued packets (by queue key) and contacts (by peer id).
  SourceShares stranger_packets_ GUARDED_BY(mutex_);
  SourceShares stranger_contacts_ GUARDED_BY(mutex_);
  std::array<std::string, kContactWorkers> last_probed_ GUARDED_BY(mutex_);
  std::map<std::string, QueuedGreeting> greetings_ GUARDED_BY(mutex_);
  SourceShares queued_greetings_ GUARDED_BY(mutex_);  // whose greetings wait
  // When each source's greetings last ran, oldest first.
  std::deque<std::pair<SteadyTime, std::string>> greetings_run_ GUARDED_BY(mutex_);
  std::map<std::string, std::size_t, std::less<>> recent_by_source_ GUARDED_BY(mutex_);
  int greetings_running_ GUARDED_BY(mutex_) = 0;
  // Of those, greetings of sources that asked before.
  int heavy_greetings_running_ GUARDED_BY(mutex_) = 0;

  platform::Mutex threads_mutex_;
  std::vector<std::thread> threads_ GUARDED_BY(threads_mutex_);
};

// What a contact probe needs of the node.
struct ContactProbeContext {
  const ControlContext& control;  // own id and port, capabilities, tables, log, sends
  std::function<bool()> is_running;
  std::function<bool(std::string_view peer_id)> has_link_to_peer;
  std::function<bool(std::string_view peer_id)> has_relay_edge_to;  // empty: no circuits
  std::function<std::vector<PeerEntry>(std::string_view peer_id)> peer_endpoints_of;
  std::function<void(std::string_view peer_id)> start_route_recovery;  // empty: none
};

// Seconds a "contact" request stays in the pending-request table.
inline constexpr std::int64_t kContactRequestSeconds = 10;
inline constexpr std::int64_t kContactProbeScopeMillis = 2000;

// The node's probe callback: a BOOTSTRAP_REQUEST to the peer's endpoint
// number `attempt` modulo their count (CONTACT_PROBE logged), route
// recovery when the peer has no endpoint or the last one was tried. True
// when the node stopped or the peer now has a link or a relay circuit.
bool send_contact_probe(const ContactProbeContext& context, const std::string& peer_id,
                        std::uint32_t attempt);

}  // namespace node
