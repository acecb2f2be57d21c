// The mail bridge on the program bus. Each claimed row is settled before
// the next claim: "completed" when the node took it on (queued as mail, as a
// refresh or as a program message), "failed" with the row's rejection text
// otherwise. A row the node claimed and then crashed on stays "claimed"
// under the node's consumer id and is put back to pending at the next start.
// A "send" row is served idempotently, so that a crash at any point makes it
// one mail: the mail's id follows from the row (request_mail_id), a row
// served again finds the mail it made, and the start first queues the
// outbox mail that a crash left without its transaction.

#include "node/services/program_mail_bridge.h"

#include <chrono>
#include <exception>
#include <vector>

#include "node/core/node.h"
#include "node/mail/mail_sender.h"

namespace node {
namespace {

enum class RowKind { mail_send, mail_refresh, program_message };

RowKind kind_of(const ProgramMessage& message) {
  if (message.program_id == kMailProgramId) {
    if (message.command == kMailSendCommand) return RowKind::mail_send;
    if (message.command == kMailRefreshCommand) return RowKind::mail_refresh;
  }
  return RowKind::program_message;
}

std::string_view rejection_of(RowKind kind) {
  switch (kind) {
    case RowKind::mail_send:
      return kMailRequestRejected;
    case RowKind::mail_refresh:
      return kMailRefreshUnavailable;
    case RowKind::program_message:
      break;
  }
  return kProgramMessageRejected;
}

// How a served row ends: completed, or failed with `rejection`.
struct Served {
  bool complete = false;
  std::string_view rejection;
};

Served serve_row(Node& node, const ProgramMailBridge& bridge, const ClaimedProgramMessage& row,
                 RowKind kind) {
  const ProgramMessage& message = row.message;
  switch (kind) {
    case RowKind::mail_refresh: {
      if (!bridge.schedule_mail_refresh) {
        node.log_event("PROGRAM_MAIL_REFRESH_NOT_BUILT", "message=" + message.message_id);
        return {false, rejection_of(kind)};
      }
      const std::string target = row.peer_node_id == node.node_id() ? "" : row.peer_node_id;
      bridge.schedule_mail_refresh(node, target);
      return {true, {}};
    }
    case RowKind::mail_send: {
      switch (bridge.mail.send_requested_mail(node, message.message_id, row.created_at,
                                              row.peer_node_id, message.payload)) {
        case MailRequestResult::queued:
          return {true, {}};
        case MailRequestResult::not_a_node:
          return {false, kMailReceiverRejected};
        case MailRequestResult::failed:
          break;
      }
      return {false, rejection_of(kind)};
    }
    case RowKind::program_message: {
      const std::string text = format_program_message(message);
      const bool sent =
          !text.empty() && send_program_message(program_send_hooks(node, bridge), row.peer_node_id,
                                                text, message.message_id, message.command);
      return {sent, sent ? std::string_view() : rejection_of(kind)};
    }
  }
  return {false, rejection_of(kind)};
}

}  // namespace

ProgramSendHooks program_send_hooks(Node& node, const ProgramMailBridge& bridge) {
  ProgramSendHooks hooks;
  hooks.log_event = node.event_sink();
  hooks.new_packet_id = [&node] { return new_packet_id(node.node_id()); };
  hooks.queue_chat_packet = [&node, &bridge](std::string_view packet_id, std::string_view peer,
                                             std::string_view text) {
    Packet packet = init_packet();
    packet.version = kPacketVersion;
    packet.id = packet_id;
    packet.from = node.node_id();
    packet.to = peer;
    packet.category = PacketCategory::kData;
    packet.type = "CHAT";
    packet.timestamp = bridge.mail.now();
    packet.ttl = kProgramPacketTtl;
    packet.hops = 0;
    packet.listen_port = node.tcp_port();
    packet.payload = text;
    packet.payload_size = static_cast<std::int32_t>(packet.payload.size());
    return node.transactions().enqueue_transaction(packet, /*force_weak=*/false,
                                                   /*priority=*/true, bridge.mail.now());
  };
  if (bridge.add_peer_capability) {
    hooks.add_peer_capability = [&node, &bridge](std::string_view peer, std::string_view capability,
                                                 std::string_view program_id) {
      bridge.add_peer_capability(node, peer, capability, program_id);
    };
  }
  if (bridge.ensure_peer_capabilities) {
    hooks.ensure_peer_capabilities = [&node, &bridge](std::string_view peer) {
      bridge.ensure_peer_capabilities(node, peer);
    };
  }
  hooks.bus = &bridge.bus;
  return hooks;
}

void release_own_claims(Node& node, const ProgramMailBridge& bridge) {
  std::string error;
  const std::int64_t released =
      bridge.bus.release_claimed_program_messages(node_consumer_id(node.node_id()), &error);
  if (!error.empty()) {
    node.log_event("PROGRAM_BUS_ERROR", error);
  } else if (released > 0) {
    node.log_event("PROGRAM_CLAIMS_RELEASED", "count=" + std::to_string(released));
  }
}

bool program_mail_bridge_tick(Node& node, const ProgramMailBridge& bridge, std::int64_t now) {
  std::string error;
  const ClaimedProgramMessage row =
      bridge.bus.claim_next_program_message(node_consumer_id(node.node_id()), now, &error);
  if (!row.found) {
    if (!error.empty()) node.log_event("PROGRAM_BUS_ERROR", error);
    return false;
  }
  const RowKind kind = kind_of(row.message);
  Served served{false, rejection_of(kind)};
  try {
    served = serve_row(node, bridge, row, kind);
  } catch (const std::exception& e) {
    node.log_event("PROGRAM_MAIL_BRIDGE_ERROR",
                   "message=" + row.message.message_id + " error=" + e.what());
  }
  const bool complete = served.complete;
  if (complete) {
    (void)bridge.bus.complete_program_message(row.message.message_id, bridge.mail.now());
  } else {
    (void)bridge.bus.fail_program_message(row.message.message_id, served.rejection);
  }
  const std::string about = "message=" + row.message.message_id;
  if (kind == RowKind::mail_send) {
    node.log_event(complete ? "PROGRAM_MAIL_QUEUED" : "PROGRAM_MAIL_FAIL", about);
  } else if (kind == RowKind::program_message && !complete) {
    node.log_event("PROGRAM_TX_FAIL", about);
  }
  return true;
}

void start_program_mail_bridge(Node& node, const ProgramMailBridge& bridge,
                               std::int64_t started_at) {
  release_own_claims(node, bridge);
  // A released row is served again; what its mail already has must be known.
  const auto give_up = std::chrono::steady_clock::now() + kRestoreWait;
  while (node.is_running() && !node.is_history_restored() &&
         std::chrono::steady_clock::now() < give_up) {
    node.wait_for_stop(std::chrono::milliseconds(100));
  }
  if (!node.is_history_restored()) {
    // Without the whole index every outbox mail would look unqueued.
    node.log_event("MAIL_OUTBOX_RESUME_SKIPPED", "reason=transactions_not_restored");
    return;
  }
  try {
    const int resumed = bridge.mail.resume_outbox_mail(node, started_at);
    if (resumed > 0)
      node.log_event("MAIL_OUTBOX_RESUME_DONE", "resumed=" + std::to_string(resumed));
  } catch (const std::exception& e) {
    node.log_event("PROGRAM_MAIL_BRIDGE_ERROR", e.what());
  }
}

void run_program_mail_bridge(Node& node, const ProgramMailBridge& bridge) {
  start_program_mail_bridge(node, bridge, bridge.mail.now());
  while (node.is_running()) {
    bool claimed = false;
    try {
      claimed = program_mail_bridge_tick(node, bridge, bridge.mail.now());
    } catch (const std::exception& e) {
      node.log_event("PROGRAM_MAIL_BRIDGE_ERROR", e.what());
    }
    if (claimed) continue;
    for (int i = 0; i < 5 && node.is_running(); ++i) {
      node.wait_for_stop(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace node
