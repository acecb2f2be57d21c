// The service poll thread and the tracker operations it uses. An entry's
// life: opened by a program request (next poll in 30 s), due (a poll goes
// out, its id becomes the marker), sent (the contact runtime sets a reply
// deadline 5 s ahead), answered (marker and count cleared, next poll in
// 30 s) or unanswered (next poll in 5 s; the second miss in a row tears the
// peer's channels down).

#include "node/services/service_poll.h"

#include <optional>
#include <utility>

#include "node/core/node.h"
#include "node/core/packet_dispatcher_node.h"
#include "node/core/peer_directory.h"
#include "node/services/program_bus.h"

namespace node {
namespace {

constexpr std::chrono::seconds kPollInterval{30};
constexpr std::chrono::seconds kUnansweredRetry{5};
constexpr int kUnansweredForRecovery = 2;

std::string_view trim_blank(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const std::size_t start = text.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(kBlank);
  return text.substr(start, end - start + 1);
}

// Takes the id out of the table's capabilities and both its time lists;
// false when it held none.
bool forget_peer_locked(ServicePollTable& table, const std::string& peer_id) REQUIRES(table.mutex) {
  auto it = table.peers.find(peer_id);
  if (it == table.peers.end()) return false;
  table.peers_seen.erase({it->second.seen, peer_id});
  table.strangers_seen.erase({it->second.seen, peer_id});
  table.peers.erase(it);
  return true;
}

// Takes out the oldest id of `seen`, one of the table's time lists.
void forget_oldest_locked(ServicePollTable& table, ServicePollTable::Seen& seen)
    REQUIRES(table.mutex) {
  if (!forget_peer_locked(table, std::string(seen.begin()->second))) seen.erase(seen.begin());
}

}  // namespace

void record_peer_capabilities(ServicePollTable& table, std::string_view peer_id,
                              std::string_view list, SteadyTime now,
                              const PeerDirectory* directory) {
  const bool in_use = directory == nullptr || directory->is_in_use(peer_id);
  bool capable = false;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = trim_blank(list.substr(0, comma));
    capable = capable || entry == kServicePollTransportCapability || entry == kServicePollCapability;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  platform::MutexLock lock(table.mutex);
  while (!table.peers_seen.empty() &&
         now - table.peers_seen.begin()->first > kCapabilityFreshness) {
    forget_oldest_locked(table, table.peers_seen);
  }
  (void)forget_peer_locked(table, std::string(peer_id));
  auto it =
      table.peers.emplace(std::string(peer_id), PeerServiceInfo{capable, now}).first;
  table.peers_seen.emplace(now, it->first);
  if (in_use) return;
  table.strangers_seen.emplace(now, it->first);
  while (table.strangers_seen.size() > kMaxStrangerServicePeers) {
    forget_oldest_locked(table, table.strangers_seen);
  }
}

bool is_poll_capable(ServicePollTable& table, std::string_view peer_id, SteadyTime now) {
  platform::MutexLock lock(table.mutex);
  auto it = table.peers.find(peer_id);
  return it != table.peers.end() && it->second.poll_capable &&
         now - it->second.seen <= kCapabilityFreshness;
}

std::vector<ServicePollDue> collect_unanswered_service_polls(ServicePollTable& table,
                                                            SteadyTime now) {
  std::vector<ServicePollDue> recover;
  platform::MutexLock lock(table.mutex);
  for (auto& [key, entry] : table.entries) {
    if (entry.failure_time == SteadyTime::max() || now < entry.failure_time) continue;
    entry.outstanding_packet_id.clear();
    entry.failure_time = SteadyTime::max();
    entry.next_due = now + kUnansweredRetry;
    if (++entry.unanswered >= kUnansweredForRecovery) {
      entry.unanswered = 0;
      recover.push_back({entry.peer_id, entry.capability, entry.service});
    }
  }
  return recover;
}

std::vector<ServicePollDue> collect_due_service_polls(ServicePollTable& table, SteadyTime now) {
  std::vector<ServicePollDue> due;
  platform::MutexLock lock(table.mutex);
  for (auto& [key, entry] : table.entries) {
    if (entry.next_due > now) continue;
    entry.next_due = now + kPollInterval;
    due.push_back({entry.peer_id, entry.capability, entry.service});
  }
  return due;
}

void service_poll_tick(ServicePollTable& table, const ServicePollHooks& hooks, SteadyTime now) {
  for (const ServicePollDue& entry : collect_unanswered_service_polls(table, now)) {
    hooks.recover_channels(entry.peer_id);
    hooks.log_event("CHANNEL_RECOVER",
                    "peer=" + entry.peer_id + " reason=two_unanswered_service_probes");
  }
  for (const ServicePollDue& entry : collect_due_service_polls(table, now)) {
    const bool poll_mode = is_poll_capable(table, entry.peer_id, now);
    std::string marker;
    Packet packet;
    if (poll_mode) {
      marker = hooks.last_processed(entry.peer_id, entry.program_id);
      packet = hooks.make_packet("SERVICE_POLL", entry.peer_id,
                                 "service=" + entry.capability + "\nlast_processed=" + marker +
                                     "\n");
    } else {
      packet = hooks.make_packet("BOOTSTRAP_REQUEST", entry.peer_id, hooks.capabilities_text());
    }
    {
      platform::MutexLock lock(table.mutex);
      auto it = table.entries.find(service_poll_key(entry.peer_id, entry.capability));
      if (it != table.entries.end()) it->second.outstanding_packet_id = packet.id;
    }
    hooks.queue_urgent(packet);
    hooks.log_event("SERVICE_POLL_TX", "peer=" + entry.peer_id + " service=" + entry.capability +
                                           " mode=" +
                                           (poll_mode ? "service-poll" : "legacy-bootstrap") +
                                           " marker=" + marker);
  }
}

void run_service_poll(Node& node, NodeDispatch& dispatch, ProgramBus& bus) {
  dispatch.bind(node);  // this thread may be the node's first caller
  ServicePollHooks hooks;
  hooks.log_event = node.event_sink();
  hooks.recover_channels = [&node](std::string_view peer) {
    if (std::optional<LinkSocketId> link = peer_directory().find_peer_link(peer)) {
      node.links().close_link(*link);
      node.links().forget_link_socket(*link);
    }
    if (node.hooks().routes.schedule_contact_probe) {
      node.hooks().routes.schedule_contact_probe(node, peer, /*urgent=*/true);
    }
  };
  hooks.make_packet = [&dispatch](std::string_view type, std::string_view to,
                                  std::string payload) {
    return make_control_packet(dispatch.control(), PacketCategory::kControl, type, to, 2,
                               std::move(payload));
  };
  hooks.queue_urgent = [&dispatch](const Packet& packet) {
    if (dispatch.control().queue_contact_packet) {
      dispatch.control().queue_contact_packet(packet, /*weak=*/true);
    }
  };
  hooks.last_processed = [&bus](std::string_view peer, std::string_view program) {
    return bus.is_program_bus_open() ? bus.last_completed_message_for_peer(peer, program)
                                     : std::string();
  };
  hooks.capabilities_text = [&dispatch] {
    return dispatch.control().node_capabilities_text ? dispatch.control().node_capabilities_text()
                                                     : std::string();
  };
  while (node.is_running()) {
    service_poll_tick(dispatch.polls(), hooks, std::chrono::steady_clock::now());
    for (int i = 0; i < 10 && node.is_running(); ++i) {
      node.wait_for_stop(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace node
