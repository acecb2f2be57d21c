#pragma once
// The running node: identity, switches, the parts it owns (links,
// transaction store, delivery workers), every worker thread it starts and
// the order in which start and stop bring them up and down.
//
// Locks, outermost first (a thread holding one takes only later ones):
//   1. the NodeHandle mutex (around every start, stop and handle call);
//   2. the finance custody locks (kept by the services layer);
//   3. the route-file lock (route_file_mutex());
//   4. the TransportLinks map locks (the peer directory nests inside them);
//   5. leaf locks: peer list, capabilities, the transaction store lock, the
//      DeliveryWorkers lock, the node wait lock, the arbiter lock, the
//      bootstrap timer lock, the peer directory and the other layers' locks;
//   6. the debug-log throttle lock of the activity log, innermost.
// No lock is held across socket I/O, a sleep or a call into another layer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "node/core/activity_log.h"
#include "node/core/bounded_peer_list.h"
#include "node/core/identity.h"
#include "node/core/node_hooks.h"
#include "node/core/peer.h"
#include "node/core/persistent_transaction.h"
#include "node/core/tcp_links.h"
#include "platform/sync/mutex.h"

namespace node {

inline constexpr int kDefaultTcpPorts[] = {40127, 40128, 40129, 40130};
inline constexpr int kLanDiscoveryPort = 40150;
inline constexpr char kProgramBusFileName[] = "program_bus.sqlite";
inline constexpr char kVedevezMasterFlagName[] = "vedevez_master.flag";
// 28 characters and CR LF: 30 bytes.
inline constexpr std::string_view kVedevezMasterFlagText = "Kiv bootstrap Vedevez holder\r\n";
inline constexpr char kVedevezBackupCapability[] = "vedevez-backup/v1";
inline constexpr char kNodeTransportCapability[] = "node-transport/v1";

// The chess arbiter switch and its paths; off unless a program sets it.
struct ChessArbiterSettings {
  bool enabled = false;
  std::string program_path;   // kiv_chess
  std::string database_path;  // the arbiter's chess database
  std::string bus_path;       // the program bus kiv_chess opens
};

struct NodeOptions {
  std::filesystem::path node_dir = ".";  // where every node file lies
  bool bootstrap = false;                // initial bootstrap mode
  int configured_port = 0;               // first TCP candidate when not 0
  std::string bind_address = "0.0.0.0";  // tests bind 127.0.0.x
  NodeHooks hooks;
  ChessArbiterSettings chess_arbiter;
};

// The delivery lanes' threads and the condition they wait on. Members
// guarded by `mutex_`; any thread.
class DeliveryWorkers {
 public:
  DeliveryWorkers(TransactionStore& store, std::function<std::vector<std::string>()> connected,
                  std::function<bool(const PersistentTransaction&, const std::string&)> deliver);
  ~DeliveryWorkers();
  DeliveryWorkers(const DeliveryWorkers&) = delete;
  DeliveryWorkers& operator=(const DeliveryWorkers&) = delete;

  struct Lane {
    std::string name;
    int class_filter = 0;
    int lane_number = 0;
    int workers = 1;
  };
  // "immediate" (1, 1, x1), "background" (0, 1, x1), "gameplay" (-1, 2, x3),
  // "chess-refresh" (-1, 3, x1).
  static std::vector<Lane> lanes();

  // Sets running and starts one thread per lane worker, then the backlog
  // thread; nothing when already running. Bodies run inside a catch.
  void start_delivery_workers(std::function<void(const Lane& lane)> lane_body,
                              std::function<void()> backlog_body, EventSink sink);
  // Clears running, wakes every waiter and joins the workers in turn.
  void stop_delivery_workers();
  // Clears running and wakes every waiter without joining.
  void signal_stop();

  bool is_running() const { return running_; }
  // Wakes the lanes (new or due transactions).
  void wake_all();
  // Waits up to `timeout` or until woken or stopped; returns is_running().
  bool wait_for(std::chrono::milliseconds timeout);

  TransactionStore& store() { return store_; }
  std::vector<std::string> connected_peer_ids() const { return connected_(); }
  bool deliver(const PersistentTransaction& transaction, const std::string& lane) const {
    return deliver_ ? deliver_(transaction, lane) : false;
  }
  std::size_t thread_count() const;

 private:
  TransactionStore& store_;
  const std::function<std::vector<std::string>()> connected_;
  const std::function<bool(const PersistentTransaction&, const std::string&)> deliver_;
  std::atomic<bool> running_{false};
  mutable platform::Mutex mutex_;
  std::condition_variable condition_;
  std::uint64_t wake_count_ GUARDED_BY(mutex_) = 0;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
};

struct BootstrapTimer;

// See the lock list above. Built, started once, stopped once, destroyed.
class Node {
 public:
  // Loads or creates identity.dat in the node directory; starts nothing.
  explicit Node(NodeOptions options);
  // Only after stop_node or before start_node.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // ---- Lifecycle (called by NodeHandle under its mutex) ----
  // Opens the program bus at `path` (relative paths are taken in the node
  // directory), places vedevez_master.flag and the stream spool beside it
  // and publishes the node's runtime rows. False with `error` set.
  [[nodiscard]] bool configure_program_bus(const std::filesystem::path& path, std::string* error);
  // Brings everything up in the fixed order. False only when no TCP port
  // could be had and on_no_free_ports returned.
  bool start_node();
  // Clean shutdown; a second call returns at once.
  void stop_node();

  // ---- Bootstrap mode ----
  // In bootstrap mode: "vedevez-backup/v1" and vedevez_master.flag (30
  // bytes) when missing. False when the flag cannot be written.
  [[nodiscard]] bool sync_vedevez_holder_flag();
  // Switches bootstrap mode on for `seconds` (> 0). Throws
  // std::filesystem::filesystem_error when the museum folder cannot be made.
  void enable_bootstrap_mode(int seconds);

  // ---- State ----
  const std::string& node_id() const { return node_id_; }
  const NodeIdentity& identity() const { return identity_; }
  const std::filesystem::path& node_dir() const { return node_dir_; }
  bool is_running() const { return running_; }
  bool is_stopping() const { return stopping_; }
  bool is_bootstrap_mode() const { return bootstrap_mode_; }
  void set_bootstrap_mode(bool on) { bootstrap_mode_ = on; }
  bool is_force_relay() const { return force_relay_; }
  // The send paths refresh the copy from network_rules.dat.
  void set_force_relay(bool on) { force_relay_ = on; }
  bool is_history_restored() const { return history_restored_; }
  void set_history_restored(bool done) { history_restored_ = done; }
  int tcp_port() const { return links_.tcp_port(); }
  std::filesystem::path vedevez_master_flag_path() const;
  std::filesystem::path program_bus_path() const;
  bool is_program_bus_open() const;

  std::vector<std::string> capabilities() const;
  // Appends a valid capability word once; true when the word is valid.
  bool add_node_capability(std::string_view word);
  std::vector<Peer> peer_list() const;
  void set_peer_list(std::vector<Peer> peers);
  // Appends `peer` unless an entry has its node id; returns the first entry
  // with that id from before the call. Ids not in use at the entry's host,
  // answered or not, hold a bounded share of the list (bounded_peer_list.h).
  std::optional<Peer> add_to_peer_list(const Peer& peer);

  // ---- Parts ----
  TransportLinks& links() { return links_; }
  TransactionStore& transactions() { return transactions_; }
  DeliveryWorkers* delivery_workers() { return delivery_.get(); }
  const NodeHooks& hooks() const { return hooks_; }
  // Serialises read-modify-writes of peers.dat and softpeers.dat.
  platform::Mutex& route_file_mutex() { return route_file_mutex_; }

  // ---- Events and output ----
  void log_event(std::string_view kind, std::string_view text);
  EventSink event_sink();
  ActivityLog& activity_log() { return *log_; }
  void print_line(std::string_view line);

  // ---- Waiting (worker threads) ----
  // Waits on the node wait condition up to `timeout`, or until woken (a
  // mail refresh request) or stopped; true while running.
  bool wait_for_stop(std::chrono::milliseconds timeout);
  // Wakes the mail maintenance (and every waiter of the node condition).
  void request_mail_refresh();
  // Takes a pending mail refresh request.
  bool take_mail_refresh_request();

  // ---- Sending ----
  // One send without queueing: the routes' reach order (link, punched
  // route, relay circuit), or the link alone when the node has no routes.
  [[nodiscard]] bool try_send_to_peer(std::string_view peer_id, const Packet& packet, bool weak);
  // A live relay circuit ends at the peer (false without routes).
  bool has_relay_edge_to(std::string_view peer_id);
  // Over a link, else the routes' reach order; a contact probe when the
  // peer is unreachable and has neither a link nor a relay edge.
  [[nodiscard]] bool send_to_peer_or_probe(std::string_view peer_id, const Packet& packet,
                                           bool weak, bool quiet);
  // The peers that can be reached at once (the routes' view when built,
  // else the peers with a link).
  std::vector<std::string> connected_peer_ids();

  // Hands a packet that arrived by another way than a link (the punch
  // transport, relay circuits) to the dispatcher while the node runs.
  void dispatch_packet(const Packet& packet);

  // Sets the arbiter wake request when the arbiter switch is on.
  void wake_chess_arbiter();
  bool is_chess_arbiter_enabled() const { return chess_arbiter_.enabled; }
  const ChessArbiterSettings& chess_arbiter_settings() const { return chess_arbiter_; }
  // The arbiter thread's wait: up to `timeout`, or until a wake request or
  // the stop; takes the request and returns is_running().
  bool wait_for_arbiter_wake(std::chrono::milliseconds timeout);

 private:
  void start_worker(std::thread& thread, std::string_view name, NodeThreadBody body);
  void join_worker(std::thread& thread);
  bool listen_first_free_port();
  void start_delivery_workers();
  void load_route_tables();
  void rewrite_peers_file();
  void run_transaction_restore();
  void run_mail_relay_schedule();
  void run_stream_spool_loop();
  void cancel_bootstrap_timers();

  const std::filesystem::path node_dir_;
  NodeHooks hooks_;
  NodeIdentity identity_;
  std::string node_id_;
  std::unique_ptr<ActivityLog> log_;
  const int configured_port_;

  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> bootstrap_mode_{false};
  std::atomic<bool> force_relay_{false};
  std::atomic<bool> history_restored_{true};
  const ChessArbiterSettings chess_arbiter_;

  mutable platform::Mutex config_mutex_;
  std::filesystem::path flag_path_ GUARDED_BY(config_mutex_);
  std::filesystem::path bus_path_ GUARDED_BY(config_mutex_);
  std::vector<std::string> capabilities_ GUARDED_BY(config_mutex_);
  BoundedPeerList peer_list_ GUARDED_BY(config_mutex_);

  platform::Mutex route_file_mutex_;

  // The node wait lock and its condition.
  platform::Mutex wait_mutex_;
  std::condition_variable wait_condition_;
  bool mail_refresh_requested_ GUARDED_BY(wait_mutex_) = false;
  std::uint64_t wake_count_ GUARDED_BY(wait_mutex_) = 0;

  platform::Mutex arbiter_mutex_;
  std::condition_variable arbiter_condition_;
  bool arbiter_wake_ GUARDED_BY(arbiter_mutex_) = false;

  platform::Mutex timers_mutex_;
  std::vector<std::shared_ptr<BootstrapTimer>> bootstrap_timers_ GUARDED_BY(timers_mutex_);

  TransportLinks links_;
  TransactionStore transactions_;
  std::unique_ptr<DeliveryWorkers> delivery_;

  std::thread service_poll_;
  std::thread transaction_restore_;
  std::thread startup_discovery_;
  std::thread mail_maintenance_;
  std::thread vedevez_recovery_;
  std::thread mail_relay_schedule_;
  std::thread resend_;
  std::thread peer_refresh_;
  std::thread program_mail_bridge_;
  std::thread stream_spool_;
  std::thread chess_arbiter_thread_;
};

}  // namespace node
