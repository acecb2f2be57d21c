// The node handle: start, stop and the queries the programs make.

#include "node/core/node_handle.h"

#include <exception>
#include <utility>

#include "node/core/credential_lock.h"
#include "node/core/peer_directory.h"
#include "node/core/text_util.h"

namespace node {

NodeHandle::NodeHandle(NodeOptions options, SeedHooks seeds)
    : options_(std::move(options)), seeds_(std::move(seeds)) {}

NodeHandle::~NodeHandle() { stop(); }

void NodeHandle::set_program_bus_path(std::filesystem::path path) {
  platform::MutexLock lock(mutex_);
  program_bus_path_ = std::move(path);
}

bool NodeHandle::has_running_node_locked() const { return node_ && node_->is_running(); }

bool NodeHandle::start(bool bootstrap, bool serve_seed) {
  platform::MutexLock lock(mutex_);
  if (!is_node_unlocked(get_local_credential_state())) return false;
  if (has_running_node_locked()) return true;
  NodeOptions options = options_;
  options.bootstrap = bootstrap;
  node_.reset();
  node_ = std::make_unique<Node>(std::move(options));
  std::string error;
  if (!node_->configure_program_bus(program_bus_path_, &error)) {
    last_error_ = error;
    node_.reset();
    return false;
  }
  last_error_.clear();
  if (!node_->start_node()) {
    node_->stop_node();
    node_.reset();
    return false;
  }
  if (seeds_.refresh_seed_files) (void)seeds_.refresh_seed_files(node_.get(), serve_seed);
  return true;
}

void NodeHandle::stop() {
  platform::MutexLock lock(mutex_);
  if (seeds_.stop_bt_seed_beacon) seeds_.stop_bt_seed_beacon();
  if (seeds_.stop_lan_seed) seeds_.stop_lan_seed();
  if (seeds_.stop_seed_http_server) seeds_.stop_seed_http_server();
  if (node_) node_->stop_node();
  node_.reset();
}

bool NodeHandle::is_running() {
  platform::MutexLock lock(mutex_);
  return has_running_node_locked();
}

NodeStatus NodeHandle::status() {
  platform::MutexLock lock(mutex_);
  NodeStatus status;
  PeerDirectory& peers = peer_directory();
  status.bootstrap_peers = peers.bootstrap_peer_count();
  status.known_peers = peers.known_peer_count();
  status.runtime_peers = peers.runtime_peer_count();
  if (seeds_.seed_base_url) status.seed_url = seeds_.seed_base_url();
  if (!has_running_node_locked()) return status;
  status.running = true;
  status.node_id = node_->node_id();
  status.tcp_port = node_->tcp_port();
  status.bootstrap_mode = node_->is_bootstrap_mode();
  status.links = node_->links().link_count();
  status.connected_peers = node_->connected_peer_ids().size();
  status.pending_transactions = node_->transactions().pending_ids().size();
  status.endpoint_count = static_cast<int>(node_->peer_list().size());
  return status;
}

bool NodeHandle::enable_bootstrap(int seconds) {
  platform::MutexLock lock(mutex_);
  if (seconds <= 0 || !has_running_node_locked()) return false;
  node_->enable_bootstrap_mode(seconds);
  if (seeds_.refresh_seed_files) (void)seeds_.refresh_seed_files(node_.get(), true);
  return true;
}

bool NodeHandle::request_mail_refresh() {
  platform::MutexLock lock(mutex_);
  if (!has_running_node_locked()) return false;
  node_->request_mail_refresh();
  return true;
}

std::string NodeHandle::get_seed_url() {
  platform::MutexLock lock(mutex_);
  return seeds_.seed_base_url ? seeds_.seed_base_url() : std::string();
}

bool NodeHandle::send_chat(std::string_view node_id, std::string_view text) {
  platform::MutexLock lock(mutex_);
  if (node_id.empty() || !has_running_node_locked()) return false;
  const auto& send = node_->hooks().mail.send_chat_packet;
  if (!send) return false;
  send(*node_, node_id, text);
  return true;
}

std::string NodeHandle::lookup_node(std::string_view target, std::string_view purpose) {
  platform::MutexLock lock(mutex_);
  if (!has_running_node_locked() || !node_->hooks().routes.run_lookup) return "";
  return node_->hooks().routes.run_lookup(*node_, target, purpose);
}

std::string NodeHandle::resolve_node(std::string_view target) {
  platform::MutexLock lock(mutex_);
  if (!has_running_node_locked() || !node_->hooks().routes.run_resolve) return "";
  return node_->hooks().routes.run_resolve(*node_, target);
}

std::string NodeHandle::punch_node(std::string_view target) {
  platform::MutexLock lock(mutex_);
  if (!is_node_id(target) || !has_running_node_locked() || !node_->hooks().routes.run_punch) {
    return "";
  }
  return node_->hooks().routes.run_punch(*node_, target);
}

std::string NodeHandle::lookup_service(std::string_view capability) {
  platform::MutexLock lock(mutex_);
  if (!has_running_node_locked() || !node_->hooks().routes.run_service_lookup) return "";
  return node_->hooks().routes.run_service_lookup(*node_, capability);
}

std::vector<ServiceResult> NodeHandle::get_service_results(std::string_view query_id) {
  platform::MutexLock lock(mutex_);
  if (!node_ || !node_->hooks().routes.service_results) return {};
  return node_->hooks().routes.service_results(*node_, query_id);
}

void NodeHandle::log_event(std::string_view kind, std::string_view text) {
  platform::MutexLock lock(mutex_);
  if (has_running_node_locked()) node_->log_event(kind, text);
}

std::string NodeHandle::last_error() {
  platform::MutexLock lock(mutex_);
  return last_error_;
}

}  // namespace node
