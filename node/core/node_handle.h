#pragma once
// The handle a program holds on its node: it owns the running Node and
// serialises every start, stop and query behind one mutex. Calls return
// plain values, never references into the node.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/mail_entries.h"
#include "node/core/node.h"
#include "node/core/peer.h"
#include "platform/proc/proc.h"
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
  int stranger_peers = 0;  // runtime entries of ids not in use, as the bounds count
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
  // Start a beacon for the seed URL; true when it runs.
  std::function<bool(Node& node, const std::string& seed_url)> start_lan_seed;
  std::function<bool(Node& node, const std::string& seed_url)> start_bt_seed_beacon;
};

// The counts of the nodes known from the route files and this run.
struct PeerCounts {
  int bootstrap = 0;
  int known = 0;
  int soft = 0;
  int runtime = 0;
};

// One row of the relay page's capability table: what this node knows of
// one peer as an exit and as a user of this node's exit.
struct RelayRow {
  std::string peer;
  bool online = false;  // a link to the peer is held
  bool route = false;   // the peer directory has a usable endpoint for it
  bool use = false;     // our tunnel to it as exit is approved or active
  bool allow = false;   // its tunnel to us is approved or active, or it is permitted
  bool peer_exit_approved = false;
  bool local_exit_enabled = false;
  bool socks = false;  // the SOCKS listener relays through this peer
  std::int32_t socks_port = 0;
  std::uint32_t sessions = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
};

// What the handle asks of the mail and routes layers beside the node's own
// hooks; the operations on the node directory need no running node. Every
// member may be empty (the operation then gives its no-node result).
struct HandleHooks {
  // A new outbox mail; true when it was written and queued.
  std::function<bool(Node& node, std::string_view receiver, std::string_view body,
                     const std::vector<MailAttachment>& attachments)>
      send_outbox_mail;
  // Schedules the first outbox mail with the id again, forced; false when
  // none has the id or it was not queued.
  std::function<bool(Node& node, std::string_view mail_id)> retry_outbox_mail;
  // The rows of one mail folder ("receipts": one per receipt).
  std::function<std::vector<MailListEntry>(std::string_view folder)> mail_folder_rows;
  // Removes the id's files from every mail folder; true when one went.
  std::function<bool(std::string_view mail_id)> delete_mail;
  // Valid entries of softpeers.dat.
  std::function<int()> count_soft_peers;
};

// Members guarded by `mutex_`; any thread except the node's own threads
// (a node thread calling the handle while a stop waits for it would
// deadlock).
class NodeHandle {
 public:
  // `options` is the template of every node the handle builds (its
  // bootstrap field is replaced by start's argument).
  explicit NodeHandle(NodeOptions options, SeedHooks seeds = {}, HandleHooks layers = {});
  // Stops what runs.
  ~NodeHandle();
  NodeHandle(const NodeHandle&) = delete;
  NodeHandle& operator=(const NodeHandle&) = delete;

  // The program bus file; relative paths lie in the node directory.
  void set_program_bus_path(std::filesystem::path path);
  // On: every start first takes the node directory lock and is refused
  // while another holds it (last_error says who, base::node_directory_busy_text);
  // the lock goes with the node at stop. Off (the default): the program
  // holds the lock for its whole run itself.
  void set_directory_lock(bool on);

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
  // Queues the outbox mail of every peer again, without limit; the count
  // queued (0 without a running node or without a mail layer).
  std::uint32_t refresh_mail();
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
  // A copy of the node's peer list, in list order; empty without a node.
  std::vector<Peer> list_node_endpoints();
  // The directory's counts and the soft peers; no node needed.
  PeerCounts get_peer_counts();
  // A mail to `receiver` through the outbox; false without a running node
  // or for an empty receiver.
  bool send_mail(std::string_view receiver, std::string_view text,
                 const std::vector<MailAttachment>& attachments);
  // The outbox mail with the id again, forced; false when none has it.
  bool retry_mail(std::string_view mail_id);
  // Mail folder rows and deletion by id, on the node directory; no node
  // needed.
  std::vector<MailListEntry> mail_folder_rows(std::string_view folder);
  bool delete_mail(std::string_view mail_id);
  // Crypto control: a block for `seconds` (not 0) and the strong offer.
  bool block_crypto_peer(std::string_view node_id, std::uint64_t seconds);
  bool offer_strong_crypto(std::string_view node_id);
  // Relay tunnels and the SOCKS exit.
  bool request_relay_tunnel(std::string_view peer_id);
  bool reject_relay_request(std::string_view peer_id, std::string_view reason);
  bool revoke_relay_permission(std::string_view peer_id);
  bool approve_relay_request(std::string_view peer_id);
  bool cancel_relay_request(std::string_view peer_id);
  // Closes the active tunnel in which this node uses the peer, else the one
  // in which the peer uses this node.
  bool close_relay_tunnel(std::string_view peer_id);
  bool allow_relay_peer(std::string_view peer_id);
  // The capability table: SOCKS rows first, then use, online and route
  // rows, then by id; no row for the own id. Empty without a running node.
  std::vector<RelayRow> relay_rows();
  // The corridors: every tunnel, then the permitted peers without one.
  std::vector<RelayTunnel> describe_relay_permissions();
  // The first row usable as exit that is online and has a route, else the
  // first with a route; "" when none.
  std::string pick_exit_peer();
  bool relay_service_running();
  bool start_relay_service();
  void stop_relay_service();
  bool start_socks_exit(std::string_view exit_peer_id, int port);
  void stop_using_exit();
  // The seed files with the seed server asked to start; false without a
  // running node or a seed server.
  bool refresh_seed();
  // The beacons with the seed server's URL (the server is asked to start
  // first when it has none); false without a running node or a URL.
  bool start_lan_seed();
  bool start_bluetooth_seed();
  // Stop a beacon without the handle's lock; no node needed.
  void stop_lan_seed();
  void stop_bluetooth_seed();
  // One activity-log event of the running node (nothing without one).
  void log_event(std::string_view kind, std::string_view text);
  // The error text of the last failed start ("" when none).
  std::string last_error();

 private:
  bool has_running_node_locked() const REQUIRES(mutex_);
  bool start_beacon_locked(
      const std::function<bool(Node& node, const std::string& seed_url)>& start)
      REQUIRES(mutex_);
  template <typename Call>
  bool with_relay(Call&& call);

  platform::Mutex mutex_;
  NodeOptions options_ GUARDED_BY(mutex_);
  const SeedHooks seeds_;
  const HandleHooks layers_;
  std::filesystem::path program_bus_path_ GUARDED_BY(mutex_) = kProgramBusFileName;
  std::unique_ptr<Node> node_ GUARDED_BY(mutex_);
  std::string last_error_ GUARDED_BY(mutex_);
  bool takes_directory_lock_ GUARDED_BY(mutex_) = false;
  std::optional<platform::proc::LockFile> directory_lock_ GUARDED_BY(mutex_);
};

}  // namespace node
