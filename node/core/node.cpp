// The Node: construction, the start sequence, the clean stop and the small
// thread bodies that belong to the node itself.
//
// Start brings the parts up in a fixed order (start_node); stop takes them
// down in the order below (stop_node) and joins every thread it started.
// Link readers and stream connections are waited for by the links' own
// stop, so no thread outlives the object it uses.

#include "node/core/node.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "base/owner_only.h"
#include "node/core/network_rules.h"
#include "node/core/packet_sender.h"
#include "node/core/peer_directory.h"

namespace node {
namespace {

constexpr std::size_t kMaxCapabilityLength = 64;

bool is_capability_word(std::string_view word) {
  if (word.empty() || word.size() > kMaxCapabilityLength) return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == ':' || c == '_';
  });
}

TransactionSummaryHooks transaction_summary_hooks(const NodeHooks& hooks) {
  TransactionSummaryHooks summary = hooks.mail.transaction_summary;
  if (!summary.chess_refresh_key) summary.chess_refresh_key = hooks.services.chess_refresh_key;
  return summary;
}

void print_to_stdout(std::string_view line) {
  std::string whole(line);
  whole += '\n';  // one write, so lines of several threads never mix
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// ---------------------------------------------------------------------------
// DeliveryWorkers

DeliveryWorkers::DeliveryWorkers(
    TransactionStore& store, std::function<std::vector<std::string>()> connected,
    std::function<bool(const PersistentTransaction&, const std::string&)> deliver)
    : store_(store), connected_(std::move(connected)), deliver_(std::move(deliver)) {}

DeliveryWorkers::~DeliveryWorkers() { stop_delivery_workers(); }

std::vector<DeliveryWorkers::Lane> DeliveryWorkers::lanes() {
  return {{"immediate", 1, 1, 1},
          {"background", 0, 1, 1},
          {"gameplay", -1, 2, 3},
          {"chess-refresh", -1, 3, 1}};
}

void DeliveryWorkers::start_delivery_workers(std::function<void(const Lane& lane)> lane_body,
                                             std::function<void()> backlog_body, EventSink sink) {
  if (running_.exchange(true)) return;
  auto guarded = [sink](std::string name, std::function<void()> body) {
    return [sink, name = std::move(name), body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        if (sink) sink("DELIVERY_ERROR", "lane=" + name + " error=" + e.what());
      } catch (...) {
        if (sink) sink("DELIVERY_ERROR", "lane=" + name + " error=unknown");
      }
    };
  };
  platform::MutexLock lock(mutex_);
  if (lane_body) {
    for (const Lane& lane : lanes()) {
      for (int i = 0; i < lane.workers; ++i) {
        threads_.emplace_back(guarded(lane.name, [lane_body, lane] { lane_body(lane); }));
      }
    }
  }
  if (backlog_body) threads_.emplace_back(guarded("connected-backlog", backlog_body));
}

void DeliveryWorkers::signal_stop() {
  running_ = false;
  platform::MutexLock lock(mutex_);
  ++wake_count_;
  condition_.notify_all();
}

void DeliveryWorkers::stop_delivery_workers() {
  signal_stop();
  std::vector<std::thread> threads;
  {
    platform::MutexLock lock(mutex_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

void DeliveryWorkers::wake_all() {
  platform::MutexLock lock(mutex_);
  ++wake_count_;
  condition_.notify_all();
}

bool DeliveryWorkers::wait_for(std::chrono::milliseconds timeout) {
  platform::MutexLock lock(mutex_);
  if (!running_) return false;
  const std::uint64_t seen = wake_count_;
  condition_.wait_for(lock.native(), timeout,
                      [&]() REQUIRES(mutex_) { return !running_ || wake_count_ != seen; });
  return running_;
}

std::size_t DeliveryWorkers::thread_count() const {
  platform::MutexLock lock(mutex_);
  return threads_.size();
}

// ---------------------------------------------------------------------------
// Node

Node::Node(NodeOptions options)
    : node_dir_(std::move(options.node_dir)),
      hooks_(std::move(options.hooks)),
      configured_port_(options.configured_port),
      chess_arbiter_(std::move(options.chess_arbiter)),
      links_(node_dir_,
             [this](std::string_view kind, std::string_view text) { log_event(kind, text); }),
      transactions_(
          node_dir_ / kTransactionFolderName,
          [this](std::string_view kind, std::string_view text) { log_event(kind, text); },
          transaction_summary_hooks(hooks_)) {
  identity_ = load_or_create_identity(node_dir_);
  node_id_ = identity_.node_id;
  log_ = std::make_unique<ActivityLog>(node_dir_, node_id_);
  base::narrow_node_directory(node_dir_);  // what an earlier version left readable
  capabilities_ = {"chat", "relay", "artifact-store"};
  flag_path_ = node_dir_ / kVedevezMasterFlagName;
  bus_path_ = node_dir_ / kProgramBusFileName;
  links_.set_tcp_port(configured_port_);
  links_.set_bind_address(options.bind_address);
  links_.set_stream_spool_path(node_dir_ / "Backup" / "network");
  peer_directory().set_own_node_id(node_id_);
  bootstrap_mode_ = options.bootstrap;
}

Node::~Node() {
  // A node that never started owns no threads; a started one was stopped.
  if (running_ && !stopping_) stop_node();
  cancel_bootstrap_timers();
}

void Node::log_event(std::string_view kind, std::string_view text) {
  if (log_) log_->write_event(kind, text);
  if (hooks_.observe_event) hooks_.observe_event(kind, text);
}

EventSink Node::event_sink() {
  return [this](std::string_view kind, std::string_view text) { log_event(kind, text); };
}

void Node::print_line(std::string_view line) {
  if (hooks_.print_line) {
    hooks_.print_line(line);
  } else {
    print_to_stdout(line);
  }
}

std::filesystem::path Node::vedevez_master_flag_path() const {
  platform::MutexLock lock(config_mutex_);
  return flag_path_;
}

std::filesystem::path Node::program_bus_path() const {
  platform::MutexLock lock(config_mutex_);
  return bus_path_;
}

bool Node::is_program_bus_open() const {
  return hooks_.services.bus.is_program_bus_open && hooks_.services.bus.is_program_bus_open();
}

std::vector<std::string> Node::capabilities() const {
  platform::MutexLock lock(config_mutex_);
  return capabilities_;
}

bool Node::add_node_capability(std::string_view word) {
  if (!is_capability_word(word)) return false;
  platform::MutexLock lock(config_mutex_);
  if (std::find(capabilities_.begin(), capabilities_.end(), word) == capabilities_.end()) {
    capabilities_.emplace_back(word);
  }
  return true;
}

std::vector<Peer> Node::peer_list() const {
  platform::MutexLock lock(config_mutex_);
  return peer_list_.list();
}

void Node::set_peer_list(std::vector<Peer> peers) {
  platform::MutexLock lock(config_mutex_);
  peer_list_.assign(std::move(peers));
}

std::optional<Peer> Node::add_to_peer_list(const Peer& peer) {
  const bool in_use = peer_directory().standing_at(peer.node_id, peer.host) == Standing::in_use;
  platform::MutexLock lock(config_mutex_);
  return peer_list_.add(peer, in_use);
}

bool Node::wait_for_stop(std::chrono::milliseconds timeout) {
  platform::MutexLock lock(wait_mutex_);
  if (!running_) return false;
  const std::uint64_t seen = wake_count_;
  wait_condition_.wait_for(lock.native(), timeout, [&]() REQUIRES(wait_mutex_) {
    return !running_.load() || wake_count_ != seen;
  });
  return running_;
}

void Node::request_mail_refresh() {
  platform::MutexLock lock(wait_mutex_);
  mail_refresh_requested_ = true;
  ++wake_count_;
  wait_condition_.notify_all();
}

bool Node::take_mail_refresh_request() {
  platform::MutexLock lock(wait_mutex_);
  return std::exchange(mail_refresh_requested_, false);
}

std::vector<std::string> Node::connected_peer_ids() {
  if (hooks_.routes.connected_peer_ids) return hooks_.routes.connected_peer_ids(*this);
  return links_.connected_peer_ids();
}

bool Node::try_send_to_peer(std::string_view peer_id, const Packet& packet, bool weak) {
  const RouteHooks& routes = hooks_.routes;
  return routes.try_send_to_peer ? routes.try_send_to_peer(*this, peer_id, packet, weak)
                                 : links_.send_packet_to_peer(peer_id, packet, weak);
}

bool Node::has_relay_edge_to(std::string_view peer_id) {
  const RouteHooks& routes = hooks_.routes;
  return routes.has_relay_edge_to && routes.has_relay_edge_to(*this, peer_id);
}

bool Node::send_to_peer_or_probe(std::string_view peer_id, const Packet& packet, bool weak,
                                 bool quiet) {
  if (has_deadline_passed()) return false;
  if (try_send_to_peer(peer_id, packet, weak)) return true;
  if (links_.has_link_to_peer(peer_id)) return false;
  if (has_relay_edge_to(peer_id)) return false;
  const RouteHooks& routes = hooks_.routes;
  if (routes.schedule_contact_probe) routes.schedule_contact_probe(*this, peer_id, !quiet);
  return false;
}

void Node::dispatch_packet(const Packet& packet) {
  if (is_running() && hooks_.handle_packet) hooks_.handle_packet(*this, packet);
}

void Node::wake_chess_arbiter() {
  if (!chess_arbiter_.enabled) return;
  platform::MutexLock lock(arbiter_mutex_);
  arbiter_wake_ = true;
  arbiter_condition_.notify_one();
}

bool Node::wait_for_arbiter_wake(std::chrono::milliseconds timeout) {
  platform::MutexLock lock(arbiter_mutex_);
  arbiter_condition_.wait_for(lock.native(), timeout, [&]() REQUIRES(arbiter_mutex_) {
    return !running_ || arbiter_wake_;
  });
  arbiter_wake_ = false;
  return running_;
}

void Node::start_worker(std::thread& thread, std::string_view name, NodeThreadBody body) {
  if (!body) return;
  thread = std::thread([this, kind = std::string(name) + "_ERROR", body = std::move(body)] {
    try {
      body(*this);
    } catch (const std::exception& e) {
      log_event(kind, e.what());
    } catch (...) {
      log_event(kind, "unknown error");
    }
  });
}

void Node::join_worker(std::thread& thread) {
  if (thread.joinable()) thread.join();
}

bool Node::listen_first_free_port() {
  std::vector<int> candidates;
  if (configured_port_ != 0) candidates.push_back(configured_port_);
  candidates.insert(candidates.end(), std::begin(kDefaultTcpPorts), std::end(kDefaultTcpPorts));
  for (int port : candidates) {
    links_.set_tcp_port(port);
    if (links_.listen_tcp([this](const Packet& packet) {
          if (hooks_.handle_packet) hooks_.handle_packet(*this, packet);
        })) {
      print_line("[PORT] using " + std::to_string(port));
      log_event("PORT", std::to_string(port));
      return true;
    }
  }
  links_.set_tcp_port(0);
  log_event("ERROR", "no_free_ports");
  print_line("No free ports!");
  if (hooks_.on_no_free_ports) {
    hooks_.on_no_free_ports();
  } else {
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return false;
}

bool Node::start_node() {
  // Before any thread of the node can write a transaction.
  if (const int removed = transactions_.remove_left_over_temporaries(); removed > 0) {
    log_event("TRANSACTION_TEMP_REMOVED", "count=" + std::to_string(removed));
  }
  running_ = true;
  // Contact runtime, then the service poll thread.
  add_node_capability(kNodeTransportCapability);
  if (hooks_.routes.start_contact_runtime) hooks_.routes.start_contact_runtime(*this);
  start_worker(service_poll_, "SERVICE_POLL", hooks_.services.run_service_poll);
  log_event("START", node_id_);

  if (hooks_.make_link_crypto) links_.set_crypto(hooks_.make_link_crypto(*this));
  if (hooks_.services.serve_stream_connection) {
    links_.set_stream_handoff(
        [this](platform::net::TcpStream& stream, const std::string& host, int port) {
          hooks_.services.serve_stream_connection(*this, stream, host, port);
        });
  }
  if (!listen_first_free_port()) {
    running_ = false;
    return false;
  }

  const NetworkRules rules = load_network_rules(node_dir_ / kNetworkRulesFileName);
  force_relay_ = rules.force_relay;
  if (hooks_.routes.start_punch_transport && !hooks_.routes.start_punch_transport(*this)) {
    log_event("PUNCH_UDP_FAILED", "port=" + std::to_string(tcp_port()));
  }

  history_restored_ = false;
  transactions_.set_index_loaded();
  start_worker(transaction_restore_, "TRANSACTION_RESTORE",
               hooks_.mail.run_transaction_restore
                   ? hooks_.mail.run_transaction_restore
                   : NodeThreadBody([](Node& node) { node.run_transaction_restore(); }));
  log_event("STARTUP_STAGE", "background-history-started");

  load_route_tables();
  start_worker(startup_discovery_, "STARTUP_DISCOVERY", hooks_.routes.run_startup_discovery);
  if (hooks_.routes.start_lan_discovery) hooks_.routes.start_lan_discovery(*this);
  start_worker(mail_maintenance_, "MAIL_MAINTENANCE", hooks_.mail.run_mail_maintenance);

  log_event("STARTUP_STAGE", "delivery-workers-starting");
  start_delivery_workers();
  start_worker(vedevez_recovery_, "VEDEVEZ_RECOVERY", hooks_.services.run_vedevez_recovery);
  start_worker(mail_relay_schedule_, "MAIL_RELAY_SCHEDULE",
               [](Node& node) { node.run_mail_relay_schedule(); });
  start_worker(resend_, "RESEND", hooks_.run_resend_loop);
  start_worker(peer_refresh_, "PEER_REFRESH", hooks_.routes.run_peer_refresh);

  if (is_program_bus_open()) {
    start_worker(stream_spool_, "STREAM_SPOOL", [](Node& node) { node.run_stream_spool_loop(); });
    start_worker(program_mail_bridge_, "PROGRAM_MAIL_BRIDGE", hooks_.mail.run_program_mail_bridge);
    log_event("PROGRAM_BUS_START", "consumer=node-" + node_id_);
    if (hooks_.routes.run_service_lookup) {
      hooks_.routes.run_service_lookup(*this, "chess-arbiter/v1");
    }
  }
  if (chess_arbiter_.enabled && hooks_.services.run_chess_arbiter_cycle) {
    start_worker(chess_arbiter_thread_, "CHESS_ARBITER", hooks_.services.run_chess_arbiter_cycle);
    log_event("CHESS_ARBITER_START", "program=" + chess_arbiter_.program_path +
                                         " database=" + chess_arbiter_.database_path);
    wake_chess_arbiter();
  }
  return true;
}

void Node::start_delivery_workers() {
  if (delivery_) delivery_->stop_delivery_workers();
  delivery_ = std::make_unique<DeliveryWorkers>(
      transactions_, [this] { return connected_peer_ids(); },
      [this](const PersistentTransaction& transaction, const std::string& lane) {
        return hooks_.mail.attempt_delivery &&
               hooks_.mail.attempt_delivery(*this, transaction, lane);
      });
  std::function<void(const DeliveryWorkers::Lane&)> lane_body;
  if (hooks_.mail.run_delivery_lane) {
    lane_body = [this](const DeliveryWorkers::Lane& lane) {
      hooks_.mail.run_delivery_lane(*this, *delivery_, lane.name, lane.class_filter,
                                    lane.lane_number);
    };
  }
  std::function<void()> backlog_body;
  if (hooks_.mail.run_connected_backlog) {
    backlog_body = [this] { hooks_.mail.run_connected_backlog(*this, *delivery_); };
  }
  delivery_->start_delivery_workers(std::move(lane_body), std::move(backlog_body), event_sink());
}

void Node::stop_node() {
  if (stopping_.exchange(true)) return;
  {
    platform::MutexLock lock(wait_mutex_);
    running_ = false;
  }
  bootstrap_mode_ = false;
  cancel_bootstrap_timers();
  {
    platform::MutexLock lock(arbiter_mutex_);
    arbiter_condition_.notify_all();
  }
  {
    platform::MutexLock lock(wait_mutex_);
    wait_condition_.notify_all();
  }
  if (delivery_) delivery_->signal_stop();
  join_worker(service_poll_);
  if (hooks_.routes.stop_contact_runtime) hooks_.routes.stop_contact_runtime(*this);
  if (hooks_.routes.stop_punch_transport) hooks_.routes.stop_punch_transport(*this);
  platform::net::wake_tcp_listener(static_cast<std::uint16_t>(tcp_port()));
  links_.stop_transport_links();
  if (hooks_.routes.stop_relays) hooks_.routes.stop_relays(*this);
  if (hooks_.routes.stop_lan_discovery) hooks_.routes.stop_lan_discovery(*this);

  join_worker(startup_discovery_);
  join_worker(transaction_restore_);
  if (delivery_) delivery_->stop_delivery_workers();
  join_worker(vedevez_recovery_);
  join_worker(mail_relay_schedule_);
  join_worker(resend_);
  join_worker(peer_refresh_);
  join_worker(program_mail_bridge_);
  join_worker(mail_maintenance_);
  join_worker(stream_spool_);
  join_worker(chess_arbiter_thread_);

  if (hooks_.services.bus.close_program_bus) hooks_.services.bus.close_program_bus();
  if (hooks_.clear_node_tables) hooks_.clear_node_tables(*this);
  rewrite_peers_file();
  log_event("SHUTDOWN", "clean exit");
  print_line("[SHUTDOWN] clean exit");
}

void Node::load_route_tables() {
  if (hooks_.routes.load_route_tables) hooks_.routes.load_route_tables(*this);
}

void Node::rewrite_peers_file() {
  if (hooks_.routes.rewrite_peers_file) hooks_.routes.rewrite_peers_file(*this);
}

void Node::run_transaction_restore() {
  const int restored =
      transactions_.restore_transactions([this] { return is_running(); }, system_unix_seconds());
  log_event("TRANSACTION_RESTORE_DONE", "restored=" + std::to_string(restored));
  history_restored_ = true;
}

void Node::run_mail_relay_schedule() {
  while (is_running()) {
    try {
      if (hooks_.mail.schedule_relay_mail) hooks_.mail.schedule_relay_mail(*this, "", false);
    } catch (const std::exception& e) {
      log_event("MAIL_RELAY_SCHEDULE_ERROR", e.what());
    }
    for (int i = 0; i < 50 && is_running(); ++i) wait_for_stop(std::chrono::milliseconds(100));
  }
}

void Node::run_stream_spool_loop() {
  while (is_running()) {
    try {
      if (hooks_.services.process_stream_spool) hooks_.services.process_stream_spool(*this);
    } catch (const std::exception& e) {
      log_event("STREAM_SPOOL_ERROR", e.what());
    }
    for (int i = 0; i < 5 && is_running(); ++i) wait_for_stop(std::chrono::milliseconds(100));
  }
}

}  // namespace node
