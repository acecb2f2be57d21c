#pragma once
// Service lookup answers: a bootstrap node answers SERVICE_LOOKUP_REQUEST
// from its own capabilities and the providers peers advertised to it (the
// dispatcher's service registry, 300 s fresh); the asking node keeps the
// found providers of its own pending queries (the routes' service lookup),
// hands them to the peer lists and records them on the program bus.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/activity_log.h"
#include "node/core/packet.h"
#include "node/core/packet_dispatcher.h"
#include "node/core/peer.h"
#include "node/routes/lookup_records.h"

namespace node {

class Node;
class NodeDispatch;
class NodeRoutes;
class ProgramBus;

inline constexpr std::int64_t kServiceProviderSeconds = 300;
inline constexpr std::int64_t kServiceLookupPastSeconds = 300;
inline constexpr std::int64_t kServiceLookupFutureSeconds = 60;

// What the lookup handlers need of the node. Empty members skip their step.
struct ServiceLookupContext {
  std::string own_id;
  std::function<int()> listen_port;
  std::function<bool()> is_bootstrap_mode;
  std::function<std::vector<std::string>()> own_capabilities;
  DispatcherTables* registry = nullptr;  // the registry and its mutex
  UnixClock unix_now;                    // empty: the system clock
  EventSink log_event;
  std::function<bool(std::string_view receiver, const ServiceLookupResponse& answer)>
      send_response;
  // The routes' pending queries: false when the query is not pending, of
  // another capability, or already has this provider.
  std::function<bool(const ServiceLookupResponse& answer)> add_service_answer;
  std::function<std::vector<BootstrapEntry>()> load_bootstrap_entries;
  std::function<void(std::string_view list, std::string_view reporter)> handle_peers;
  std::function<bool()> is_program_bus_open;
  std::function<bool(std::string_view capability, std::string_view provider, std::string_view ip,
                     int port, std::int64_t now, std::string* error)>
      record_program_service;
};

// The providers of the request's capability: this node first when it
// offers it ("127.0.0.1" and its TCP port), then the registry's providers
// heard within 300 s (older ones leave the registry).
std::vector<ServiceLookupResponse> collect_service_providers(const ServiceLookupContext& context,
                                                             const ServiceLookupRequest& request);

// CONTROL/SERVICE_LOOKUP_REQUEST: answered only in bootstrap mode, for a
// request of the packet's sender made within now - 300 .. now + 60.
void handle_service_lookup_request(const ServiceLookupContext& context, const Packet& packet,
                                   const Peer& sender);

// CONTROL/SERVICE_LOOKUP_RESPONSE: a found answer to a pending query of
// this node, observed by its sender.
void handle_service_lookup_response(const ServiceLookupContext& context, const Packet& packet,
                                    const Peer& sender);

// The context of a running node: its dispatcher's registry and senders,
// the routes' pending queries, its program bus (handle_peers stays empty).
ServiceLookupContext node_service_lookup_context(Node& node, NodeDispatch& dispatch,
                                                 NodeRoutes& routes, ProgramBus& bus);

}  // namespace node
