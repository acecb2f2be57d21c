// The peer directory: four lists of endpoints searched in order of trust,
// each found by id through an index, the standing of ids at addresses, and
// the runtime entries of ids not in use kept to a bound shared fairly
// between their hosts. Of the ids seen on one live link only the one it is
// filed under is kept past that bound by the link, so made-up ids on a
// connection kept open count like any others.

#include "node/core/peer_directory.h"

#include <algorithm>
#include <utility>

#include "node/core/activity_log.h"
#include "node/core/text_util.h"

namespace node {
namespace {

constexpr std::int64_t kLiveLinkHoldSeconds = 30;

bool is_usable(const PeerEntry& entry) { return !entry.host.empty() && entry.port != 0; }

// An (address, id) pair as an entry of its address's share.
std::string pair_key(std::string_view host, std::string_view node_id) {
  std::string key(host);
  key += ' ';
  key += node_id;
  return key;
}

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

void PeerDirectory::IndexedList::assign(std::vector<PeerEntry> list) {
  entries = std::move(list);
  by_id.clear();
  for (std::size_t i = 0; i < entries.size(); ++i) by_id.emplace(entries[i].node_id, i);
}

bool PeerDirectory::is_own_locked(std::string_view node_id) const {
  return !own_node_id_.empty() && node_id == own_node_id_;
}

void PeerDirectory::remove_own_locked() {
  if (own_node_id_.empty()) return;
  const std::string own = own_node_id_;
  for (IndexedList* list : {&bootstrap_, &known_, &soft_}) {
    if (list->by_id.find(own) == list->by_id.end()) continue;
    std::vector<PeerEntry> kept = std::move(list->entries);
    std::erase_if(kept, [&own](const PeerEntry& e) { return e.node_id == own; });
    list->assign(std::move(kept));
  }
  if (runtime_.find(own) != runtime_.end()) erase_runtime_locked(own);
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
  std::vector<PeerEntry> list;
  for (const auto& e : entries) {
    if (is_own_locked(e.node_id)) continue;
    list.push_back(make_entry(e.node_id, e.host, e.port, PeerSource::bootstrap));
  }
  bootstrap_.assign(std::move(list));
  for (const auto& e : bootstrap_.entries) settle_locked(e.node_id);
}

void PeerDirectory::set_known_peers(const std::vector<Peer>& peers) {
  platform::MutexLock lock(mutex_);
  std::vector<PeerEntry> list;
  for (const auto& p : peers) {
    if (is_own_locked(p.node_id)) continue;
    list.push_back(make_entry(p.node_id, p.host, p.port, PeerSource::known));
  }
  known_.assign(std::move(list));
  for (const auto& e : known_.entries) settle_locked(e.node_id);
}

void PeerDirectory::set_soft_peers(const std::vector<PeerEntry>& entries) {
  platform::MutexLock lock(mutex_);
  std::vector<PeerEntry> list;
  for (const auto& e : entries) {
    if (!is_own_locked(e.node_id)) list.push_back(e);
  }
  soft_.assign(std::move(list));
}

void PeerDirectory::note_runtime_peer(std::string_view node_id, std::string_view host,
                                      std::uint16_t port, LinkSocketId link_socket) {
  note_runtime_peer(node_id, host, port, link_socket, system_unix_seconds());
}

void PeerDirectory::set_link_locked(RuntimeEntry& runtime, LinkSocketId socket) {
  const LinkSocketId old = runtime.entry.link_socket;
  if (old == socket) return;
  if (old != kNoLink) {
    auto [first, last] = runtime_links_.equal_range(old);
    for (auto it = first; it != last; ++it) {
      if (it->second == runtime.entry.node_id) {
        runtime_links_.erase(it);
        break;
      }
    }
  }
  if (socket != kNoLink) runtime_links_.emplace(socket, runtime.entry.node_id);
  runtime.entry.link_socket = socket;
}

void PeerDirectory::note_runtime_peer(std::string_view node_id, std::string_view host,
                                      std::uint16_t port, LinkSocketId link_socket,
                                      std::int64_t now) {
  if (!is_node_id(node_id)) return;
  PeerEntry fresh = make_entry(node_id, host, port, PeerSource::runtime);
  platform::MutexLock lock(mutex_);
  if (is_own_locked(fresh.node_id) || !is_usable(fresh)) return;
  if (link_socket != kNoLink) file_link_locked(link_socket, fresh.node_id);
  auto it = runtime_.find(node_id);
  if (it == runtime_.end()) {
    fresh.last_seen = now;
    RuntimeEntry runtime{std::move(fresh), next_order_++};
    it = runtime_.emplace(runtime.entry.node_id, std::move(runtime)).first;
    runtime_order_.emplace(it->second.order, &it->second);
    set_link_locked(it->second, link_socket);
    settle_locked(it->first);
    return;
  }
  PeerEntry& old = it->second.entry;
  LinkSocketId old_link = old.link_socket;
  const bool endpoint_differs = old.host != fresh.host || old.port != fresh.port;
  if (old_link != kNoLink && old_link != link_socket && endpoint_differs &&
      now < old.last_seen + kLiveLinkHoldSeconds) {
    return;
  }
  if (endpoint_differs) old_link = kNoLink;
  old.host = std::move(fresh.host);
  old.port = fresh.port;
  old.last_seen = now;
  set_link_locked(it->second, link_socket == kNoLink ? old_link : link_socket);
  settle_locked(it->first);
}

void PeerDirectory::file_link_locked(LinkSocketId socket, const std::string& node_id) {
  std::string& filed = link_filings_[socket];
  if (filed == node_id) return;
  const std::string before = std::exchange(filed, node_id);
  // The id the link was filed under before still holds it, as one of the
  // strangers its host sent.
  if (!before.empty()) settle_locked(before);
}

bool PeerDirectory::is_filed_locked(const PeerEntry& entry) const {
  if (entry.link_socket == kNoLink) return false;
  const auto filed = link_filings_.find(entry.link_socket);
  return filed != link_filings_.end() && filed->second == entry.node_id;
}

void PeerDirectory::settle_locked(const std::string& node_id) {
  auto it = runtime_.find(node_id);
  if (it == runtime_.end()) return;
  const PeerEntry& entry = it->second.entry;
  if (is_filed_locked(entry) || standing_locked(node_id, entry.host) == Standing::in_use) {
    strangers_.remove(node_id);
    return;
  }
  // A sighting makes the entry the newest of its host.
  strangers_.add(entry.host, node_id);
  while (strangers_.size() > kMaxStrangerRuntimePeers) {
    const std::optional<std::string> gives_way = strangers_.next_to_give_way();
    if (!gives_way) break;
    erase_runtime_locked(*gives_way);
  }
}

void PeerDirectory::erase_runtime_locked(const std::string& node_id) {
  auto it = runtime_.find(node_id);
  strangers_.remove(node_id);
  if (it == runtime_.end()) return;
  set_link_locked(it->second, kNoLink);
  runtime_order_.erase(it->second.order);
  runtime_.erase(it);
}

void PeerDirectory::AddressPairs::add(std::string_view host, std::string_view node_id) {
  shares_.add(host, pair_key(host, node_id));
  at_[std::string(node_id)].emplace(host);
}

std::string PeerDirectory::AddressPairs::forget(const std::string& key) {
  (void)shares_.remove(key);
  const std::size_t space = key.find(' ');
  std::string id = key.substr(space + 1);
  if (auto it = at_.find(id); it != at_.end()) {
    it->second.erase(key.substr(0, space));
    if (it->second.empty()) at_.erase(it);
  }
  return id;
}

bool PeerDirectory::AddressPairs::holds(std::string_view node_id, std::string_view host) const {
  const Hosts* hosts = hosts_of(node_id);
  return hosts != nullptr && hosts->contains(host);
}

const PeerDirectory::AddressPairs::Hosts* PeerDirectory::AddressPairs::hosts_of(
    std::string_view node_id) const {
  const auto it = at_.find(node_id);
  return it == at_.end() ? nullptr : &it->second;
}

void PeerDirectory::note_answered(std::string_view node_id, std::string_view host) {
  if (!is_node_id(node_id) || host.empty()) return;
  platform::MutexLock lock(mutex_);
  answered_.add(host, node_id);
  while (answered_.shares().size() > kMaxAnsweredPeers) {
    const std::optional<std::string> gives_way = answered_.shares().next_to_give_way();
    if (!gives_way) break;
    settle_locked(answered_.forget(*gives_way));
  }
  // A listed entry that answered is in use.
  settle_locked(std::string(node_id));
}

void PeerDirectory::note_in_use(std::string_view node_id, std::string_view host) {
  if (!is_node_id(node_id) || host.empty()) return;
  platform::MutexLock lock(mutex_);
  if (in_use_.holds(node_id, host)) return;
  in_use_.add(host, node_id);
  while (in_use_.shares().held_by(host) > kMaxPeersInUsePerHost) {
    const std::optional<std::string> oldest = in_use_.shares().oldest_of(host);
    if (!oldest) break;
    settle_locked(in_use_.forget(*oldest));
  }
  while (in_use_.shares().size() > kMaxPeersInUse) {
    const std::optional<std::string> gives_way = in_use_.shares().next_to_give_way();
    if (!gives_way) break;
    settle_locked(in_use_.forget(*gives_way));
  }
  settle_locked(std::string(node_id));
}

bool PeerDirectory::is_listed_at_locked(std::string_view node_id, std::string_view host) const {
  for (const IndexedList* list : {&bootstrap_, &known_}) {
    auto [first, last] = list->by_id.equal_range(node_id);
    for (auto it = first; it != last; ++it) {
      if (list->entries[it->second].host == host) return true;
    }
  }
  return false;
}

Standing PeerDirectory::standing_locked(std::string_view node_id, std::string_view host) const {
  if (host.empty()) return Standing::stranger;
  if (in_use_.holds(node_id, host)) return Standing::in_use;
  if (!answered_.holds(node_id, host)) return Standing::stranger;
  return is_listed_at_locked(node_id, host) ? Standing::in_use : Standing::answered;
}

Standing PeerDirectory::standing_at(std::string_view node_id, std::string_view host) const {
  platform::MutexLock lock(mutex_);
  return standing_locked(node_id, host);
}

bool PeerDirectory::is_in_use_locked(std::string_view node_id) const {
  if (in_use_.hosts_of(node_id) != nullptr) return true;
  const AddressPairs::Hosts* answered = answered_.hosts_of(node_id);
  if (answered == nullptr) return false;
  return std::any_of(answered->begin(), answered->end(),
                     [&](const std::string& host) { return is_listed_at_locked(node_id, host); });
}

bool PeerDirectory::is_in_use(std::string_view node_id) const {
  platform::MutexLock lock(mutex_);
  return is_in_use_locked(node_id);
}

std::optional<std::string> PeerDirectory::counted_source(std::string_view node_id) const {
  platform::MutexLock lock(mutex_);
  if (is_in_use_locked(node_id)) return std::nullopt;
  if (auto it = runtime_.find(node_id); it != runtime_.end()) return it->second.entry.host;
  for (const IndexedList* list : {&bootstrap_, &known_, &soft_}) {
    auto [first, last] = list->by_id.equal_range(node_id);
    for (auto it = first; it != last; ++it) {
      if (is_usable(list->entries[it->second])) return list->entries[it->second].host;
    }
  }
  return std::string();
}

bool PeerDirectory::has_answered_locked(std::string_view node_id) const {
  return answered_.hosts_of(node_id) != nullptr || bootstrap_.by_id.contains(node_id) ||
         known_.by_id.contains(node_id);
}

bool PeerDirectory::has_answered(std::string_view node_id) const {
  platform::MutexLock lock(mutex_);
  return has_answered_locked(node_id);
}

std::optional<PeerEntry> PeerDirectory::find_peer_endpoint(std::string_view node_id) const {
  platform::MutexLock lock(mutex_);
  if (is_own_locked(node_id)) return std::nullopt;
  if (auto it = runtime_.find(node_id); it != runtime_.end()) return it->second.entry;
  for (const IndexedList* list : {&bootstrap_, &known_, &soft_}) {
    auto [first, last] = list->by_id.equal_range(node_id);
    for (auto it = first; it != last; ++it) {
      if (is_usable(list->entries[it->second])) return list->entries[it->second];
    }
  }
  return std::nullopt;
}

std::optional<PeerEntry> PeerDirectory::find_runtime_peer(std::string_view node_id) const {
  platform::MutexLock lock(mutex_);
  if (auto it = runtime_.find(node_id); it != runtime_.end()) return it->second.entry;
  return std::nullopt;
}

std::optional<LinkSocketId> PeerDirectory::find_peer_link(std::string_view node_id) const {
  platform::MutexLock lock(mutex_);
  auto it = runtime_.find(node_id);
  if (it == runtime_.end() || it->second.entry.link_socket == kNoLink) return std::nullopt;
  return it->second.entry.link_socket;
}

void PeerDirectory::drop_peer_link(LinkSocketId socket) {
  platform::MutexLock lock(mutex_);
  std::vector<std::string> holders;
  auto [first, last] = runtime_links_.equal_range(socket);
  for (auto it = first; it != last; ++it) holders.push_back(it->second);
  runtime_links_.erase(socket);
  link_filings_.erase(socket);
  for (const std::string& id : holders) {
    auto it = runtime_.find(id);
    if (it == runtime_.end()) continue;
    it->second.entry.link_socket = kNoLink;
    settle_locked(id);
  }
}

std::vector<PeerEntry> PeerDirectory::peer_endpoints_of(std::string_view node_id) const {
  platform::MutexLock lock(mutex_);
  std::vector<PeerEntry> result;
  const auto take = [&result](const PeerEntry& e) {
    if (!is_usable(e)) return;
    const bool seen = std::any_of(result.begin(), result.end(), [&](const PeerEntry& r) {
      return r.host == e.host && r.port == e.port;
    });
    if (!seen) result.push_back(e);
  };
  if (auto it = runtime_.find(node_id); it != runtime_.end()) take(it->second.entry);
  for (const IndexedList* list : {&bootstrap_, &known_, &soft_}) {
    auto [first, last] = list->by_id.equal_range(node_id);
    for (auto it = first; it != last; ++it) take(list->entries[it->second]);
  }
  return result;
}

std::vector<PeerEntry> PeerDirectory::all_known_peers() const {
  platform::MutexLock lock(mutex_);
  std::vector<PeerEntry> result;
  for (const auto& [order, runtime] : runtime_order_) result.push_back(runtime->entry);
  for (const IndexedList* list : {&bootstrap_, &known_, &soft_}) {
    for (const auto& e : list->entries) {
      if (is_usable(e)) result.push_back(e);
    }
  }
  return result;
}

std::vector<std::string> PeerDirectory::linked_peer_ids() const {
  platform::MutexLock lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [order, runtime] : runtime_order_) {
    if (runtime->entry.link_socket != kNoLink) ids.push_back(runtime->entry.node_id);
  }
  return ids;
}

int PeerDirectory::bootstrap_peer_count() const {
  platform::MutexLock lock(mutex_);
  return static_cast<int>(bootstrap_.entries.size());
}

int PeerDirectory::known_peer_count() const {
  platform::MutexLock lock(mutex_);
  return static_cast<int>(known_.entries.size());
}

int PeerDirectory::runtime_peer_count() const {
  platform::MutexLock lock(mutex_);
  return static_cast<int>(runtime_.size());
}

int PeerDirectory::stranger_runtime_peer_count() const {
  platform::MutexLock lock(mutex_);
  return static_cast<int>(std::count_if(runtime_.begin(), runtime_.end(), [&](const auto& r) {
    return standing_locked(r.first, r.second.entry.host) != Standing::in_use;
  }));
}

}  // namespace node
