#pragma once
// The service poll: every poll entry of the tracker (a peer and a
// capability a program uses there) is polled every 30 s; a peer that leaves
// two polls in a row unanswered has its channels torn down and is probed
// again. Peers that advertise "node-transport/v1" or "service-poll/v1"
// get SERVICE_POLL, others a BOOTSTRAP_REQUEST (legacy-bootstrap mode).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/activity_log.h"
#include "node/core/packet.h"
#include "node/core/packet_dispatcher.h"

namespace node {

class Node;
class NodeDispatch;
class PeerDirectory;
class ProgramBus;

inline constexpr char kServicePollCapability[] = "service-poll/v1";

// One poll entry taken out of the tracker for sending or recovery.
struct ServicePollDue {
  std::string peer_id;
  std::string capability;
  std::string program_id;
};

// Sets the peer's poll capability from an advertised list (comma separated,
// entries trimmed of spaces, TABs, CRs and LFs), seen at `now`; what was
// seen past the freshness is taken out first, and of ids not in use in
// `directory`, answered or not, the oldest give way past
// kMaxStrangerServicePeers (null: every id counts as in use).
void record_peer_capabilities(ServicePollTable& table, std::string_view peer_id,
                              std::string_view list, SteadyTime now,
                              const PeerDirectory* directory = nullptr);

// True when the peer advertised a poll capability at most 300 s ago.
bool is_poll_capable(ServicePollTable& table, std::string_view peer_id, SteadyTime now);

// Entries whose reply deadline has passed lose their marker and are due
// again in 5 s; at the second miss in a row an entry is reported (for
// channel recovery) and its count starts over.
std::vector<ServicePollDue> collect_unanswered_service_polls(ServicePollTable& table,
                                                            SteadyTime now);

// Entries whose next poll has come; each is moved to now + 30 s.
std::vector<ServicePollDue> collect_due_service_polls(ServicePollTable& table, SteadyTime now);

// What one round needs of the node; every member must be set.
struct ServicePollHooks {
  EventSink log_event;
  // Closes the peer's link and schedules a contact probe in 30 s.
  std::function<void(std::string_view peer_id)> recover_channels;
  // A fresh CONTROL packet to the peer (new id, version 2, ttl 2, own port).
  std::function<Packet(std::string_view type, std::string_view to, std::string payload)>
      make_packet;
  std::function<void(const Packet& packet)> queue_urgent;
  // The id of the newest completed row of the peer and program; empty when
  // none or when the bus is closed.
  std::function<std::string(std::string_view peer_id, std::string_view program_id)>
      last_processed;
  std::function<std::string()> capabilities_text;
};

// One round at `now`: recovery of unanswered entries, then the due polls.
void service_poll_tick(ServicePollTable& table, const ServicePollHooks& hooks, SteadyTime now);

// The service poll thread of `node`: a round, then up to ten waits of
// 100 ms, until the node stops.
void run_service_poll(Node& node, NodeDispatch& dispatch, ProgramBus& bus);

}  // namespace node
