// Refresh passes, the bootstrap-request time-out watch and discovered
// endpoints.

#include "node/routes/peer_refresh.h"

#include <algorithm>
#include <random>

#include "node/core/text_util.h"

namespace node {
namespace {

constexpr std::size_t kNewestKnown = 5;
constexpr std::size_t kMostSeenSoft = 5;
constexpr std::size_t kOldestSoft = 3;

bool keeps_running(const RefreshContext& c) {
  return (!c.is_running || c.is_running()) && !(c.is_bootstrap_mode && c.is_bootstrap_mode());
}

double uniform(const RefreshContext& c) {
  if (c.uniform) return c.uniform();
  return std::uniform_real_distribution<double>(0.0, 1.0)(thread_random_generator());
}

void log(const RefreshContext& c, std::string_view kind, std::string_view text) {
  if (c.log_event) c.log_event(kind, text);
}

// Adds the endpoint of each of the first `limit` records (all when limit is
// 0) while fewer than kProbesPerPass are chosen.
template <class Record>
void choose_from(const std::vector<Record>& records, std::size_t limit, std::string_view own_id,
                 std::vector<Peer>& chosen) {
  const std::size_t end = limit == 0 ? records.size() : std::min(limit, records.size());
  for (std::size_t i = 0; i < end && chosen.size() < kProbesPerPass; ++i) {
    const Peer& p = records[i].endpoint;
    if (!is_valid_peer_endpoint(p) || p.node_id == own_id) continue;
    const bool taken = std::any_of(chosen.begin(), chosen.end(), [&](const Peer& c) {
      return c.node_id == p.node_id && c.host == p.host && c.port == p.port;
    });
    if (!taken) chosen.push_back(p);
  }
}

void probe_all(const RefreshContext& c, const std::vector<Peer>& chosen, std::string_view note) {
  for (const Peer& peer : chosen) {
    if (!keeps_running(c)) break;
    if (c.send_bootstrap_request) c.send_bootstrap_request(peer, note);
  }
}

}  // namespace

std::int64_t refresh_delay(std::int64_t base, double u) {
  const auto value = static_cast<std::int64_t>(static_cast<double>(base) * (0.8 + 0.4 * u));
  return std::max<std::int64_t>(1, value);
}

RefreshSchedule start_refresh_schedule(std::int64_t now) {
  RefreshSchedule schedule;
  schedule.next_bootstrap = now;
  schedule.next_peers = now + 30;
  schedule.next_soft = now + 60;
  return schedule;
}

void refresh_tick(const RefreshContext& c, RefreshSchedule& s,
                  const std::function<std::int64_t()>& clock) {
  const auto bootstrap_mode = [&] { return c.is_bootstrap_mode && c.is_bootstrap_mode(); };
  const std::int64_t now = clock();
  if (bootstrap_mode()) {
    s.next_bootstrap = now + refresh_delay(kBootstrapPassBase, uniform(c));
    s.next_peers = now + refresh_delay(kPeersPassBase, uniform(c));
    s.next_soft = now + refresh_delay(kSoftPassBase, uniform(c));
    return;
  }
  if (now >= s.next_bootstrap) {
    refresh_bootstrap_peers(c, s.bootstrap_cursor);
    s.next_bootstrap = clock() + refresh_delay(kBootstrapPassBase, uniform(c));
  }
  if (!bootstrap_mode() && now >= s.next_peers) {
    refresh_peers(c);
    s.next_peers = clock() + refresh_delay(kPeersPassBase, uniform(c));
  }
  if (!bootstrap_mode() && now >= s.next_soft) {
    refresh_soft_peers(c);
    s.next_soft = clock() + refresh_delay(kSoftPassBase, uniform(c));
  }
}

void refresh_bootstrap_peers(const RefreshContext& c, std::size_t& cursor) {
  const std::vector<BootstrapEntry> entries = load_bootstrap_entries(c.store.dir());
  if (entries.empty()) return;
  const std::size_t batch = std::min(kBootstrapBatch, entries.size());
  std::size_t sent = 0;
  for (std::size_t k = 0; k < batch && keeps_running(c); ++k) {
    const BootstrapEntry& entry = entries[(k + cursor) % entries.size()];
    if (entry.node_id == c.store.own_id()) continue;
    if (c.send_refresh_request) c.send_refresh_request(Peer{entry.node_id, entry.host, entry.port});
    ++sent;
  }
  cursor = (cursor + batch) % entries.size();
  log(c, "REFRESH_BOOTSTRAP", "sent=" + std::to_string(sent) + "/" + std::to_string(batch));
}

std::vector<Peer> choose_known_peers(std::vector<PeerFileRecord> records, std::string_view own_id) {
  records = sort_unique_peer_records(std::move(records));
  std::vector<Peer> chosen;
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.last_success > b.last_success; });
  choose_from(records, kNewestKnown, own_id, chosen);
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.last_success < b.last_success; });
  choose_from(records, 0, own_id, chosen);
  return chosen;
}

std::vector<Peer> choose_soft_peers(std::vector<SoftPeerRecord> records, std::string_view own_id) {
  std::vector<Peer> chosen;
  std::stable_sort(records.begin(), records.end(), soft_peer_refresh_before<SoftPeerRecord>);
  choose_from(records, kMostSeenSoft, own_id, chosen);
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.last_seen < b.last_seen; });
  choose_from(records, kOldestSoft, own_id, chosen);
  std::shuffle(records.begin(), records.end(), thread_random_generator());
  choose_from(records, 0, own_id, chosen);
  return chosen;
}

void refresh_peers(const RefreshContext& c) {
  const std::vector<Peer> chosen =
      choose_known_peers(load_known_peers(c.store.dir()), c.store.own_id());
  probe_all(c, chosen, "peer");
  log(c, "REFRESH_PEERS", "checked=" + std::to_string(chosen.size()));
}

void refresh_soft_peers(const RefreshContext& c) {
  const std::vector<Peer> chosen = choose_soft_peers(c.store.soft_peers(), c.store.own_id());
  probe_all(c, chosen, "soft");
  log(c, "REFRESH_SOFT", "checked=" + std::to_string(chosen.size()));
}

void run_peer_maintenance(const RefreshContext& c, ControlTables& tables,
                          const std::string& request_id, const std::function<bool()>& wait) {
  if (wait) (void)wait();
  std::optional<PendingBootstrapRequest> request;
  {
    platform::MutexLock lock(tables.bootstrap_mutex);
    auto it = tables.bootstrap_requests.find(request_id);
    if (it == tables.bootstrap_requests.end()) return;
    request = std::move(it->second);
    tables.bootstrap_requests.erase(it);
  }
  if (!c.is_running || c.is_running()) c.store.record_probe_failure(request->peer, request->note);
}

void RequestWatches::add(std::string request_id, std::chrono::steady_clock::time_point wake) {
  platform::MutexLock lock(mutex_);
  due_.emplace(wake, std::move(request_id));
}

std::vector<std::string> RequestWatches::take_due(std::chrono::steady_clock::time_point now) {
  std::vector<std::string> due;
  platform::MutexLock lock(mutex_);
  const auto end = due_.upper_bound(now);
  for (auto it = due_.begin(); it != end; ++it) due.push_back(std::move(it->second));
  due_.erase(due_.begin(), end);
  return due;
}

std::size_t RequestWatches::size() const {
  platform::MutexLock lock(mutex_);
  return due_.size();
}

bool RequestWatches::claim_thread() {
  platform::MutexLock lock(mutex_);
  if (has_thread_) return false;
  has_thread_ = true;
  return true;
}

void RequestWatches::release_thread() {
  platform::MutexLock lock(mutex_);
  has_thread_ = false;
}

void add_peer_candidate(const CandidateContext& c, const Peer& peer) {
  if (peer.host.empty() || peer.port < 1 || peer.port > 65535 || peer.node_id == c.own_id) return;
  const std::optional<Peer> listed = c.add_to_peer_list(peer);
  const std::string text = peer.node_id + " " + peer.host + ":" + std::to_string(peer.port);
  if (listed) {
    if (listed->host == peer.host && listed->port == peer.port) return;
    if (c.log_event) c.log_event("PEER_CANDIDATE", text);
  } else if (c.log_event) {
    c.log_event("PEER_NEW", text);
  }
  if (c.send_hello) c.send_hello(peer);
}

}  // namespace node
