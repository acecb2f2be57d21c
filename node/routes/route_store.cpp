// The node's upkeep of its route files.

#include "node/routes/route_store.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "node/core/network_rules.h"
#include "node/core/source_shares.h"
#include "node/core/text_util.h"
#include "node/routes/peer_lists.h"

namespace node {
namespace {

std::string endpoint_text(const Peer& peer) { return peer.host + ":" + std::to_string(peer.port); }

std::string throttle_key(const Peer& peer) {
  return peer.node_id + "|" + peer.host + "|" + std::to_string(peer.port);
}

template <class Record>
typename std::vector<Record>::iterator find_endpoint(std::vector<Record>& records,
                                                     const Peer& peer) {
  return std::find_if(records.begin(), records.end(),
                      [&](const Record& r) { return same_endpoint(r, peer); });
}

}  // namespace

RouteStore::RouteStore(RouteStoreOptions options) : options_(std::move(options)) {}

std::int64_t RouteStore::now() const {
  return options_.clock ? options_.clock() : system_unix_seconds();
}

void RouteStore::log(std::string_view kind, std::string_view text) const {
  if (options_.log_event) options_.log_event(kind, text);
}

bool RouteStore::is_usable_peer_endpoint(const Peer& peer) const {
  return peer.node_id != options_.own_id && is_valid_peer_endpoint(peer) && !peer.host.empty() &&
         peer.port >= 1 && peer.port <= 65535;
}

bool RouteStore::is_bootstrap_endpoint(const Peer& peer) const {
  for (const BootstrapEntry& entry : load_bootstrap_entries(options_.dir)) {
    if (same_endpoint(entry, peer)) return true;
  }
  return false;
}

bool RouteStore::write_peers(const std::vector<PeerFileRecord>& records) {
  std::string error;
  if (write_peer_file(records, options_.dir / kPeersFileName, &error)) return true;
  log("ROUTE_FILE_WRITE_FAIL", std::string("file=") + kPeersFileName + " error=" + error);
  return false;
}

bool RouteStore::write_soft_peers(const std::vector<SoftPeerRecord>& records) {
  std::string error;
  if (write_soft_peer_file(records, options_.dir / kSoftPeersFileName, &error)) return true;
  log("ROUTE_FILE_WRITE_FAIL", std::string("file=") + kSoftPeersFileName + " error=" + error);
  return false;
}

void RouteStore::refresh_peer_entry(const Peer& peer) {
  if (!is_usable_peer_endpoint(peer)) return;
  const std::int64_t time = now();
  {
    platform::MutexLock lock(throttle_mutex_);
    if (!refresh_times_.pass(throttle_key(peer), time)) return;
  }
  if (options_.admit_work && !options_.admit_work(peer)) return;
  {
    platform::MutexLock lock(*options_.route_file_mutex);
    if (is_bootstrap_endpoint(peer)) return;
    std::vector<PeerFileRecord> known = load_known_peers(options_.dir);
    if (auto it = find_endpoint(known, peer); it != known.end()) {
      it->last_success = static_cast<std::uint64_t>(time);
      add_reporter(it->reported_by, peer.node_id);
      (void)write_peers(known);
      return;
    }
  }
  add_soft_peer(peer, peer.node_id, /*count_sighting=*/false);
}

void RouteStore::add_soft_peer(const Peer& peer, std::string_view reporter, bool count_sighting) {
  if (!is_usable_peer_endpoint(peer)) return;
  const auto time = static_cast<std::uint64_t>(now());
  {
    platform::MutexLock lock(*options_.route_file_mutex);
    if (is_bootstrap_endpoint(peer)) return;
    std::vector<PeerFileRecord> known = load_known_peers(options_.dir);
    if (find_endpoint(known, peer) != known.end()) return;
    std::vector<SoftPeerRecord> soft = load_soft_peers(options_.dir);
    if (auto it = find_endpoint(soft, peer); it != soft.end()) {
      // A sighting again within the throttle changes nothing worth a rewrite.
      const bool reporter_first = !it->reported_by.empty() && it->reported_by.front() == reporter;
      if (!count_sighting && (reporter_first || !is_node_id(reporter)) && it->last_seen <= time &&
          time - it->last_seen < static_cast<std::uint64_t>(kRefreshThrottleSeconds)) {
        return;
      }
      it->last_seen = time;
      if (count_sighting) ++it->seen_count;
      add_reporter(it->reported_by, reporter);
      (void)write_soft_peers(soft);
    } else {
      SoftPeerRecord record;
      record.endpoint = peer;
      record.first_seen = time;
      record.last_seen = time;
      record.seen_count = count_sighting ? 1 : 0;
      add_reporter(record.reported_by, reporter);
      if (soft.size() < kMaxSoftPeers) {
        std::string error;
        if (!append_soft_peer_records({record}, options_.dir / kSoftPeersFileName, &error)) {
          log("ROUTE_FILE_WRITE_FAIL",
              std::string("file=") + kSoftPeersFileName + " error=" + error);
        }
      } else if (!make_room_for_soft_peer(soft, peer.host)) {
        return;
      } else {
        soft.push_back(std::move(record));
        (void)write_soft_peers(soft);
      }
    }
  }
  emit_peer_event(peer, PeerEventKind::soft);
  options_.directory->set_soft_peers(load_soft_peer_entries(options_.dir));
}

bool RouteStore::make_room_for_soft_peer(std::vector<SoftPeerRecord>& soft,
                                         std::string_view host) {
  if (soft.size() < kMaxSoftPeers) return true;
  // Each record charged to its host, the one seen longest ago first; the
  // newcomer is its host's newest.
  std::vector<std::size_t> by_age(soft.size());
  for (std::size_t i = 0; i < by_age.size(); ++i) by_age[i] = i;
  std::stable_sort(by_age.begin(), by_age.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(soft[a].last_seen, soft[a].first_seen) <
           std::tie(soft[b].last_seen, soft[b].first_seen);
  });
  SourceShares shares;
  for (std::size_t i : by_age) shares.add(soft[i].endpoint.host, std::to_string(i));
  const std::string newcomer = "new";
  shares.add(host, newcomer);
  std::vector<bool> gone(soft.size(), false);
  while (shares.size() > kMaxSoftPeers) {
    const std::optional<std::string> next = shares.next_to_give_way();
    if (!next || *next == newcomer) return false;
    gone[std::stoul(*next)] = true;
    (void)shares.remove(*next);
  }
  std::size_t at = 0;
  std::erase_if(soft, [&](const SoftPeerRecord&) { return gone[at++]; });
  return true;
}

void RouteStore::handle_peers(std::string_view payload, std::string_view sender) {
  if (!is_node_id(sender)) return;
  const std::vector<PeerListLine> lines = parse_peer_list(payload);
  platform::MutexLock lock(*options_.route_file_mutex);
  const std::vector<BootstrapEntry> bootstrap = load_bootstrap_entries(options_.dir);
  std::vector<PeerFileRecord> known = load_known_peers(options_.dir);
  std::vector<SoftPeerRecord> soft = load_soft_peers(options_.dir);
  const auto time = static_cast<std::uint64_t>(now());
  bool peers_changed = false;
  bool soft_changed = false;
  std::size_t added = 0;
  std::set<std::string> seen;
  for (const PeerListLine& line : lines) {
    const Peer peer{line.node_id, line.host, line.port};
    if (!is_node_id(peer.node_id) || !is_ip_literal(peer.host) || peer.port < 1 ||
        peer.port > 65535 || peer.node_id == options_.own_id) {
      continue;
    }
    if (!seen.insert(peer.node_id + "\n" + peer.host + "\n" + std::to_string(peer.port)).second) {
      continue;
    }
    if (std::any_of(bootstrap.begin(), bootstrap.end(),
                    [&](const BootstrapEntry& e) { return same_endpoint(e, peer); })) {
      continue;
    }
    if (auto it = find_endpoint(known, peer); it != known.end()) {
      const std::vector<std::string> before = it->reported_by;
      add_reporter(it->reported_by, sender);
      peers_changed = peers_changed || it->reported_by != before;
      continue;
    }
    if (auto it = find_endpoint(soft, peer); it != soft.end()) {
      ++it->seen_count;
      it->last_seen = time;
      add_reporter(it->reported_by, sender);
      soft_changed = true;
      continue;
    }
    if (added == kMaxNewSoftPeersPerList || !make_room_for_soft_peer(soft, peer.host)) continue;
    SoftPeerRecord record;
    record.endpoint = peer;
    record.first_seen = time;
    record.last_seen = time;
    record.seen_count = 1;
    add_reporter(record.reported_by, sender);
    soft.push_back(std::move(record));
    ++added;
    soft_changed = true;
  }
  if (soft_changed) (void)write_soft_peers(soft);
  if (peers_changed) (void)write_peers(known);
  options_.directory->set_soft_peers(load_soft_peer_entries(options_.dir));
}

std::vector<Peer> RouteStore::load_route_tables() {
  std::vector<PeerFileRecord> records = load_known_peers(options_.dir);
  std::vector<Peer> peer_list;
  for (PeerFileRecord& r : sort_unique_peer_records(records)) {
    peer_list.push_back(std::move(r.endpoint));
  }
  options_.directory->set_bootstrap_peers(load_bootstrap_entries(options_.dir));
  options_.directory->set_known_peers(sorted_known_peers(std::move(records)));
  options_.directory->set_soft_peers(load_soft_peer_entries(options_.dir));
  return peer_list;
}

void RouteStore::rewrite_peers_file() {
  platform::MutexLock lock(*options_.route_file_mutex);
  (void)write_peers(load_known_peers(options_.dir));
  options_.directory->set_known_peers(sorted_known_peers(options_.dir));
}

void RouteStore::record_probe_failure(const Peer& peer, std::string_view note) {
  if (note == "bootstrap") {
    log("BOOTSTRAP_PROBE_FAIL", "peer=" + peer.node_id + " endpoint=" + endpoint_text(peer));
    return;
  }
  platform::MutexLock lock(*options_.route_file_mutex);
  const auto time = static_cast<std::uint64_t>(now());
  if (note == "peer") {
    std::vector<PeerFileRecord> known = load_known_peers(options_.dir);
    auto it = find_endpoint(known, peer);
    if (it == known.end()) return;
    ++it->failures;
    it->last_failure = time;
    it->successes = 0;
    const NetworkRules rules = load_network_rules(options_.dir / kNetworkRulesFileName);
    const std::uint64_t base = it->last_success != 0 ? it->last_success : it->first_seen;
    if (it->failures >= rules.peer_failures && time >= base + rules.peer_failure_hours * 3600) {
      log("LOOKUP_REQUIRED", "peer=" + peer.node_id + " failures=" + std::to_string(it->failures));
    }
    (void)write_peers(known);
  } else if (note == "soft") {
    std::vector<SoftPeerRecord> soft = load_soft_peers(options_.dir);
    auto it = find_endpoint(soft, peer);
    if (it == soft.end()) return;
    ++it->failures;
    (void)write_soft_peers(soft);
  }
}

void RouteStore::promote_soft_peer(const Peer& peer, std::string_view note, bool is_bootstrap) {
  if (peer.host.empty() || peer.port < 1 || peer.port > 65535 || note == "bootstrap") return;
  const auto time = static_cast<std::uint64_t>(now());
  platform::MutexLock lock(*options_.route_file_mutex);
  std::vector<PeerFileRecord> known = load_known_peers(options_.dir);
  if (note == "soft") {
    std::vector<SoftPeerRecord> soft = load_soft_peers(options_.dir);
    auto it = find_endpoint(soft, peer);
    if (it == soft.end()) return;
    PeerFileRecord record;
    record.endpoint = it->endpoint;
    record.first_seen = it->first_seen;
    record.last_success = time;
    record.successes = 1;
    record.reported_by = it->reported_by;
    add_reporter(record.reported_by, peer.node_id);
    soft.erase(it);
    known.push_back(std::move(record));
    (void)write_soft_peers(soft);
    (void)write_peers(known);
    options_.directory->set_known_peers(sorted_known_peers(known));
    options_.directory->set_soft_peers(load_soft_peer_entries(options_.dir));
    log("PEER_PROMOTE", "soft peer=" + peer.node_id + " endpoint=" + endpoint_text(peer));
    return;
  }
  auto it = find_endpoint(known, peer);
  if (it == known.end()) return;
  ++it->successes;
  it->failures = 0;
  it->last_success = time;
  add_reporter(it->reported_by, peer.node_id);
  const NetworkRules rules = load_network_rules(options_.dir / kNetworkRulesFileName);
  const std::vector<SoftPeerRecord> soft = load_soft_peers(options_.dir);
  const auto same_id = [&](const auto& r) { return r.endpoint.node_id == peer.node_id; };
  const bool only_record = std::count_if(known.begin(), known.end(), same_id) == 1 &&
                           std::none_of(soft.begin(), soft.end(), same_id);
  const std::uint64_t stable_since = std::max(it->first_seen, it->last_failure);
  if (is_bootstrap && only_record && it->successes >= rules.bootstrap_successes &&
      time >= stable_since + rules.bootstrap_stable_hours * 3600) {
    std::string error;
    if (!upsert_bootstrap_entry(options_.dir, BootstrapEntry{peer.node_id, peer.host, peer.port},
                                &error)) {
      log("ROUTE_FILE_WRITE_FAIL", std::string("file=") + kBootstrapFileName + " error=" + error);
      (void)write_peers(known);
      return;
    }
    known.erase(it);
    (void)write_peers(known);
    options_.directory->set_bootstrap_peers(load_bootstrap_entries(options_.dir));
    options_.directory->set_known_peers(sorted_known_peers(known));
    log("PEER_PROMOTE", "bootstrap peer=" + peer.node_id);
    return;
  }
  (void)write_peers(known);
}

void RouteStore::emit_peer_event(const Peer& peer, PeerEventKind kind) {
  if (kind == PeerEventKind::known) {
    const std::int64_t time = now();
    platform::MutexLock lock(peer_event_mutex_);
    if (!peer_event_times_.pass(throttle_key(peer), time)) return;
  }
  log("PEER_EVENT", peer.node_id + " " + peer.host + " " + std::to_string(peer.port) + " " +
                        std::to_string(static_cast<int>(kind)));
}

}  // namespace node
