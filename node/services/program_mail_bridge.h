#pragma once
// The node's one consumer of program_to_node rows: "send" and "refresh"
// rows of "org.kivnodes.mail" become the node's own mail, every other row
// is carried to the peer it names as a "KIV-PROGRAM/1" program message.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "node/services/program_bus.h"
#include "node/services/program_message.h"

namespace node {

class Node;
class MailSender;

inline constexpr std::string_view kMailRequestRejected = "Node rejected local Kiv Mail request";
// A "send" row whose peer_node_id is no node id (32 hexadecimal digits).
inline constexpr std::string_view kMailReceiverRejected =
    "Node rejected local Kiv Mail request: peer_node_id is not a node id";
inline constexpr std::string_view kProgramMessageRejected =
    "Node rejected outbound Programs message";
inline constexpr std::string_view kMailRefreshUnavailable = "Node mail refresh not built";
inline constexpr std::int32_t kProgramPacketTtl = 5;

// What the bridge works with; the references outlive the node.
struct ProgramMailBridge {
  ProgramBus& bus;
  MailSender& mail;
  // Queues a mail refresh for a peer (empty text: all peers). Empty: the
  // node has no mail refresh and refresh rows fail.
  std::function<void(Node& node, std::string_view target)> schedule_mail_refresh;
  // The service tracker (both may be empty).
  std::function<void(Node& node, std::string_view peer, std::string_view capability,
                     std::string_view program_id)>
      add_peer_capability;
  std::function<void(Node& node, std::string_view peer)> ensure_peer_capabilities;
};

// How send_program_message reaches the node: the DATA/CHAT packet as a
// durable priority transaction, the tracker calls of `bridge`.
ProgramSendHooks program_send_hooks(Node& node, const ProgramMailBridge& bridge);

// Puts the rows this node claimed and never settled back to pending; done
// once at start, before the first claim.
void release_own_claims(Node& node, const ProgramMailBridge& bridge);

// One claim at Unix second `now` and the settling of the claimed row. True
// when a row was claimed. A row whose handling throws is still settled
// ("failed"), and the error is logged as PROGRAM_MAIL_BRIDGE_ERROR.
bool program_mail_bridge_tick(Node& node, const ProgramMailBridge& bridge, std::int64_t now);

// What a start does before the first claim: release_own_claims, then, once
// the transactions are restored, the outbox mail a stop left without a
// transaction is queued again (resume_outbox_mail for mails created before
// `started_at`). A restore still missing after kRestoreWait skips that step
// (MAIL_OUTBOX_RESUME_SKIPPED): an incomplete index would queue mails twice.
void start_program_mail_bridge(Node& node, const ProgramMailBridge& bridge,
                               std::int64_t started_at);
inline constexpr std::chrono::seconds kRestoreWait{60};

// Thread body: start_program_mail_bridge, then ticks while the node runs,
// waiting up to 5 x 100 ms when nothing was claimed.
void run_program_mail_bridge(Node& node, const ProgramMailBridge& bridge);

}  // namespace node
