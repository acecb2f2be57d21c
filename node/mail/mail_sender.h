#pragma once
// Sending mail: a new mail goes to the outbox and becomes a durable MAIL_SEND
// transaction; one delivery attempt of a stored packet tries the ways to its
// receiver in a fixed order, with copies to custodian nodes when the
// receiver cannot be reached; chat texts go out as DATA/CHAT packets.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/activity_log.h"
#include "node/core/packet.h"
#include "node/core/peer.h"
#include "node/core/persistent_transaction.h"
#include "node/mail/mail_record.h"
#include "node/mail/mail_store.h"
#include "platform/sync/mutex.h"

namespace node {

class Node;
struct PendingPacketTable;

// What mail sending takes of the routes layer. An empty member means the
// routes layer does not offer it: its step is skipped (no custodians, no
// punched route, no route recovery); sends then go over links alone.
struct MailRouteHooks {
  // Notes the contact with a peer in the service tracker.
  std::function<void(Node& node, std::string_view peer_id)> ensure_peer_capabilities{};
  std::function<bool(Node& node, std::string_view peer_id, const Packet& packet, bool weak)>
      send_via_punch{};
  std::function<void(Node& node, std::string_view peer_id)> start_route_recovery{};
  // The entries of bootstrap.dat in file order, and the peers seen within
  // the last 600 s, most recent first.
  std::function<std::vector<Peer>(Node& node)> load_bootstrap_entries{};
  std::function<std::vector<Peer>(Node& node)> collect_recent_peers{};
  // Empty: a DATA packet is stored as a priority transaction directly.
  std::function<bool(Node& node, const Packet& packet, bool weak)> queue_outbound_packet{};
  // A direct BOOTSTRAP_REQUEST to `peer` labelled `note`; blocks up to 2 s.
  // Empty: mail refreshes contact no custodian.
  std::function<void(Node& node, const Peer& peer, std::string_view note)> send_bootstrap_request{};
};

// What a finance packet needs before it is sent.
enum class VedevezDelivery { go_on, refused, settled };

// How a program's request for a mail ended: queued (or done already), its
// receiver refused as no node id, or not queued (outbox or transaction
// write failed).
enum class MailRequestResult { queued, not_a_node, failed };

// Finance custody, filled by the custody layer. Empty members: no packet is
// finance mail, and finance mail gets no custody copies (logged).
struct MailCustodyHooks {
  std::function<bool(const Packet& packet)> is_vedevez_mail_packet;
  // The custody limit, the settle test and the custody offer of a finance
  // packet at the start of a delivery attempt.
  std::function<VedevezDelivery(Node& node, const PersistentTransaction& transaction)>
      check_vedevez_delivery;
  // Offers a finance MAIL_SEND or MAIL_CUSTODY to finance custody at `level`.
  std::function<void(Node& node, const Packet& packet, int level)> enqueue_vedevez_custody;
  // The relay folder's mail that is not in finance custody, for the relay
  // schedule. Empty: the relay folder without its finance mail.
  std::function<std::vector<MailMessage>()> list_plain_relay_mails;
};

inline constexpr std::int32_t kNewMailTtl = 20;
inline constexpr std::int32_t kChatPacketTtl = 5;
// Custody copies of one attempt share at most this much of its deadline.
inline constexpr std::int64_t kCustodyDeadlineMillis = 3000;
// A MAIL_SEND still unacknowledged after this many attempts also goes to
// the custodians when a send to its receiver succeeds.
inline constexpr std::int32_t kUnansweredSendsBeforeCustody = 2;
// Peers seen this recently are custodian candidates.
inline constexpr std::int64_t kRecentPeerSeconds = 600;

// The node's mail sending. Any thread: the scheduled mail ids are guarded
// by `mutex_`, held for one insert, erase or lookup; the mail store and the
// transaction store lock themselves. Outlives the Node it serves.
class MailSender {
 public:
  // `pending` is the node's table of packets awaiting acknowledgement (may
  // be null in tests); `clock` defaults to the system clock.
  MailSender(MailStore& store, PendingPacketTable* pending, MailRouteHooks routes = {},
             MailCustodyHooks custody = {}, UnixClock clock = {});
  MailSender(const MailSender&) = delete;
  MailSender& operator=(const MailSender&) = delete;

  MailStore& store() { return store_; }
  std::int64_t now() const { return clock_(); }

  // A new mail from this node to `receiver`, written to the outbox and
  // queued as a priority MAIL_SEND transaction. True when both happened;
  // false after MAIL_RECEIVER_REJECT (the receiver is no node id),
  // MAIL_OUTBOX_FAIL or MAIL_QUEUE_FAIL. Throws
  // std::filesystem::filesystem_error when the mail or transaction folders
  // cannot be made.
  [[nodiscard]] bool send_outbox_mail(Node& node, std::string_view receiver, std::string_view body,
                                      const std::vector<MailAttachment>& attachments,
                                      std::string_view subject);
  // The mail of the program request `request_id` made at `requested_at`
  // (a bus row's message id and creation time), as send_outbox_mail makes
  // one but under request_mail_id: a request served again after a crash
  // finds the mail it made. A completed or sent one needs nothing; one in
  // the outbox is queued again ("mail-retry-<id>") only when no stored
  // MAIL_SEND carries it. Throws as send_outbox_mail.
  [[nodiscard]] MailRequestResult send_requested_mail(Node& node, std::string_view request_id,
                                                      std::int64_t requested_at,
                                                      std::string_view receiver,
                                                      std::string_view body);
  // Once a start's transactions are restored: every outbox mail of this
  // node created before `started_at` that is not completed and that no
  // stored MAIL_SEND carries (a stop between its outbox write and its
  // transaction) is queued again ("mail-retry-<id>", MAIL_OUTBOX_RESUMED).
  // Returns how many were queued.
  int resume_outbox_mail(Node& node, std::int64_t started_at);
  Packet make_mail_send_packet(Node& node, const MailMessage& mail) const;

  // One delivery attempt of a stored packet, under the caller's send
  // deadline. True when the packet went out or needs no further delivery.
  // Own mail still unacknowledged after earlier sends also gets custody
  // copies, as the send itself may go into a dead route.
  // Mail store and transaction store errors are thrown to the caller.
  [[nodiscard]] bool send_mail(Node& node, const PersistentTransaction& transaction);
  // Copies of a MAIL_SEND from this node to every custodian candidate while
  // the deadline lasts, starting at candidate `attempts` mod n. True when
  // at least one copy went out (finance mail: once handed to finance custody).
  [[nodiscard]] bool try_mail_custody(Node& node, const Packet& packet, std::int32_t attempts);

  // A chat text as a durable DATA/CHAT packet (SEND, MESSAGE_SENT).
  void send_chat_packet(Node& node, std::string_view node_id, std::string_view text);

  // Enters `packet` in the node's table of packets awaiting acknowledgement
  // (replacing an earlier entry), before each delivery attempt.
  void note_pending_packet(const Packet& packet, std::int32_t attempts, std::int64_t sent_at);

  // Mail ids with a queued MAIL_SEND.
  bool is_mail_scheduled(std::string_view mail_id) const;
  void note_mail_scheduled(std::string_view mail_id);
  void forget_mail_retry(std::string_view mail_id);
  void forget_pending_packet(std::string_view packet_id);

  // A receipt or chat packet into delivery through the routes layer (or
  // as a priority transaction without one). True when it was queued.
  [[nodiscard]] bool queue_outbound(Node& node, const Packet& packet);

  // Settles a mail whose receipt arrived: every awaited MAIL_SEND or
  // MAIL_STATUS_QUERY of `mail_id` leaves the pending table and the
  // transaction store, and the mail id leaves the scheduled ids.
  void settle_pending_mail(Node& node, std::string_view mail_id);

  const MailRouteHooks& routes() const { return routes_; }
  const MailCustodyHooks& custody() const { return custody_; }
  bool is_vedevez_mail(const Packet& packet) const;

 private:
  // try_mail_custody under the custody deadline, logged as the custody step.
  void hand_to_custody(Node& node, const Packet& p, std::int32_t attempts);
  // The outbox write and the transaction of a new mail (MAIL_TX, MAIL_QUEUED).
  bool queue_new_mail(Node& node, MailMessage mail);
  // A MAIL_SEND "mail-retry-<id>" for a mail already in the outbox.
  bool queue_outbox_mail_again(Node& node, const MailMessage& mail);
  // MAIL_TX, the priority transaction of `packet`, the finance custody offer
  // and the scheduled mark; false after MAIL_QUEUE_FAIL.
  bool queue_mail_packet(Node& node, const MailMessage& mail, const Packet& packet);

  MailStore& store_;
  PendingPacketTable* const pending_;
  const MailRouteHooks routes_;
  const MailCustodyHooks custody_;
  const UnixClock clock_;

  mutable platform::Mutex mutex_;
  std::set<std::string, std::less<>> scheduled_mail_ids_ GUARDED_BY(mutex_);
};

// Mail id, from and to of a mail payload; nullopt when the text names no id.
std::optional<std::array<std::string, 3>> mail_payload_fields(std::string_view payload);

}  // namespace node
