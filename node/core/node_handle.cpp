// The node handle: start, stop and the queries the programs make.

#include "node/core/node_handle.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "node/core/credential_lock.h"
#include "node/core/crypto_control.h"
#include "node/core/node_directory_lock.h"
#include "node/core/peer_directory.h"
#include "node/core/text_util.h"

namespace node {

NodeHandle::NodeHandle(NodeOptions options, SeedHooks seeds, HandleHooks layers)
    : options_(std::move(options)), seeds_(std::move(seeds)), layers_(std::move(layers)) {}

NodeHandle::~NodeHandle() { stop(); }

void NodeHandle::set_program_bus_path(std::filesystem::path path) {
  platform::MutexLock lock(mutex_);
  program_bus_path_ = std::move(path);
}

void NodeHandle::set_directory_lock(bool on) {
  platform::MutexLock lock(mutex_);
  takes_directory_lock_ = on;
}

bool NodeHandle::has_running_node_locked() const { return node_ && node_->is_running(); }

bool NodeHandle::start(bool bootstrap, bool serve_seed) {
  platform::MutexLock lock(mutex_);
  last_error_.clear();
  if (!is_node_unlocked(get_local_credential_state())) return false;
  if (has_running_node_locked()) return true;
  node_.reset();
  if (takes_directory_lock_ && !directory_lock_) {
    std::string error;
    directory_lock_ = lock_node_directory(options_.node_dir, &error);
    if (!directory_lock_) {
      last_error_ = lock_refusal_text(options_.node_dir, error);
      return false;
    }
  }
  NodeOptions options = options_;
  options.bootstrap = bootstrap;
  node_ = std::make_unique<Node>(std::move(options));
  std::string error;
  if (!node_->configure_program_bus(program_bus_path_, &error)) {
    last_error_ = error;
    node_.reset();
    directory_lock_.reset();
    return false;
  }
  if (!node_->start_node()) {
    node_->stop_node();
    node_.reset();
    directory_lock_.reset();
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
  directory_lock_.reset();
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
  status.stranger_peers = peers.stranger_runtime_peer_count();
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

std::uint32_t NodeHandle::refresh_mail() {
  platform::MutexLock lock(mutex_);
  if (!has_running_node_locked()) return 0;
  const auto& refresh = node_->hooks().mail.refresh_outbox_mail;
  return refresh ? refresh(*node_) : 0;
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

std::vector<Peer> NodeHandle::list_node_endpoints() {
  platform::MutexLock lock(mutex_);
  if (!node_) return {};
  return node_->peer_list();
}

PeerCounts NodeHandle::get_peer_counts() {
  platform::MutexLock lock(mutex_);
  PeerDirectory& peers = peer_directory();
  PeerCounts counts;
  counts.bootstrap = peers.bootstrap_peer_count();
  counts.known = peers.known_peer_count();
  counts.soft = layers_.count_soft_peers ? layers_.count_soft_peers() : 0;
  counts.runtime = peers.runtime_peer_count();
  return counts;
}

bool NodeHandle::send_mail(std::string_view receiver, std::string_view text,
                           const std::vector<MailAttachment>& attachments) {
  platform::MutexLock lock(mutex_);
  if (receiver.empty() || !has_running_node_locked() || !layers_.send_outbox_mail) return false;
  return layers_.send_outbox_mail(*node_, receiver, text, attachments);
}

bool NodeHandle::retry_mail(std::string_view mail_id) {
  platform::MutexLock lock(mutex_);
  if (mail_id.empty() || !has_running_node_locked() || !layers_.retry_outbox_mail) return false;
  return layers_.retry_outbox_mail(*node_, mail_id);
}

std::vector<MailListEntry> NodeHandle::mail_folder_rows(std::string_view folder) {
  platform::MutexLock lock(mutex_);
  return layers_.mail_folder_rows ? layers_.mail_folder_rows(folder) : std::vector<MailListEntry>{};
}

bool NodeHandle::delete_mail(std::string_view mail_id) {
  platform::MutexLock lock(mutex_);
  // An empty id would name the record file of another mail.
  return !mail_id.empty() && layers_.delete_mail && layers_.delete_mail(mail_id);
}

bool NodeHandle::block_crypto_peer(std::string_view node_id, std::uint64_t seconds) {
  platform::MutexLock lock(mutex_);
  if (!has_running_node_locked() || node_id.empty() || seconds == 0) return false;
  return send_crypto_block(*node_, node_id, seconds);
}

bool NodeHandle::offer_strong_crypto(std::string_view node_id) {
  platform::MutexLock lock(mutex_);
  if (!has_running_node_locked() || node_id.empty()) return false;
  return send_crypto_offer(*node_, node_id);
}

// One relay manager operation on the running node; false without one or
// without a relay layer.
template <typename Call>
bool NodeHandle::with_relay(Call&& call) {
  platform::MutexLock lock(mutex_);
  if (!has_running_node_locked()) return false;
  return call(*node_, node_->hooks().relay);
}

bool NodeHandle::request_relay_tunnel(std::string_view peer) {
  return !peer.empty() && with_relay([peer](Node& n, const RelayHooks& r) {
           return r.request_relay_exit && r.request_relay_exit(n, peer);
         });
}

bool NodeHandle::reject_relay_request(std::string_view peer, std::string_view reason) {
  return !peer.empty() && with_relay([peer, reason](Node& n, const RelayHooks& r) {
           if (r.send_relay_reject && r.send_relay_reject(n, peer, reason)) return true;
           return r.revoke_relay_peer && r.revoke_relay_peer(n, peer);
         });
}

bool NodeHandle::revoke_relay_permission(std::string_view peer) {
  return !peer.empty() && with_relay([peer](Node& n, const RelayHooks& r) {
           return r.revoke_relay_peer && r.revoke_relay_peer(n, peer);
         });
}

bool NodeHandle::approve_relay_request(std::string_view peer) {
  // Without a request to answer, the peer is permitted for its next one.
  return !peer.empty() && with_relay([peer](Node& n, const RelayHooks& r) {
           if (r.send_relay_approve && r.send_relay_approve(n, peer)) return true;
           return r.allow_relay_peer && r.allow_relay_peer(n, peer);
         });
}

bool NodeHandle::close_relay_tunnel(std::string_view peer) {
  return !peer.empty() && with_relay([peer](Node& n, const RelayHooks& r) {
           if (!r.close_relay_tunnel) return false;
           return r.close_relay_tunnel(n, peer, kUsePeerAsExit) ||
                  r.close_relay_tunnel(n, peer, kPeerUsesUs);
         });
}

bool NodeHandle::cancel_relay_request(std::string_view peer) {
  return !peer.empty() && with_relay([peer](Node& n, const RelayHooks& r) {
           return r.send_relay_cancel && r.send_relay_cancel(n, peer);
         });
}

bool NodeHandle::allow_relay_peer(std::string_view peer) {
  return !peer.empty() && with_relay([peer](Node& n, const RelayHooks& r) {
           return r.allow_relay_peer && r.allow_relay_peer(n, peer);
         });
}

bool NodeHandle::start_relay_service() {
  return with_relay([](Node& n, const RelayHooks& r) {
    if (!r.enable_relays) return false;
    r.enable_relays(n);
    return true;
  });
}

void NodeHandle::stop_relay_service() {
  platform::MutexLock lock(mutex_);
  if (node_ && node_->hooks().relay.disable_relays) node_->hooks().relay.disable_relays(*node_);
}

bool NodeHandle::start_socks_exit(std::string_view peer, int port) {
  return !peer.empty() && with_relay([peer, port](Node& n, const RelayHooks& r) {
           return r.start_socks_exit && r.start_socks_exit(n, peer, port);
         });
}

void NodeHandle::stop_using_exit() {
  platform::MutexLock lock(mutex_);
  if (node_ && node_->hooks().relay.stop_socks_listener) {
    node_->hooks().relay.stop_socks_listener(*node_);
  }
}

bool NodeHandle::relay_service_running() {
  platform::MutexLock lock(mutex_);
  if (!node_ || !node_->hooks().relay.relay_service_state) return false;
  return node_->hooks().relay.relay_service_state(*node_).enabled;
}

std::vector<RelayTunnel> NodeHandle::describe_relay_permissions() {
  platform::MutexLock lock(mutex_);
  if (!has_running_node_locked() || !node_->hooks().relay.describe_relay_permissions) return {};
  return node_->hooks().relay.describe_relay_permissions(*node_);
}

namespace {

bool relay_row_before(const RelayRow& a, const RelayRow& b) {
  const auto flags = [](const RelayRow& r) { return std::tuple(r.socks, r.use, r.online, r.route); };
  if (flags(a) != flags(b)) return flags(a) > flags(b);  // true before false
  return a.peer < b.peer;
}

}  // namespace

std::vector<RelayRow> NodeHandle::relay_rows() {
  platform::MutexLock lock(mutex_);
  if (!has_running_node_locked()) return {};
  Node& node = *node_;
  const RelayHooks& relay = node.hooks().relay;
  const std::string own = node.node_id();
  std::map<std::string, RelayRow> rows;
  const auto row = [&rows, &own](const std::string& peer) -> RelayRow* {
    if (peer.empty() || peer == own) return nullptr;
    RelayRow& r = rows[peer];
    r.peer = peer;
    return &r;
  };
  const std::vector<std::string> linked = node.connected_peer_ids();
  const std::set<std::string> online(linked.begin(), linked.end());
  for (const Peer& peer : node.peer_list()) {
    if (RelayRow* r = row(peer.node_id)) r->online = r->online || online.contains(peer.node_id);
  }
  for (const PeerEntry& entry : peer_directory().all_known_peers()) {
    RelayRow* r = row(entry.node_id);
    if (r == nullptr) continue;
    r->route = true;
    r->online = r->online || entry.link_socket != kNoLink || entry.source == PeerSource::runtime;
  }
  if (relay.relay_tunnels_snapshot) {
    for (const RelayTunnel& t : relay.relay_tunnels_snapshot(node)) {
      RelayRow* r = row(t.peer);
      if (r == nullptr) continue;
      const bool ok =
          t.state == TunnelState::tunnel_approved || t.state == TunnelState::tunnel_active;
      if (t.direction == kPeerUsesUs) {
        r->allow = r->allow || ok;
      } else {
        r->use = r->use || ok;
        r->peer_exit_approved = r->peer_exit_approved || ok;
      }
    }
  }
  if (relay.relay_permitted_peers) {
    for (const std::string& peer : relay.relay_permitted_peers(node)) {
      if (RelayRow* r = row(peer)) r->allow = true;
    }
  }
  const RelayServiceState service =
      relay.relay_service_state ? relay.relay_service_state(node) : RelayServiceState{};
  std::vector<RelayRow> sorted;
  for (auto& [peer, r] : rows) {
    r.local_exit_enabled = service.enabled;
    r.socks = service.socks_listening && peer == service.socks_exit_peer;
    r.socks_port = r.socks ? service.socks_port : 0;
    if (relay.relay_traffic_of_peer) {
      const RelayTraffic traffic = relay.relay_traffic_of_peer(node, peer);
      r.sessions = static_cast<std::uint32_t>(traffic.sessions);
      r.bytes_in = static_cast<std::uint64_t>(traffic.bytes_in);
      r.bytes_out = static_cast<std::uint64_t>(traffic.bytes_out);
    }
    sorted.push_back(std::move(r));
  }
  std::sort(sorted.begin(), sorted.end(), relay_row_before);
  return sorted;
}

std::string NodeHandle::pick_exit_peer() {
  const std::vector<RelayRow> rows = relay_rows();
  for (const RelayRow& r : rows) {
    if (r.use && r.online && r.route) return r.peer;
  }
  for (const RelayRow& r : rows) {
    if (r.use && r.route) return r.peer;
  }
  return "";
}

bool NodeHandle::refresh_seed() {
  platform::MutexLock lock(mutex_);
  if (!has_running_node_locked() || !seeds_.refresh_seed_files) return false;
  return seeds_.refresh_seed_files(node_.get(), true);
}

bool NodeHandle::start_beacon_locked(
    const std::function<bool(Node& node, const std::string& seed_url)>& start) {
  if (!has_running_node_locked() || !start) return false;
  std::string url = seeds_.seed_base_url ? seeds_.seed_base_url() : std::string();
  if (url.empty()) {
    if (!seeds_.refresh_seed_files || !seeds_.refresh_seed_files(node_.get(), true)) return false;
    url = seeds_.seed_base_url ? seeds_.seed_base_url() : std::string();
  }
  return start(*node_, url);
}

bool NodeHandle::start_lan_seed() {
  platform::MutexLock lock(mutex_);
  return start_beacon_locked(seeds_.start_lan_seed);
}

bool NodeHandle::start_bluetooth_seed() {
  platform::MutexLock lock(mutex_);
  return start_beacon_locked(seeds_.start_bt_seed_beacon);
}

void NodeHandle::stop_lan_seed() {
  if (seeds_.stop_lan_seed) seeds_.stop_lan_seed();
}

void NodeHandle::stop_bluetooth_seed() {
  if (seeds_.stop_bt_seed_beacon) seeds_.stop_bt_seed_beacon();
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
