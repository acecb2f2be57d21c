#pragma once
// The handle a program holds on its node: it owns the running Node and
// serialises every start, stop and query behind one mutex. Calls return
// plain values, never references into the node.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/node.h"
#include "platform/sync/mutex.h"

namespace node {

// A copy of what the node's status line shows.
struct NodeStatus {
  bool running = false;
  std::string node_id;
  int tcp_port = 0;
  bool bootstrap_mode = false;
  std::size_t links = 0;
  std::size_t connected_peers = 0;
  int bootstrap_peers = 0;
  int known_peers = 0;
  int runtime_peers = 0;
  std::size_t pending_transactions = 0;
  int endpoint_count = 0;  // entries of the node's peer list
  std::string seed_url;    // the seed server's base URL; empty without one
};

// The seed server and beacons of the services layer, as the handle drives
// them. Every member may be empty.
struct SeedHooks {
  // Gives the seed server the node's facts and writes the seed files; false
  // when no node or no seed server exists.
  std::function<bool(Node* node, bool start_server)> refresh_seed_files;
  std::function<void()> stop_seed_http_server;
  std::function<void()> stop_lan_seed;
  std::function<void()> stop_bt_seed_beacon;
  // The running seed server's base URL; empty while none runs.
  std::function<std::string()> seed_base_url;
};

// Members guarded by `mutex_`; any thread except the node's own threads
// (a node thread calling the handle while a stop waits for it would
// deadlock).
class NodeHandle {
 public:
  // `options` is the template of every node the handle builds (its
  // bootstrap field is replaced by start's argument).
  explicit NodeHandle(NodeOptions options, SeedHooks seeds = {});
  // Stops what runs.
  ~NodeHandle();
  NodeHandle(const NodeHandle&) = delete;
  NodeHandle& operator=(const NodeHandle&) = delete;

  // The program bus file; relative paths lie in the node directory.
  void set_program_bus_path(std::filesystem::path path);

  // Refuses (false) while the local credential is locked or damaged.
  // Builds a node, configures its program bus and starts it. True when a
  // node runs afterwards (also when one ran already).
  [[nodiscard]] bool start(bool bootstrap, bool serve_seed);
  // Stops the seed beacons, the seed server and the node, then deletes
  // the node. Harmless when nothing runs.
  void stop();

  bool is_running();
  NodeStatus status();
  // Bootstrap mode for `seconds` (> 0), then the seed files; false without
  // a running node or for seconds <= 0.
  [[nodiscard]] bool enable_bootstrap(int seconds);
  // Wakes the node's mail maintenance; false without a running node.
  bool request_mail_refresh();
  // The seed server's base URL; empty while none runs (no node needed).
  std::string get_seed_url();
  // Queues a chat text for `node_id`; false without a running node, for an
  // empty node id, or when the node has no mail layer.
  bool send_chat(std::string_view node_id, std::string_view text);
  // The reports of a lookup, a resolve and a service lookup of the running
  // node; "" without one, without routes or for a refused argument.
  std::string lookup_node(std::string_view target, std::string_view purpose);
  std::string resolve_node(std::string_view target);
  std::string lookup_service(std::string_view capability);
  // The punch report toward `target`; "" without a running node or for a
  // target that is not a node id.
  std::string punch_node(std::string_view target);
  // The providers received for a service lookup (a node is enough, running
  // or not); empty for an unknown query.
  std::vector<ServiceResult> get_service_results(std::string_view query_id);
  // One activity-log event of the running node (nothing without one).
  void log_event(std::string_view kind, std::string_view text);
  // The error text of the last failed start ("" when none).
  std::string last_error();

 private:
  bool has_running_node_locked() const REQUIRES(mutex_);

  platform::Mutex mutex_;
  NodeOptions options_ GUARDED_BY(mutex_);
  const SeedHooks seeds_;
  std::filesystem::path program_bus_path_ GUARDED_BY(mutex_) = kProgramBusFileName;
  std::unique_ptr<Node> node_ GUARDED_BY(mutex_);
  std::string last_error_ GUARDED_BY(mutex_);
};

}  // namespace node
