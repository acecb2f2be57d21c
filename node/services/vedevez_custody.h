#pragma once
// Finance mail custody: the first look at every incoming packet (custody
// copies held at custodians, finance mail stored in mail/inbox, custody
// receipts, acknowledgements of finance traffic), the custody copies and
// receipts sent as durable transactions, the settling of a delivered mail,
// and the periodic side: the recovery walk over outbox and relay, the
// custody pass, the custodian polls and the route queries between
// custodians.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "node/core/packet.h"
#include "node/core/peer.h"
#include "node/core/peer_directory.h"
#include "node/core/persistent_transaction.h"
#include "node/mail/mail_record.h"
#include "node/mail/mail_sender.h"
#include "node/mail/mail_store.h"
#include "node/services/vedevez_custody_files.h"

namespace node {

class Node;
struct PendingPacketTable;

// What custody takes of the layers beside it; an empty member skips its
// step (no custodians from that source, no relay circuit, ...).
struct CustodyHooks {
  // bootstrap.dat in file order; the peers seen in the last 600 s.
  std::function<std::vector<Peer>(Node& node)> load_bootstrap_entries;
  std::function<std::vector<Peer>(Node& node)> collect_recent_peers;
  // Known (peers.dat) and runtime endpoints of a node id. Empty: the
  // process-wide peer directory.
  std::function<std::vector<PeerEntry>(std::string_view node_id)> peer_endpoints_of;
  std::function<bool(Node& node, std::string_view peer_id, const Packet& packet, bool weak)>
      send_via_relay_circuit;
  // A direct BOOTSTRAP_REQUEST labelled `note` (blocks up to the deadline).
  std::function<void(Node& node, const Peer& peer, std::string_view note)> send_bootstrap_request;
  std::function<void(std::string_view peer_id)> defer_service_poll;
  std::function<void(std::string_view peer_id)> defer_contact_probes;
};

// One (custodian, recipient) pair of the route queries; steady times.
struct VedevezRouteQuery {
  using Time = std::chrono::steady_clock::time_point;
  std::string query_id;
  std::string mail_id;
  bool known = false;
  bool awaiting = false;
  Time known_until{};
  Time next_query_at{};
  Time answer_deadline{};
};

inline constexpr std::size_t kMaxRouteQueries = 256;
inline constexpr int kRecoveryBatchLimit = 8;

// The custody of one node program. Any thread: every protocol step runs
// under the recursive node_mutex() (taken before the custody file lock,
// the transaction store lock, the mail store lock and the pending table
// lock, one at a time). Outlives every Node it serves.
class VedevezCustody {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

  VedevezCustody(MailSender& sender, PendingPacketTable* pending, CustodyHooks hooks = {},
                 SteadyClock steady = {});
  VedevezCustody(const VedevezCustody&) = delete;
  VedevezCustody& operator=(const VedevezCustody&) = delete;

  CustodyFiles& files() { return files_; }
  std::recursive_mutex& node_mutex() { return node_mutex_; }

  // True when the packet is consumed. `bound_route`: it came over a route
  // bound to its sender; acknowledgements, receipts and route answers are
  // taken only then. Throws the custody errors (the packet stays unanswered).
  bool intercept_vedevez_packet(Node& node, const Packet& packet, bool bound_route);

  bool is_vedevez_mail_packet(const Packet& packet);
  // For the transaction index: the same test without mail store lookups
  // (a MAIL_RECEIPT does not count).
  static bool is_vedevez_transfer_packet(const Packet& packet);

  std::vector<Peer> choose_vedevez_custodians(Node& node);
  bool is_vedevez_custodian(Node& node, std::string_view id);
  bool has_known_route(Node& node, std::string_view id);

  // Custody copies of a finance MAIL_SEND or MAIL_CUSTODY at `level`;
  // throws "Vedevez custody enqueue failed".
  void enqueue_vedevez_custody(Node& node, const Packet& packet, int level);
  // Throws "Vedevez receipt enqueue failed".
  void send_vedevez_receipts(Node& node, const Packet& receipt);
  void send_vedevez_ack(Node& node, const Packet& packet);
  void confirm_vedevez_delivery(Node& node, const MailMessage& mail);
  void settle_vedevez_receipt(Node& node, const Packet& receipt);
  void settle_vedevez_transactions(Node& node, std::string_view id, std::string_view sender,
                                   std::string_view recipient, std::string_view hash);
  std::optional<Packet> find_outbound_vedevez_send(Node& node, const MailMessage& mail);
  Packet make_mail_send_packet_with_id(Node& node, const MailMessage& mail, std::string_view id);
  // A receipt packet whose "receipt_acks" record is in place.
  bool receipt_ack_recorded(const Packet& packet);

  // The start of a finance delivery attempt: the custody limit, the settle
  // test and the custody offer of the sender's own MAIL_SEND.
  VedevezDelivery check_vedevez_delivery(Node& node, const PersistentTransaction& transaction);

  // ---- The periodic side (vedevez_recovery.cpp) ----
  // Thread body; returns once the node stops.
  void run_vedevez_recovery(Node& node);
  // One cycle's work at steady time `now` (the thread's step 1).
  void run_recovery_cycle(Node& node, std::chrono::steady_clock::time_point now);
  int run_vedevez_recovery_batch(Node& node);
  void run_vedevez_custody_pass(Node& node);
  bool allow_custody_attempt(Node& node, std::string_view custodian, std::string_view recipient,
                             std::string_view mail_id);
  void send_vedevez_custody_queries(Node& node);
  bool handle_vedevez_custody_query(Node& node, const Packet& packet, bool bound_route);
  void close_mail_queue_walker();
  // "mail-retry-" + id, or "vedevez-recovery-" + SHA-256 hex for ids over 117.
  static std::string sender_resend_id(const MailMessage& mail);

  // Copies for tests.
  std::optional<VedevezRouteQuery> route_query(std::string_view custodian,
                                               std::string_view recipient);
  bool is_recovery_walk_active() const { return walk_.stage < 2; }

 private:
  std::chrono::steady_clock::time_point steady_now() const;
  std::int64_t unix_now() const { return sender_.now(); }
  bool enqueue(Node& node, const Packet& packet, bool force_weak);
  void forget_pending(std::string_view packet_id);
  // A new CONTROL packet from this node: fresh id, listen port, time now.
  Packet control_packet(Node& node, std::string_view type, std::string_view to,
                        std::int32_t ttl) const;
  void handle_file(Node& node, const std::filesystem::path& path);

  MailSender& sender_;
  MailStore& store_;
  PendingPacketTable* const pending_;
  const CustodyHooks hooks_;
  const SteadyClock steady_;
  CustodyFiles files_;

  std::recursive_mutex node_mutex_;
  // Guarded by node_mutex_.
  std::map<std::string, std::int64_t, std::less<>> bootstrap_request_times_;
  std::unordered_map<std::string, VedevezRouteQuery> vedevez_route_queries_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point>
      vedevez_query_answer_times_;

  // The recovery thread's own (one thread).
  QueuedMailWalk walk_{.stage = 2};
  std::chrono::steady_clock::time_point next_pass_{};
  std::chrono::steady_clock::time_point next_custody_pass_{};
  std::chrono::steady_clock::time_point next_poll_{};
};

}  // namespace node
