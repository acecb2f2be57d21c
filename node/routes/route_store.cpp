// The node's upkeep of its route files.
//
// The soft-peer table holds every record of softpeers.dat as the node last
// read or wrote it, plus what packets and peer lists changed since. An
// entry's `change` is 0 while the file holds it as it is; a change stamps it
// with a new number, and a write clears the stamp only when no later change
// came meanwhile. A flush, with the route-file lock held:
//   1. reads the three files without the table lock;
//   2. under the table lock takes them in (records gone from the file and
//      unchanged here leave the table, records new to it join), applies
//      its own change (a counted failure, a promotion), drops new entries
//      whose endpoint is now a bootstrap entry or known, trims the table to
//      its bound and plans the write: the new lines alone when nothing
//      else changed, else the whole file;
//   3. writes peers.dat (when it changed), then softpeers.dat, without the
//      table lock, and then marks what it wrote.
// A crash before step 3 loses the staged changes; the files stay whole.

#include "node/routes/route_store.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "node/core/network_rules.h"
#include "node/core/text_util.h"
#include "node/routes/peer_lists.h"

namespace node {
namespace {

std::string endpoint_text(const Peer& peer) { return peer.host + ":" + std::to_string(peer.port); }

std::string endpoint_key(const Peer& peer) {
  return peer.node_id + "|" + peer.host + "|" + std::to_string(peer.port);
}

template <class Record>
typename std::vector<Record>::iterator find_endpoint(std::vector<Record>& records,
                                                     const Peer& peer) {
  return std::find_if(records.begin(), records.end(),
                      [&](const Record& r) { return same_endpoint(r, peer); });
}

template <class Record>
std::set<std::string, std::less<>> keys_of(const std::vector<Record>& records) {
  std::set<std::string, std::less<>> keys;
  for (const Record& r : records) keys.insert(endpoint_key(r.endpoint));
  return keys;
}

std::set<std::string, std::less<>> keys_of(const std::vector<BootstrapEntry>& entries) {
  std::set<std::string, std::less<>> keys;
  for (const BootstrapEntry& e : entries)
    keys.insert(endpoint_key(Peer{e.node_id, e.host, e.port}));
  return keys;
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

std::string RouteStore::charge_for(const Peer& peer, std::string_view reporter) const {
  if (!is_node_id(reporter) || reporter == peer.node_id) return "host " + peer.host;
  // A reporter not in use may be one of many made-up ids at one address,
  // answered or not: its address is charged.
  const std::optional<std::string> source = options_.directory->counted_source(reporter);
  if (source && !source->empty()) return "host " + *source;
  return "node " + std::string(reporter);
}

// ---- The table ----

RouteStore::EndpointKind RouteStore::kind_of_locked(const std::string& key) const {
  if (bootstrap_keys_.count(key) != 0) return EndpointKind::bootstrap;
  if (known_keys_.count(key) != 0) return EndpointKind::known;
  return EndpointKind::other;
}

RouteStore::SoftTable::iterator RouteStore::erase_entry_locked(SoftTable::iterator it) {
  if (it->second.in_file) soft_dropped_.insert(it->first);
  (void)soft_shares_.remove(it->first);
  return soft_.erase(it);
}

void RouteStore::erase_entry_locked(const std::string& key) {
  if (auto it = soft_.find(key); it != soft_.end()) {
    (void)erase_entry_locked(it);
  } else {
    (void)soft_shares_.remove(key);
  }
}

bool RouteStore::make_room_locked(const std::string& charge, const std::string& key) {
  soft_shares_.add(charge, key);
  while (soft_shares_.size() > kMaxSoftPeers) {
    const std::optional<std::string> next = soft_shares_.next_to_give_way();
    if (!next || *next == key) {
      (void)soft_shares_.remove(key);
      return false;
    }
    erase_entry_locked(*next);
  }
  return true;
}

void RouteStore::trim_locked() {
  while (soft_.size() > kMaxSoftPeers) {
    const std::optional<std::string> next = soft_shares_.next_to_give_way();
    if (!next) return;
    erase_entry_locked(*next);
  }
}

bool RouteStore::stage_soft_peer_locked(const Peer& peer, std::string_view reporter,
                                        const std::string& charge, bool count_sighting,
                                        std::uint64_t time, bool* added) {
  const std::string key = endpoint_key(peer);
  if (kind_of_locked(key) != EndpointKind::other) return false;
  if (auto it = soft_.find(key); it != soft_.end()) {
    SoftPeerRecord& r = it->second.record;
    // A sighting again within the throttle changes nothing worth a write.
    const bool reporter_first = !r.reported_by.empty() && r.reported_by.front() == reporter;
    if (!count_sighting && (reporter_first || !is_node_id(reporter)) && r.last_seen <= time &&
        time - r.last_seen < static_cast<std::uint64_t>(kRefreshThrottleSeconds)) {
      return false;
    }
    r.last_seen = time;
    if (count_sighting) ++r.seen_count;
    add_reporter(r.reported_by, reporter);
    it->second.change = ++next_change_;
    // Seen now: the newest of its source, the last of them to give way.
    soft_shares_.add(it->second.charge, key);
    return true;
  }
  if (!make_room_locked(charge, key)) return false;
  SoftEntry entry;
  entry.record.endpoint = peer;
  entry.record.first_seen = time;
  entry.record.last_seen = time;
  entry.record.seen_count = count_sighting ? 1 : 0;
  add_reporter(entry.record.reported_by, reporter);
  entry.charge = charge;
  entry.change = ++next_change_;
  // It gave way before and the file still holds its old line.
  entry.in_file = soft_dropped_.erase(key) > 0;
  soft_.emplace(key, std::move(entry));
  *added = true;
  return true;
}

void RouteStore::publish_soft_peers_locked() {
  std::vector<const SoftPeerRecord*> records;
  records.reserve(soft_.size());
  for (const auto& [key, entry] : soft_) records.push_back(&entry.record);
  std::stable_sort(records.begin(), records.end(),
                   [](const auto* a, const auto* b) { return soft_peer_load_before(*a, *b); });
  std::vector<PeerEntry> entries;
  entries.reserve(records.size());
  for (const SoftPeerRecord* r : records) {
    PeerEntry entry;
    entry.node_id = r->endpoint.node_id;
    entry.host = r->endpoint.host;
    entry.port = static_cast<std::uint16_t>(r->endpoint.port);
    entry.source = PeerSource::soft;
    entry.last_seen = static_cast<std::int64_t>(r->last_seen);
    entries.push_back(std::move(entry));
  }
  options_.directory->set_soft_peers(entries);
  is_publish_waiting_ = false;
}

void RouteStore::note_soft_change_locked(std::int64_t time) {
  if (last_publish_ == time) {
    is_publish_waiting_ = true;
    return;
  }
  last_publish_ = time;
  publish_soft_peers_locked();
}

bool RouteStore::has_soft_record_of_locked(std::string_view node_id) const {
  const std::string prefix = std::string(node_id) + "|";
  const auto it = soft_.lower_bound(prefix);
  return it != soft_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// ---- Flushing ----

void RouteStore::take_in_soft_file_locked(const std::vector<SoftPeerRecord>& records,
                                          const std::vector<std::string>& charges) {
  std::map<std::string, std::size_t, std::less<>> first_at;
  for (std::size_t i = 0; i < records.size(); ++i) {
    first_at.emplace(endpoint_key(records[i].endpoint), i);
  }
  for (auto it = soft_.begin(); it != soft_.end();) {
    const auto in_file = first_at.find(it->first);
    SoftEntry& entry = it->second;
    entry.in_file = in_file != first_at.end();
    if (entry.change == 0) {
      // Unchanged here: the file's record holds, and one that another
      // program took out is gone.
      if (!entry.in_file) {
        it = erase_entry_locked(it);
        continue;
      }
      entry.record = records[in_file->second];
    }
    ++it;
  }
  std::erase_if(soft_dropped_, [&](const std::string& key) { return first_at.count(key) == 0; });
  std::vector<std::size_t> joining;
  for (const auto& [key, at] : first_at) {
    if (soft_.count(key) == 0 && soft_dropped_.count(key) == 0) joining.push_back(at);
  }
  // The one seen longest ago is its source's oldest.
  std::stable_sort(joining.begin(), joining.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(records[a].last_seen, records[a].first_seen) <
           std::tie(records[b].last_seen, records[b].first_seen);
  });
  for (std::size_t at : joining) {
    const std::string key = endpoint_key(records[at].endpoint);
    soft_shares_.add(charges[at], key);
    soft_.emplace(key, SoftEntry{records[at], charges[at], 0, true});
  }
}

void RouteStore::apply_change_locked(const TableChange& change, FlushPlan& plan) {
  if (change.kind == TableChange::Kind::none) return;
  const auto it = soft_.find(change.key);
  if (it == soft_.end()) return;
  if (change.kind == TableChange::Kind::count_failure) {
    ++it->second.record.failures;
    it->second.change = ++next_change_;
    return;
  }
  // A promotion needs peers.dat as it is: one that cannot be read waits for
  // the next answer.
  if (!plan.known) return;
  plan.promoted = it->second;
  erase_entry_locked(change.key);
  known_keys_.insert(change.key);
}

void RouteStore::plan_soft_write_locked(const std::vector<SoftPeerRecord>& file, FlushPlan& plan) {
  bool is_rewrite = !soft_dropped_.empty();
  std::vector<const SoftEntry*> fresh;
  for (const auto& [key, entry] : soft_) {
    if (entry.change == 0) continue;
    plan.soft_written.emplace(key, entry.change);
    if (entry.in_file) {
      is_rewrite = true;
    } else {
      fresh.push_back(&entry);
    }
  }
  // New lines in the order they came.
  std::sort(fresh.begin(), fresh.end(),
            [](const SoftEntry* a, const SoftEntry* b) { return a->change < b->change; });
  plan.soft_dropped.insert(soft_dropped_.begin(), soft_dropped_.end());
  if (!is_rewrite) {
    for (const SoftEntry* entry : fresh) plan.soft_append.push_back(entry->record);
    return;
  }
  std::vector<SoftPeerRecord> records;
  std::set<std::string, std::less<>> done;
  for (const SoftPeerRecord& r : file) {
    const std::string key = endpoint_key(r.endpoint);
    if (soft_dropped_.count(key) != 0 || !done.insert(key).second) continue;
    const auto it = soft_.find(key);
    records.push_back(it != soft_.end() ? it->second.record : r);
  }
  for (const SoftEntry* entry : fresh) records.push_back(entry->record);
  plan.soft_rewrite = std::move(records);
}

void RouteStore::plan_vouches_locked(FlushPlan& plan) {
  if (!plan.known || vouches_.empty()) return;
  for (auto it = vouches_.begin(); it != vouches_.end();) {
    it = known_keys_.count(it->first) == 0 ? vouches_.erase(it) : std::next(it);
  }
  for (PeerFileRecord& r : *plan.known) {
    const auto vouch = vouches_.find(endpoint_key(r.endpoint));
    if (vouch == vouches_.end()) continue;
    const std::vector<std::string> before = r.reported_by;
    // Oldest first, so the newest reporter ends at the front.
    for (auto it = vouch->second.rbegin(); it != vouch->second.rend(); ++it) {
      add_reporter(r.reported_by, *it);
    }
    plan.is_known_changed = plan.is_known_changed || r.reported_by != before;
  }
  plan.vouches_applied.insert(vouches_.begin(), vouches_.end());
}

RouteStore::FlushPlan RouteStore::plan_flush_locked(const TableChange& change) {
  FlushPlan plan;
  plan.bootstrap = load_bootstrap_entries(options_.dir);
  std::string error;
  plan.known = read_peer_file_checked(options_.dir / kPeersFileName, &error);
  if (!plan.known) {
    log("ROUTE_FILE_READ_FAIL", std::string("file=") + kPeersFileName + " error=" + error);
  }
  const std::optional<std::vector<SoftPeerRecord>> soft =
      read_soft_peer_file_checked(options_.dir / kSoftPeersFileName, &error);
  if (!soft) {
    log("ROUTE_FILE_READ_FAIL", std::string("file=") + kSoftPeersFileName + " error=" + error);
  }
  plan.is_soft_read = soft.has_value();
  // Each record charged as when it came: to its first reporter.
  std::vector<std::string> charges;
  if (soft) {
    charges.reserve(soft->size());
    for (const SoftPeerRecord& r : *soft) {
      charges.push_back(
          charge_for(r.endpoint, r.reported_by.empty() ? std::string() : r.reported_by.back()));
    }
  }

  platform::MutexLock lock(table_mutex_);
  is_loaded_ = true;
  bootstrap_keys_ = keys_of(plan.bootstrap);
  if (plan.known) known_keys_ = keys_of(*plan.known);
  if (soft) take_in_soft_file_locked(*soft, charges);
  apply_change_locked(change, plan);
  // What became a bootstrap entry or a known peer since it was staged.
  for (auto it = soft_.begin(); it != soft_.end();) {
    if (!it->second.in_file && kind_of_locked(it->first) != EndpointKind::other) {
      it = erase_entry_locked(it);
    } else {
      ++it;
    }
  }
  trim_locked();
  if (soft) plan_soft_write_locked(*soft, plan);
  plan_vouches_locked(plan);
  publish_soft_peers_locked();
  return plan;
}

bool RouteStore::write_plan_locked(FlushPlan& plan) {
  bool is_known_written = true;
  if (plan.known && plan.is_known_changed) {
    is_known_written = write_peers(*plan.known);
    if (is_known_written) options_.directory->set_known_peers(sorted_known_peers(*plan.known));
  }
  // A promotion whose peers.dat write failed keeps the soft peer: the
  // soft file is not written without it.
  const bool is_promotion_lost = plan.promoted.has_value() && !is_known_written;
  bool is_soft_written = false;
  if (plan.is_soft_read && !is_promotion_lost) {
    if (plan.soft_rewrite) {
      is_soft_written = write_soft_peers(*plan.soft_rewrite);
    } else if (!plan.soft_append.empty()) {
      std::string error;
      is_soft_written =
          append_soft_peer_records(plan.soft_append, options_.dir / kSoftPeersFileName, &error);
      if (!is_soft_written) {
        log("ROUTE_FILE_WRITE_FAIL", std::string("file=") + kSoftPeersFileName + " error=" + error);
      }
    }
  }

  platform::MutexLock lock(table_mutex_);
  if (is_promotion_lost) {
    const std::string key = endpoint_key(plan.promoted->record.endpoint);
    known_keys_.erase(key);
    if (soft_.count(key) == 0) {
      soft_dropped_.erase(key);
      soft_shares_.add(plan.promoted->charge, key);
      soft_.emplace(key, std::move(*plan.promoted));
      trim_locked();
      publish_soft_peers_locked();
    }
  }
  if (is_soft_written) {
    for (const auto& [key, change] : plan.soft_written) {
      const auto it = soft_.find(key);
      if (it == soft_.end()) {
        // It gave way after the plan: the file now holds its line.
        soft_dropped_.insert(key);
      } else if (it->second.change == change) {
        it->second.change = 0;
        it->second.in_file = true;
      }
    }
    for (const std::string& key : plan.soft_dropped) {
      soft_dropped_.erase(key);
      // Staged again after the plan: its old line is gone now.
      if (const auto it = soft_.find(key); it != soft_.end()) it->second.in_file = false;
    }
  }
  if (plan.known && is_known_written) {
    for (const auto& [key, reporters] : plan.vouches_applied) {
      const auto it = vouches_.find(key);
      if (it != vouches_.end() && it->second == reporters) vouches_.erase(it);
    }
  }
  return is_known_written;
}

void RouteStore::ensure_loaded() {
  {
    platform::MutexLock lock(table_mutex_);
    if (is_loaded_) return;
  }
  platform::MutexLock lock(*options_.route_file_mutex);
  (void)plan_flush_locked({});
}

void RouteStore::flush() {
  platform::MutexLock lock(*options_.route_file_mutex);
  FlushPlan plan = plan_flush_locked({});
  (void)write_plan_locked(plan);
}

void RouteStore::flush_if_due() {
  const std::int64_t time = now();
  {
    platform::MutexLock lock(table_mutex_);
    if (last_flush_ <= time && time - last_flush_ < kRouteFlushSeconds) {
      if (is_publish_waiting_) publish_soft_peers_locked();
      return;
    }
    last_flush_ = time;
  }
  flush();
}

std::vector<SoftPeerRecord> RouteStore::soft_peers() {
  ensure_loaded();
  std::vector<SoftPeerRecord> records;
  platform::MutexLock lock(table_mutex_);
  records.reserve(soft_.size());
  for (const auto& [key, entry] : soft_) records.push_back(entry.record);
  return records;
}

// ---- Packets and peer lists ----

void RouteStore::refresh_peer_entry(const Peer& peer) {
  if (!is_usable_peer_endpoint(peer)) return;
  ensure_loaded();
  const std::int64_t time = now();
  const std::string key = endpoint_key(peer);
  EndpointKind kind = EndpointKind::other;
  {
    platform::MutexLock lock(table_mutex_);
    kind = kind_of_locked(key);
  }
  if (kind == EndpointKind::bootstrap) return;
  {
    platform::MutexLock lock(throttle_mutex_);
    auto& times = kind == EndpointKind::known ? known_refresh_times_ : refresh_times_;
    if (!times.pass(key, time)) return;
  }
  if (options_.admit_work && !options_.admit_work(peer)) return;
  if (kind == EndpointKind::known) {
    // A known peer's stamp is written at once: at most once a minute per
    // endpoint, and a stranger's packet never waits for it.
    platform::MutexLock lock(*options_.route_file_mutex);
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
  ensure_loaded();
  const auto time = static_cast<std::uint64_t>(now());
  const std::string charge = charge_for(peer, reporter);
  {
    platform::MutexLock lock(table_mutex_);
    bool added = false;
    if (!stage_soft_peer_locked(peer, reporter, charge, count_sighting, time, &added)) return;
    note_soft_change_locked(static_cast<std::int64_t>(time));
  }
  emit_peer_event(peer, PeerEventKind::soft);
}

void RouteStore::handle_peers(std::string_view payload, std::string_view sender) {
  if (!is_node_id(sender)) return;
  const std::vector<PeerListLine> lines = parse_peer_list(payload);
  ensure_loaded();
  const auto time = static_cast<std::uint64_t>(now());
  const std::string charge = charge_for(Peer{}, sender);
  platform::MutexLock lock(table_mutex_);
  bool is_changed = false;
  std::size_t added = 0;
  std::set<std::string> seen;
  for (const PeerListLine& line : lines) {
    const Peer peer{line.node_id, line.host, line.port};
    if (!is_node_id(peer.node_id) || !is_ip_literal(peer.host) || peer.port < 1 ||
        peer.port > 65535 || peer.node_id == options_.own_id) {
      continue;
    }
    const std::string key = endpoint_key(peer);
    if (!seen.insert(key).second) continue;
    const EndpointKind kind = kind_of_locked(key);
    if (kind == EndpointKind::bootstrap) continue;
    if (kind == EndpointKind::known) {
      std::vector<std::string>& reporters = vouches_[key];
      add_reporter(reporters, sender);
      if (reporters.size() > kMaxFileReporters) reporters.resize(kMaxFileReporters);
      continue;
    }
    if (soft_.count(key) == 0 && added == kMaxNewSoftPeersPerList) continue;
    bool is_new = false;
    if (stage_soft_peer_locked(peer, sender, charge, /*count_sighting=*/true, time, &is_new)) {
      is_changed = true;
      if (is_new) ++added;
    }
  }
  if (is_changed) note_soft_change_locked(static_cast<std::int64_t>(time));
}

// ---- Start, stop and probes ----

std::vector<Peer> RouteStore::load_route_tables() {
  FlushPlan plan;
  {
    platform::MutexLock lock(*options_.route_file_mutex);
    plan = plan_flush_locked({});
  }
  std::vector<PeerFileRecord> records =
      std::move(plan.known).value_or(std::vector<PeerFileRecord>{});
  std::vector<Peer> peer_list;
  for (PeerFileRecord& r : sort_unique_peer_records(records)) {
    peer_list.push_back(std::move(r.endpoint));
  }
  options_.directory->set_bootstrap_peers(plan.bootstrap);
  options_.directory->set_known_peers(sorted_known_peers(std::move(records)));
  return peer_list;
}

void RouteStore::rewrite_peers_file() {
  platform::MutexLock lock(*options_.route_file_mutex);
  FlushPlan plan = plan_flush_locked({});
  // Written back whatever changed: sorted, without bad lines.
  plan.is_known_changed = plan.known.has_value();
  (void)write_plan_locked(plan);
}

void RouteStore::record_probe_failure(const Peer& peer, std::string_view note) {
  if (note == "bootstrap") {
    log("BOOTSTRAP_PROBE_FAIL", "peer=" + peer.node_id + " endpoint=" + endpoint_text(peer));
    return;
  }
  platform::MutexLock lock(*options_.route_file_mutex);
  if (note == "soft") {
    FlushPlan plan =
        plan_flush_locked(TableChange{TableChange::Kind::count_failure, endpoint_key(peer)});
    (void)write_plan_locked(plan);
    return;
  }
  if (note != "peer") return;
  const auto time = static_cast<std::uint64_t>(now());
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
}

void RouteStore::promote_soft_peer(const Peer& peer, std::string_view note, bool is_bootstrap) {
  if (peer.host.empty() || peer.port < 1 || peer.port > 65535 || note == "bootstrap") return;
  const auto time = static_cast<std::uint64_t>(now());
  const std::string key = endpoint_key(peer);
  platform::MutexLock lock(*options_.route_file_mutex);
  if (note == "soft") {
    // The table holds what is staged for the endpoint too; peers.dat is
    // written before softpeers.dat, so a crash between leaves it in both.
    FlushPlan plan = plan_flush_locked(TableChange{TableChange::Kind::promote, key});
    if (!plan.promoted) {
      (void)write_plan_locked(plan);
      return;
    }
    const SoftPeerRecord& soft = plan.promoted->record;
    PeerFileRecord record;
    record.endpoint = soft.endpoint;
    record.first_seen = soft.first_seen;
    record.last_success = time;
    record.successes = 1;
    record.reported_by = soft.reported_by;
    add_reporter(record.reported_by, peer.node_id);
    plan.known->push_back(std::move(record));
    plan.is_known_changed = true;
    if (write_plan_locked(plan)) {
      log("PEER_PROMOTE", "soft peer=" + peer.node_id + " endpoint=" + endpoint_text(peer));
    }
    return;
  }
  std::vector<PeerFileRecord> known = load_known_peers(options_.dir);
  auto it = find_endpoint(known, peer);
  if (it == known.end()) return;
  ++it->successes;
  it->failures = 0;
  it->last_success = time;
  add_reporter(it->reported_by, peer.node_id);
  const NetworkRules rules = load_network_rules(options_.dir / kNetworkRulesFileName);
  bool has_soft_record = false;
  {
    platform::MutexLock table_lock(table_mutex_);
    has_soft_record = has_soft_record_of_locked(peer.node_id);
  }
  const auto same_id = [&](const auto& r) { return r.endpoint.node_id == peer.node_id; };
  const bool only_record =
      std::count_if(known.begin(), known.end(), same_id) == 1 && !has_soft_record;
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
    const std::vector<BootstrapEntry> bootstrap = load_bootstrap_entries(options_.dir);
    {
      platform::MutexLock table_lock(table_mutex_);
      bootstrap_keys_ = keys_of(bootstrap);
      known_keys_ = keys_of(known);
    }
    options_.directory->set_bootstrap_peers(bootstrap);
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
    if (!peer_event_times_.pass(endpoint_key(peer), time)) return;
  }
  log("PEER_EVENT", peer.node_id + " " + peer.host + " " + std::to_string(peer.port) + " " +
                        std::to_string(static_cast<int>(kind)));
}

}  // namespace node
