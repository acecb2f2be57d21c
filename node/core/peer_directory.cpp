// The peer directory: four lists of endpoints searched in order of trust.

#include "node/core/peer_directory.h"

#include <algorithm>
#include <utility>

#include "node/core/activity_log.h"

namespace node {
namespace {

constexpr std::int64_t kLiveLinkHoldSeconds = 30;

bool is_usable(const PeerEntry& entry) { return !entry.host.empty() && entry.port != 0; }

PeerEntry make_entry(std::string_view node_id, std::string_view host, int port, PeerSource source) {
  PeerEntry entry;
  entry.node_id = std::string(node_id);
  entry.host = std::string(host);
  entry.port = static_cast<std::uint16_t>(port);
  entry.source = source;
  return entry;
}

}  // namespace

PeerDirectory& peer_directory() {
  static PeerDirectory* directory =
      new PeerDirectory();  // never destroyed: threads may outlive exit
  return *directory;
}

bool PeerDirectory::is_own_locked(std::string_view node_id) const {
  return !own_node_id_.empty() && node_id == own_node_id_;
}

void PeerDirectory::remove_own_locked() {
  if (own_node_id_.empty()) return;
  const std::string own = own_node_id_;
  for (auto* list : {&bootstrap_, &known_, &soft_, &runtime_}) {
    std::erase_if(*list, [&own](const PeerEntry& e) { return e.node_id == own; });
  }
}

void PeerDirectory::set_own_node_id(std::string_view node_id) {
  platform::MutexLock lock(mutex_);
  own_node_id_ = std::string(node_id);
  remove_own_locked();
}

std::string PeerDirectory::own_node_id() const {
  platform::MutexLock lock(mutex_);
  return own_node_id_;
}

void PeerDirectory::set_bootstrap_peers(const std::vector<BootstrapEntry>& entries) {
  platform::MutexLock lock(mutex_);
  bootstrap_.clear();
  for (const auto& e : entries) {
    if (is_own_locked(e.node_id)) continue;
    bootstrap_.push_back(make_entry(e.node_id, e.host, e.port, PeerSource::bootstrap));
  }
}

void PeerDirectory::set_known_peers(const std::vector<Peer>& peers) {
  platform::MutexLock lock(mutex_);
  known_.clear();
  for (const auto& p : peers) {
    if (is_own_locked(p.node_id)) continue;
    known_.push_back(make_entry(p.node_id, p.host, p.port, PeerSource::known));
  }
}

void PeerDirectory::set_soft_peers(const std::vector<PeerEntry>& entries) {
  platform::MutexLock lock(mutex_);
  soft_.clear();
  for (const auto& e : entries) {
    if (!is_own_locked(e.node_id)) soft_.push_back(e);
  }
}

void PeerDirectory::note_runtime_peer(std::string_view node_id, std::string_view host,
                                      std::uint16_t port, LinkSocketId link_socket) {
  note_runtime_peer(node_id, host, port, link_socket, system_unix_seconds());
}

void PeerDirectory::note_runtime_peer(std::string_view node_id, std::string_view host,
                                      std::uint16_t port, LinkSocketId link_socket,
                                      std::int64_t now) {
  PeerEntry fresh = make_entry(node_id, host, port, PeerSource::runtime);
  fresh.link_socket = link_socket;
  platform::MutexLock lock(mutex_);
  if (is_own_locked(fresh.node_id) || !is_usable(fresh)) return;
  auto it = std::find_if(runtime_.begin(), runtime_.end(),
                         [&](const PeerEntry& e) { return e.node_id == fresh.node_id; });
  if (it == runtime_.end()) {
    fresh.last_seen = now;
    runtime_.push_back(std::move(fresh));
    return;
  }
  LinkSocketId old_link = it->link_socket;
  const bool endpoint_differs = it->host != fresh.host || it->port != fresh.port;
  if (old_link != kNoLink && old_link != fresh.link_socket && endpoint_differs &&
      now < it->last_seen + kLiveLinkHoldSeconds) {
    return;
  }
  if (endpoint_differs) old_link = kNoLink;
  *it = std::move(fresh);
  it->last_seen = now;
  if (it->link_socket == kNoLink && old_link != kNoLink) it->link_socket = old_link;
}

std::optional<PeerEntry> PeerDirectory::find_peer_endpoint(std::string_view node_id) const {
  platform::MutexLock lock(mutex_);
  if (is_own_locked(node_id)) return std::nullopt;
  for (const auto* list : {&runtime_, &bootstrap_, &known_, &soft_}) {
    for (const auto& e : *list) {
      if (e.node_id == node_id && is_usable(e)) return e;
    }
  }
  return std::nullopt;
}

std::optional<PeerEntry> PeerDirectory::find_runtime_peer(std::string_view node_id) const {
  platform::MutexLock lock(mutex_);
  for (const auto& e : runtime_) {
    if (e.node_id == node_id && is_usable(e)) return e;
  }
  return std::nullopt;
}

std::optional<LinkSocketId> PeerDirectory::find_peer_link(std::string_view node_id) const {
  platform::MutexLock lock(mutex_);
  for (const auto& e : runtime_) {
    if (e.node_id == node_id && is_usable(e) && e.link_socket != kNoLink) return e.link_socket;
  }
  return std::nullopt;
}

void PeerDirectory::drop_peer_link(LinkSocketId socket) {
  platform::MutexLock lock(mutex_);
  for (auto& e : runtime_) {
    if (e.link_socket == socket) e.link_socket = kNoLink;
  }
}

std::vector<PeerEntry> PeerDirectory::peer_endpoints_of(std::string_view node_id) const {
  platform::MutexLock lock(mutex_);
  std::vector<PeerEntry> result;
  for (const auto* list : {&runtime_, &bootstrap_, &known_, &soft_}) {
    for (const auto& e : *list) {
      if (e.node_id != node_id || !is_usable(e)) continue;
      const bool seen = std::any_of(result.begin(), result.end(), [&](const PeerEntry& r) {
        return r.host == e.host && r.port == e.port;
      });
      if (!seen) result.push_back(e);
    }
  }
  return result;
}

std::vector<PeerEntry> PeerDirectory::all_known_peers() const {
  platform::MutexLock lock(mutex_);
  std::vector<PeerEntry> result;
  for (const auto* list : {&runtime_, &bootstrap_, &known_, &soft_}) {
    for (const auto& e : *list) {
      if (is_usable(e)) result.push_back(e);
    }
  }
  return result;
}

bool PeerDirectory::has_answered(std::string_view node_id) const {
  platform::MutexLock lock(mutex_);
  const auto is_id = [node_id](const PeerEntry& e) { return e.node_id == node_id; };
  return std::any_of(bootstrap_.begin(), bootstrap_.end(), is_id) ||
         std::any_of(known_.begin(), known_.end(), is_id) ||
         std::any_of(runtime_.begin(), runtime_.end(),
                     [&](const PeerEntry& e) { return is_id(e) && e.link_socket != kNoLink; });
}

int PeerDirectory::bootstrap_peer_count() const {
  platform::MutexLock lock(mutex_);
  return static_cast<int>(bootstrap_.size());
}

int PeerDirectory::known_peer_count() const {
  platform::MutexLock lock(mutex_);
  return static_cast<int>(known_.size());
}

int PeerDirectory::runtime_peer_count() const {
  platform::MutexLock lock(mutex_);
  return static_cast<int>(runtime_.size());
}

}  // namespace node
