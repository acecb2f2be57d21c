#pragma once
// The small pieces around a node's relation to others: the capability text
// it sends in greetings, the master it names in a slave's HELLO, the
// service-poll entries of peers, another endpoint of a node, and the parser
// of received peer lists (whose merge into the route files is RouteStore's).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/packet_dispatcher.h"
#include "node/core/peer.h"
#include "node/core/peer_directory.h"
#include "node/routes/resolved_routes.h"

namespace node {

inline constexpr char kBootstrapCapability[] = "bootstrap";
inline constexpr std::chrono::seconds kServicePollFirstDelay{30};

// The words without any "bootstrap", joined by ",", with "bootstrap" last
// while the node is in bootstrap mode; empty when there is nothing.
std::string node_capabilities_text(const std::vector<std::string>& words, bool bootstrap_mode);

// The first word of bootstrap.dat, else of peers.dat (the first line that
// has one; the id is not tested); empty when neither has one.
std::string choose_master_node(const std::filesystem::path& dir);

// One endpoint of a received peer list.
struct PeerListLine {
  std::string node_id;
  std::string host;
  int port = 0;
};
// The lines of a PEERS or BOOTSTRAP_RESPONSE payload: backslash-n pairs
// become line breaks; "capabilities=" lines, empty lines and lines that are
// not exactly "<id> <host> <port>" with a decimal port are skipped. Nothing
// else is tested here.
std::vector<PeerListLine> parse_peer_list(std::string_view payload);

// Registers a capability of a peer for service polling (the first poll 30 s
// after `now`); a specific capability replaces the peer's
// "node-transport/v1" entry. An existing entry stays.
void add_peer_capability(ServicePollTable& table, std::string_view peer_id,
                         std::string_view capability, std::string_view service, SteadyTime now);
// Gives a peer without any entry the "node-transport/v1" one.
void ensure_peer_capabilities(ServicePollTable& table, std::string_view peer_id, SteadyTime now);

// An endpoint that leads to `node_id` and names a hop other than `avoid`
// (empty avoids nothing): the resolved route, else the runtime entry, else
// the first usable entry of the directory. nullopt when none is a valid
// endpoint.
std::optional<Peer> find_alternate_endpoint(const ResolvedRouteTable& routes,
                                            const PeerDirectory& directory,
                                            std::string_view node_id, std::string_view avoid);

}  // namespace node
