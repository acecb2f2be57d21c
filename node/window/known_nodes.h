#pragma once
// The nodes the window knows of, for its strips of node buttons: ids from
// the route files, the node's endpoints and the senders ("from=<id>") of
// the main activity log, ordered recent first, then newest, then by id.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/peer.h"

namespace node {

inline constexpr int kKnownNodeKinds = 4;  // bootstrap, hard, soft, runtime

struct KnownNode {
  std::string node_id;  // 16 to 80 hexadecimal digits, never the own id
  int kind = 0;
  bool recent = false;
  bool active = false;
  std::int64_t last_seen = 0;
};

using KnownNodeList = std::vector<KnownNode>;

// What the lists are built from.
struct KnownNodeSources {
  std::filesystem::path node_dir;
  std::filesystem::path main_log;
  std::string own_id;           // empty: none to leave out
  std::vector<Peer> endpoints;  // the running node's peer list
};

// Node id -> the latest time it was seen as a sender in the log.
std::map<std::string, std::int64_t> collect_log_senders(const std::filesystem::path& main_log);
bool known_node_before(const KnownNode& a, const KnownNode& b);
// Adds or updates one entry; refuses bad ids and the own id.
void add_known_node(KnownNodeList& list, std::string_view own_id, int kind, std::string_view id,
                    std::int64_t last_seen);
// The sorted entries of one kind.
KnownNodeList collect_known_rerur(const KnownNodeSources& sources, int kind);
// One sorted list over all kinds, one entry per id.
KnownNodeList collect_all_known_rerur(const KnownNodeSources& sources);

}  // namespace node
