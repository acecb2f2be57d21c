#pragma once
// The node's UDP side for NAT traversal: one IPv4 UDP socket on the node's
// listening port number, a receive thread that hands each accepted punch
// datagram to its handler, and a maintenance thread (100 ms tick) that
// probes new routes every 500 ms, keeps established ones alive, drops the
// failed and the silent ones and clears old rendezvous tickets.
//
// A Route is a direct UDP path to one peer: made by begin_probing, it is
// established by the first PROBE or PROBE_ACK from the peer and then
// carries sealed node packets as DATA datagrams (at most 1 050 bytes of
// packet text). Every node is also a rendezvous: it answers a DISCOVER with
// an OBSERVED (only to the DISCOVER's source, once per DISCOVER) that holds
// the source address it saw and a single-use ticket binding the sender's
// id to that address for 30 s.
//
// Threads: the two own threads, senders (send_via_punch), discoverers and
// the handshake handlers. mutex_ guards the tickets, the discovery waits and
// the routes; it is never held while a datagram is sent or a packet handed
// on. The send lock is only try-locked: a busy socket drops the datagram.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "node/core/activity_log.h"
#include "node/core/packet.h"
#include "node/core/peer.h"
#include "node/core/source_shares.h"
#include "node/core/tcp_links.h"
#include "node/routes/punch_records.h"
#include "platform/net/net.h"
#include "platform/sync/mutex.h"

namespace node {

inline constexpr std::size_t kMaxPunchDataBytes = 1050;
inline constexpr std::int64_t kPunchTicketSeconds = 30;
inline constexpr std::int64_t kPunchDirectSeconds = 45;
// Rendezvous bounds. The answers' source address may be forged, so what
// the OBSERVED answers cost is bounded where they go. A source is the
// DISCOVER's address (whatever its port), or, for a node id with a live
// link from that address (a peer that answered), that address and id:
// nodes behind one NAT each count apart once linked. Within any ticket
// lifetime a source gets OBSERVED answers of at most the allowance and
// holds at most 16 live tickets, however often it asks and whatever the
// ticket table holds; a redeemed ticket gives its answer's bytes back,
// since only the real owner of the address could read it. The allowance
// holds sixteen answers to a node's own DISCOVER (183 bytes at most: a
// 32-digit nonce, a 15-character address, a 5-digit port), so twelve
// nodes behind one NAT that all ask within one lifetime before any of
// them redeems are all answered, and some of them twice.
inline constexpr std::size_t kPunchReplyAllowanceBytes = 3072;
inline constexpr std::size_t kMaxPunchTicketsPerSource = 16;
// All strangers together get answers of 4 KiB a second, with a burst of
// 16 KiB; genuine askers are mostly linked, since the rendezvous is a node
// their punch goes through. Shared fairly: a stranger's standing is how
// often it was refused (for its allowance, its tickets or the budget),
// counted from its first refusal until a ticket lifetime passes without
// one, plus the answers it had faster than its allowance lasts (16 tickets
// in 30 s: one each 1875 ms, a redeemed ticket given back), up to a cap;
// and it is answered only while answers of the largest size for its
// standing stay in the budget after its own. So what an asker was answered
// at that pace does not count against it: it stands with a newcomer,
// before the sources of a flood, which ask faster than anything pays for
// and are refused over and over. Capped, even the sources refused most
// still share what the budget gathers. Linked sources are not charged to
// the budget.
inline constexpr std::size_t kPunchReplyBytesPerSecond = 4096;
inline constexpr std::size_t kPunchReplyBurstBytes = 16384;
inline constexpr std::size_t kMaxPunchStanding = 16;
// The ticket table and the table of sources' answers: the budget pays for
// fewer answers within a ticket lifetime than either holds, so strangers
// alone never fill them. A full ticket table makes room from the stranger
// source holding the most, oldest first, and from linked sources only for
// a linked newcomer. Refused strangers are remembered up to a bound, the
// one refused longest ago forgotten first (which lifts its standing back
// to a newcomer's).
inline constexpr std::size_t kMaxPunchTickets = 4096;
inline constexpr std::size_t kMaxPunchSources = 8192;
inline constexpr std::size_t kMaxPunchRefusedSources = 8192;

// What a rendezvous node saw of this node.
struct PunchEndpoint {
  std::string host;
  std::int32_t port = 0;
  std::string ticket;
};

struct PunchTransportOptions {
  std::string own_id;
  // Accepted DATA packets (opened, from the route's peer, to this node).
  std::function<void(const Packet& packet)> packet_handler;
  EventSink event_sink;  // empty: no events
  // Sealing and opening of DATA packets; an empty member leaves packets
  // as they are.
  LinkCrypto crypto;
  // Clocks; empty: the system clocks.
  std::function<std::int64_t()> unix_now;
  std::function<std::int64_t()> steady_ms;
  // How long a discovery waits for its OBSERVED.
  std::chrono::milliseconds discovery_wait{5000};
  // Told the peer of a route that has just become established, on the
  // receive thread, with no lock held; empty: nobody is told.
  std::function<void(const std::string& peer)> on_direct_route;
  // Whether `node_id` has a live link from `host`; asked on the receive
  // thread with no lock of the transport held. Empty: nobody is linked.
  std::function<bool(std::string_view node_id, std::string_view host)> is_linked_source;
};

class PunchTransport {
 public:
  explicit PunchTransport(PunchTransportOptions options);
  ~PunchTransport();
  PunchTransport(const PunchTransport&) = delete;
  PunchTransport& operator=(const PunchTransport&) = delete;

  // Binds 0.0.0.0:`port` and starts both threads; true when running (also
  // when it already ran). False when the socket cannot be had.
  bool start(std::uint16_t port);
  // Only the first call acts: closes the socket, joins the threads, then
  // forgets tickets, waits and routes.
  void stop();
  bool is_running() const { return running_; }
  std::uint16_t port() const;

  // Attempt window kept within 5..120 s, keepalive within 5..60 s.
  void set_punch_timing(std::uint64_t attempt_seconds, std::uint64_t keepalive_seconds);
  std::int64_t attempt_seconds() const { return attempt_seconds_; }
  std::int64_t keepalive_seconds() const { return keepalive_seconds_; }

  // One datagram to an IPv4 literal; false when not running, the thread's
  // send deadline has passed, another thread is sending (these two set the
  // thread's send-skipped flag), or the send falls short.
  bool send_punch_datagram(std::string_view host, std::int32_t port, const PunchFields& fields,
                           std::string_view payload = {});

  // Asks the rendezvous node (its punch socket listens on its TCP port
  // number) how it sees this node; blocks up to the discovery wait.
  std::optional<PunchEndpoint> discover_public_endpoint(const Peer& rendezvous);
  // True when the ticket was issued for that node id and address and is
  // not older than 30 s; the ticket is gone afterwards in any case.
  bool redeem_punch_ticket(std::string_view ticket, std::string_view node_id,
                           std::string_view host, std::int32_t port);

  // A probing route to the peer's public endpoint (replacing the peer's
  // older route); the maintenance loop sends its PROBEs.
  void begin_probing(std::string_view punch_id, std::string_view peer, std::string_view host,
                     std::int32_t port);
  // The peer's route is established and heard from within 45 s.
  bool has_direct_punch_route(std::string_view peer);
  // The packet sealed (weak level when `weak`) as one DATA datagram over
  // the peer's established route; false without one, for a sealed text
  // over 1 050 bytes, or when the send fails.
  bool send_via_punch(std::string_view peer, const Packet& packet, bool weak);
  // Rendezvous tickets held now (the expired ones are dropped first).
  std::size_t ticket_count();

  // One received datagram, as the receive thread hands it on (the fuzz
  // target feeds datagrams here without a socket).
  void handle_datagram(const platform::net::Datagram& datagram);

  // The send lock, as another sender holds it (tests).
  std::unique_lock<std::mutex> hold_send_lock() { return std::unique_lock<std::mutex>(send_lock_); }

 private:
  struct Ticket {
    std::string node_id;
    std::string host;
    std::int32_t port = 0;
    std::int64_t expires_at = 0;
    std::string source;  // the source the answer was charged to
    bool linked = false;
  };
  // One answer, charged to its source until its ticket would expire.
  struct Charge {
    std::int64_t expires_at = 0;
    std::size_t bytes = 0;
    std::string ticket;
  };
  // A source's answers within the last ticket lifetime (16 or so), oldest
  // first, and when (steady ms) its answers would have come at its pace.
  struct SourceLoad {
    std::vector<Charge> charges;
    std::size_t bytes = 0;
    std::int64_t paced_ms = 0;
  };
  // A stranger's refusals since its mark began, and when the mark ends.
  struct Refusals {
    std::size_t count = 0;
    std::int64_t until = 0;
  };
  struct DiscoveryWait {
    std::string rendezvous_host;
    std::int32_t rendezvous_port = 0;
    PunchEndpoint observed;
    bool done = false;
    std::condition_variable condition;
  };
  struct Route {
    std::string punch_id;
    std::string peer;
    std::string host;
    std::int32_t port = 0;
    bool established = false;
    std::int64_t started_ms = 0;
    std::int64_t last_probe_ms = 0;
    std::int64_t last_rx = 0;
    std::int64_t last_tx = 0;
  };
  struct Outgoing {
    std::string host;
    std::int32_t port = 0;
    PunchFields fields;
  };

  std::int64_t now() const;
  std::int64_t now_ms() const;
  void log(std::string_view kind, std::string_view text) const;
  void run_receiver();
  void run_loop();
  void tick();
  void handle_discover(const PunchDatagramView& d, const std::string& host, std::int32_t port);
  // Drops expired tickets and charges (both kept in expiry order).
  void expire_tickets_locked(std::int64_t now_s) REQUIRES(mutex_);
  void forget_ticket_locked(std::map<std::string, Ticket, std::less<>>::iterator it)
      REQUIRES(mutex_);
  // Whether `source` may have an answer of `bytes` now: within its
  // allowance and its tickets, and for a stranger within the budget (which
  // is filled up to `ms` first) for its standing. A refused stranger's
  // refusal is counted.
  bool may_answer_locked(std::string_view source, bool linked, std::size_t bytes, std::int64_t ms,
                         std::int64_t now_s) REQUIRES(mutex_);
  // One more refusal of a stranger (`it` its mark, or the end when it has
  // none), its mark lasting until `now_s` + a ticket lifetime.
  using RefusedMap = std::map<std::string, Refusals, std::less<>>;
  void note_refusal_locked(RefusedMap::iterator it, std::string_view source, std::int64_t now_s)
      REQUIRES(mutex_);
  // The answer carrying `ticket` charged to its source at `ms` (and to the
  // budget for a stranger).
  void charge_locked(std::string_view source, bool linked, std::size_t bytes,
                     const std::string& ticket, std::int64_t expires_at, std::int64_t ms)
      REQUIRES(mutex_);
  // The charge of a redeemed ticket, and its place in the source's pace,
  // given back to its source.
  void refund_locked(const Ticket& t, std::string_view ticket) REQUIRES(mutex_);
  // Frees one ticket's place for a newcomer; false when none may give way.
  bool make_ticket_room_locked(bool newcomer_linked) REQUIRES(mutex_);
  void handle_observed(const PunchDatagramView& d, const std::string& host, std::int32_t port);
  void handle_probe(std::string_view kind, const PunchDatagramView& d, const std::string& host,
                    std::int32_t port);
  void handle_data(const PunchDatagramView& d, const std::string& host, std::int32_t port);
  void remove_route_locked(const std::shared_ptr<Route>& route);
  // The route a PROBE, PROBE_ACK, KEEPALIVE or DATA belongs to (its id, to
  // this node, from the route's peer), now at the datagram's source and
  // heard from; nullptr when there is none.
  Route* heard_from_locked(const PunchDatagramView& d, const std::string& host, std::int32_t port,
                           bool established_only);

  const PunchTransportOptions options_;
  platform::net::UdpSocket socket_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
  std::thread receiver_;
  std::thread loop_;
  std::mutex loop_mutex_;
  std::condition_variable loop_wake_;
  std::atomic<std::int64_t> attempt_seconds_{30};
  std::atomic<std::int64_t> keepalive_seconds_{15};

  platform::Mutex mutex_;
  std::mutex send_lock_;
  std::map<std::string, Ticket, std::less<>> tickets_ GUARDED_BY(mutex_);
  std::deque<std::pair<std::int64_t, std::string>> ticket_order_ GUARDED_BY(mutex_);
  // Live tickets by the source charged for them: strangers' and linked.
  SourceShares stranger_tickets_ GUARDED_BY(mutex_);
  SourceShares linked_tickets_ GUARDED_BY(mutex_);
  // What each source got within the last ticket lifetime, and each
  // charge's expiry and source in the order they were made.
  std::map<std::string, SourceLoad, std::less<>> loads_ GUARDED_BY(mutex_);
  std::deque<std::pair<std::int64_t, std::string>> charge_order_ GUARDED_BY(mutex_);
  std::size_t charge_count_ GUARDED_BY(mutex_) = 0;
  // Strangers refused within the last ticket lifetime, and each mark's end
  // in the order they were set (a mark moved on leaves its older place
  // behind).
  RefusedMap refused_ GUARDED_BY(mutex_);
  std::deque<std::pair<std::int64_t, std::string>> refused_order_ GUARDED_BY(mutex_);
  // Strangers' answer budget in thousandths of a byte, as filled up to
  // budget_ms_ (none yet: full).
  std::int64_t budget_ GUARDED_BY(mutex_) = std::int64_t{kPunchReplyBurstBytes} * 1000;
  std::optional<std::int64_t> budget_ms_ GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<DiscoveryWait>, std::less<>> waits_;
  std::map<std::string, std::shared_ptr<Route>, std::less<>> routes_by_id_;
  std::map<std::string, std::shared_ptr<Route>, std::less<>> routes_by_peer_;
};

}  // namespace node
