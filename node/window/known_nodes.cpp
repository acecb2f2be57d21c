// The nodes the window knows of.

#include "node/window/known_nodes.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace node {
namespace {

constexpr const char* kRouteFiles[] = {"bootstrap.dat", "peers.dat", "softpeers.dat"};

bool is_known_node_id(std::string_view id) {
  if (id.size() < 16 || id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

void read_route_file_ids(KnownNodeList& list, std::string_view own_id,
                         const std::filesystem::path& file, int kind) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    if (words >> first) add_known_node(list, own_id, kind, first, 0);
  }
}

}  // namespace

std::map<std::string, std::int64_t> collect_log_senders(const std::filesystem::path& main_log) {
  std::map<std::string, std::int64_t> senders;
  std::ifstream in(main_log, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::int64_t time = 0;
    if (!(words >> time) || time == 0) continue;
    std::string word;
    while (words >> word) {
      if (word.size() <= 4 || !word.starts_with("from=")) continue;
      const std::string id = word.substr(5);
      if (!is_known_node_id(id)) continue;
      auto [it, added] = senders.emplace(id, time);
      if (!added) it->second = std::max(it->second, time);
    }
  }
  return senders;
}

bool known_node_before(const KnownNode& a, const KnownNode& b) {
  if (a.recent != b.recent) return a.recent;
  if (a.last_seen != b.last_seen) return a.last_seen > b.last_seen;
  return a.node_id < b.node_id;
}

void add_known_node(KnownNodeList& list, std::string_view own_id, int kind, std::string_view id,
                    std::int64_t last_seen) {
  if (!is_known_node_id(id)) return;
  if (!own_id.empty() && id == own_id) return;
  auto it = std::find_if(list.begin(), list.end(), [&](const KnownNode& n) {
    return n.kind == kind && n.node_id == id;
  });
  if (it == list.end()) {
    list.push_back(KnownNode{std::string(id), kind, false, false, 0});
    it = list.end() - 1;
  }
  it->last_seen = std::max(it->last_seen, last_seen);
  it->recent = it->recent || last_seen != 0;
}

KnownNodeList collect_known_rerur(const KnownNodeSources& sources, int kind) {
  const std::map<std::string, std::int64_t> senders = collect_log_senders(sources.main_log);
  KnownNodeList list;
  switch (kind) {
    case 0:
      read_route_file_ids(list, sources.own_id, sources.node_dir / kRouteFiles[0], 0);
      break;
    case 1:
      for (const Peer& peer : sources.endpoints) {
        add_known_node(list, sources.own_id, 1, peer.node_id, 0);
      }
      read_route_file_ids(list, sources.own_id, sources.node_dir / kRouteFiles[1], 1);
      break;
    case 2:
      read_route_file_ids(list, sources.own_id, sources.node_dir / kRouteFiles[2], 2);
      break;
    case 3:
      for (const auto& [id, time] : senders) add_known_node(list, sources.own_id, 3, id, time);
      break;
    default:
      break;
  }
  for (KnownNode& entry : list) {
    const auto it = senders.find(entry.node_id);
    if (it == senders.end()) continue;
    entry.recent = true;
    entry.last_seen = std::max(entry.last_seen, it->second);
  }
  std::sort(list.begin(), list.end(), known_node_before);
  return list;
}

KnownNodeList collect_all_known_rerur(const KnownNodeSources& sources) {
  KnownNodeList merged;
  for (int kind = 0; kind < kKnownNodeKinds; ++kind) {
    for (const KnownNode& entry : collect_known_rerur(sources, kind)) {
      auto it = std::find_if(merged.begin(), merged.end(),
                             [&](const KnownNode& n) { return n.node_id == entry.node_id; });
      if (it == merged.end()) {
        merged.push_back(entry);
        continue;
      }
      it->recent = it->recent || entry.recent;
      it->last_seen = std::max(it->last_seen, entry.last_seen);
    }
  }
  std::sort(merged.begin(), merged.end(), known_node_before);
  return merged;
}

}  // namespace node
