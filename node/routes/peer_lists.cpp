// Capability text, master choice, service-poll entries, alternate
// endpoints and the peer-list parser.

#include "node/routes/peer_lists.h"

#include <sstream>

#include "node/core/text_util.h"
#include "node/routes/route_files.h"

namespace node {
namespace {

constexpr std::string_view kCapabilitiesPrefix = "capabilities=";

Peer endpoint_of(const PeerEntry& entry) { return Peer{entry.node_id, entry.host, entry.port}; }

std::optional<Peer> valid_or_none(Peer peer) {
  if (!is_valid_peer_endpoint(peer)) return std::nullopt;
  return peer;
}

}  // namespace

std::string node_capabilities_text(const std::vector<std::string>& words, bool bootstrap_mode) {
  std::string text;
  for (const std::string& word : words) {
    if (word == kBootstrapCapability) continue;
    if (!text.empty()) text += ',';
    text += word;
  }
  if (bootstrap_mode) {
    if (!text.empty()) text += ',';
    text += kBootstrapCapability;
  }
  return text;
}

std::string choose_master_node(const std::filesystem::path& dir) {
  std::string master = first_node_id_of_file(dir / kBootstrapFileName);
  if (master.empty()) master = first_node_id_of_file(dir / kPeersFileName);
  return master;
}

std::vector<PeerListLine> parse_peer_list(std::string_view payload) {
  std::string text(payload);
  for (std::size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at)) {
    text.replace(at, 2, "\n");
    ++at;
  }
  std::vector<PeerListLine> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(kCapabilitiesPrefix, 0) == 0) continue;
    std::istringstream words(line);
    PeerListLine entry;
    std::string port;
    std::string extra;
    if (!(words >> entry.node_id >> entry.host >> port) || (words >> extra)) continue;
    if (port.empty() || port.size() > 9 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    entry.port = std::stoi(port);
    lines.push_back(std::move(entry));
  }
  return lines;
}

void add_peer_capability(ServicePollTable& table, std::string_view peer_id,
                         std::string_view capability, std::string_view service, SteadyTime now) {
  platform::MutexLock lock(table.mutex);
  if (capability != kServicePollTransportCapability) {
    table.entries.erase(service_poll_key(peer_id, kServicePollTransportCapability));
  }
  const std::string key = service_poll_key(peer_id, capability);
  if (table.entries.count(key) != 0) return;
  ServicePollEntry entry;
  entry.peer_id = std::string(peer_id);
  entry.capability = std::string(capability);
  entry.service = std::string(service);
  entry.next_due = now + kServicePollFirstDelay;
  table.entries.emplace(key, std::move(entry));
}

void ensure_peer_capabilities(ServicePollTable& table, std::string_view peer_id, SteadyTime now) {
  platform::MutexLock lock(table.mutex);
  for (const auto& [key, entry] : table.entries) {
    if (entry.peer_id == peer_id) return;
  }
  ServicePollEntry entry;
  entry.peer_id = std::string(peer_id);
  entry.capability = kServicePollTransportCapability;
  entry.next_due = now + kServicePollFirstDelay;
  table.entries.emplace(service_poll_key(peer_id, kServicePollTransportCapability),
                        std::move(entry));
}

std::optional<Peer> find_alternate_endpoint(const ResolvedRouteTable& routes,
                                            const PeerDirectory& directory,
                                            std::string_view node_id, std::string_view avoid) {
  const auto avoided = [&](std::string_view id) { return !avoid.empty() && id == avoid; };
  if (std::optional<ResolvedRoute> route = routes.find(node_id);
      route && !avoided(route->endpoint.node_id) && is_valid_peer_endpoint(route->endpoint)) {
    return route->endpoint;
  }
  if (std::optional<PeerEntry> runtime = directory.find_runtime_peer(node_id);
      runtime && !avoided(runtime->node_id)) {
    return valid_or_none(endpoint_of(*runtime));
  }
  if (std::optional<PeerEntry> entry = directory.find_peer_endpoint(node_id);
      entry && !avoided(entry->node_id)) {
    return valid_or_none(endpoint_of(*entry));
  }
  return std::nullopt;
}

}  // namespace node
