// The mail bridge on the program bus. Each claimed row is settled before
// the next claim: "completed" when the node took it on (queued as mail, as a
// refresh or as a program message), "failed" with the row's rejection text
// otherwise. A row the node claimed and then crashed on stays "claimed"
// under the node's consumer id and is put back to pending at the next start.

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

// True when the row is to be completed; false to fail it.
bool serve_row(Node& node, const ProgramMailBridge& bridge, const ClaimedProgramMessage& row,
               RowKind kind) {
  const ProgramMessage& message = row.message;
  switch (kind) {
    case RowKind::mail_refresh: {
      if (!bridge.schedule_mail_refresh) {
        node.log_event("PROGRAM_MAIL_REFRESH_NOT_BUILT", "message=" + message.message_id);
        return false;
      }
      const std::string target = row.peer_node_id == node.node_id() ? "" : row.peer_node_id;
      bridge.schedule_mail_refresh(node, target);
      return true;
    }
    case RowKind::mail_send: {
      return bridge.mail.send_outbox_mail(node, row.peer_node_id, message.payload, {}, "");
    }
    case RowKind::program_message: {
      const std::string text = format_program_message(message);
      return !text.empty() &&
             send_program_message(program_send_hooks(node, bridge), row.peer_node_id, text,
                                  message.message_id, message.command);
    }
  }
  return false;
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
  bool complete = false;
  try {
    complete = serve_row(node, bridge, row, kind);
  } catch (const std::exception& e) {
    node.log_event("PROGRAM_MAIL_BRIDGE_ERROR",
                   "message=" + row.message.message_id + " error=" + e.what());
  }
  if (complete) {
    (void)bridge.bus.complete_program_message(row.message.message_id, bridge.mail.now());
  } else {
    (void)bridge.bus.fail_program_message(row.message.message_id, rejection_of(kind));
  }
  const std::string about = "message=" + row.message.message_id;
  if (kind == RowKind::mail_send) {
    node.log_event(complete ? "PROGRAM_MAIL_QUEUED" : "PROGRAM_MAIL_FAIL", about);
  } else if (kind == RowKind::program_message && !complete) {
    node.log_event("PROGRAM_TX_FAIL", about);
  }
  return true;
}

void run_program_mail_bridge(Node& node, const ProgramMailBridge& bridge) {
  release_own_claims(node, bridge);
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
