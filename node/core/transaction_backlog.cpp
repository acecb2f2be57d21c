// The delivery lanes' side of the transaction store: enqueueing, the
// selection and claim of due transactions, the reschedule after an attempt.
//
// A stored transaction is in one of four states:
//   waiting    next_attempt > now; not in flight, not awaiting
//   due        next_attempt <= now; not in flight
//   in flight  its id in in_flight_, from the claim to the end of the attempt
//   awaiting   sent by its last attempt less than kAcknowledgementWaitSeconds
//              ago and not due: its acknowledgement is on the way
// Transitions:
//   (none)    -> due          enqueue_transaction (file written, then indexed)
//   due       -> in flight    claim_due_transactions (attempts + 1 and the
//                             back-off written to the file before the send),
//                             unless the target has kUnacknowledgedPerTarget
//                             in flight or awaiting
//   in flight -> awaiting     finish_attempt, sent (due time in the index)
//   in flight -> waiting      finish_attempt, not sent
//   awaiting  -> waiting      the wait passes (no step of its own)
//   waiting   -> due          the due time passes, or a wake of the peer
//                             (expedite_transactions_for_peer, index only)
//   any       -> (none)       remove_transaction (acknowledged, settled);
//                             finish_attempt or a selection pass when the
//                             file is gone; a selection pass for a chess list
//                             refresh 60 s old that is not in flight.
// One lane at a time: only a claim puts a transaction in flight, under the
// store lock, and nothing but a claim sends it; a wake never touches one in
// flight or awaiting.
// After a crash: the file holds the attempts and next_attempt of the last
// claim (or of an earlier reschedule the index had to bring forward), so a
// restart resumes the back-off no later than it would have run; in-flight
// and awaiting marks and due times set by a wake live only in memory.
// Every step runs under the store lock, file work included, so two lanes
// never claim one transaction and an acknowledgement that removes a file
// cannot race a reschedule that writes it back.

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <system_error>

#include "node/core/persistent_transaction.h"
#include "node/core/text_util.h"

namespace node {
namespace {

bool fits_lane_class(const PersistentTransaction& entry, LaneClass lane_class,
                     const std::set<std::string>& busy_targets) {
  switch (lane_class) {
    case LaneClass::ordinary:
      return !entry.chess_traffic;
    case LaneClass::gameplay:
      return entry.chess_traffic && entry.coalescing_key.empty() &&
             busy_targets.count(entry.packet.to) == 0;
    case LaneClass::chess_refresh:
      return entry.chess_traffic && !entry.coalescing_key.empty();
  }
  return false;
}

std::int32_t clamp_attempts(std::int64_t n) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, INT32_MIN, INT32_MAX));
}

}  // namespace

bool TransactionStore::enqueue_transaction(const Packet& packet, bool force_weak, bool priority,
                                           std::int64_t now) {
  if (!is_persistable_packet(packet) || !is_transaction_id(packet.id)) return false;
  platform::MutexLock lock(mutex_);
  create_directories_or_throw(folder_);
  const std::filesystem::path path = make_transaction_path(packet.id);
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return true;
  load_transactions_locked();

  PersistentTransaction record;
  record.packet = packet;
  record.created_at = now;
  record.next_attempt = now;
  record.force_weak = force_weak;
  record.priority = priority;
  derive_fields(record);

  if (!record.coalescing_key.empty()) {
    // Only the newest list refresh waits; one a lane works on goes out.
    std::vector<std::string> replaced;
    for (const auto& [id, entry] : records_) {
      if (entry.coalescing_key == record.coalescing_key && in_flight_.count(id) == 0) {
        replaced.push_back(id);
      }
    }
    for (const std::string& id : replaced) {
      std::error_code remove_ec;
      std::filesystem::remove(make_transaction_path(id), remove_ec);
      if (!remove_ec) unindex_locked(id);
    }
  }
  if (!write_file(path, record)) return false;
  index_locked(record);
  return true;
}

std::vector<PersistentTransaction> TransactionStore::select_backlog_locked(
    std::string_view target, std::int64_t now, std::size_t limit, bool only_due,
    int priority_filter, LaneClass lane_class) {
  load_transactions_locked();
  const bool gameplay = lane_class == LaneClass::gameplay;
  std::set<std::string> busy_targets;
  if (gameplay) {
    for (const std::string& id : in_flight_) {
      auto entry = records_.find(id);
      if (entry != records_.end() && entry->second.chess_traffic &&
          entry->second.coalescing_key.empty()) {
        busy_targets.insert(entry->second.packet.to);
      }
    }
  }

  // Ordinary traffic: the places each target has taken already.
  const bool ordinary = lane_class == LaneClass::ordinary;
  std::map<std::string, int, std::less<>> outstanding;
  std::vector<std::string> purged;
  std::vector<const PersistentTransaction*> candidates;
  for (const auto& [id, entry] : records_) {
    if (ordinary && !entry.chess_traffic && is_awaiting_acknowledgement_locked(entry, now)) {
      ++outstanding[entry.packet.to];
    }
    if (in_flight_.count(id) != 0) continue;
    // created_at <= now - 60 is "60 s old or more"; a time in the future never purges.
    if (!entry.coalescing_key.empty() && entry.created_at <= now - kListRefreshMaxAgeSeconds) {
      purged.push_back(id);
      continue;
    }
    if (!target.empty() && entry.packet.to != target) continue;
    if (only_due && entry.next_attempt > now) continue;
    if (priority_filter >= 0 && entry.priority != (priority_filter == 1)) continue;
    if (!fits_lane_class(entry, lane_class, busy_targets)) continue;
    candidates.push_back(&entry);
  }
  std::sort(candidates.begin(), candidates.end(),
            [gameplay](const PersistentTransaction* a, const PersistentTransaction* b) {
              return transaction_backlog_before(*a, *b, gameplay);
            });

  std::vector<PersistentTransaction> chosen;
  std::vector<std::string> vanished;
  for (const PersistentTransaction* candidate : candidates) {
    if (chosen.size() >= limit) break;
    if (gameplay && busy_targets.count(candidate->packet.to) != 0) continue;
    if (ordinary) {
      auto taken = outstanding.find(candidate->packet.to);
      if (taken != outstanding.end() && taken->second >= kUnacknowledgedPerTarget) continue;
    }
    std::optional<PersistentTransaction> fresh =
        load_transaction(make_transaction_path(candidate->packet.id));
    if (!fresh) {
      vanished.push_back(candidate->packet.id);
      continue;
    }
    if (gameplay) busy_targets.insert(fresh->packet.to);
    if (ordinary) ++outstanding[fresh->packet.to];
    chosen.push_back(std::move(*fresh));
  }
  // Pointers into records_ are not used past this point.
  for (const std::string& id : purged) {
    std::error_code ec;
    std::filesystem::remove(make_transaction_path(id), ec);
    unindex_locked(id);
  }
  for (const std::string& id : vanished) unindex_locked(id);
  return chosen;
}

std::vector<PersistentTransaction> TransactionStore::claim_due_transactions(std::int64_t now,
                                                                            std::string_view target,
                                                                            std::size_t limit,
                                                                            int priority_filter,
                                                                            LaneClass lane_class) {
  platform::MutexLock lock(mutex_);
  std::vector<PersistentTransaction> selected =
      select_backlog_locked(target, now, limit, /*only_due=*/true, priority_filter, lane_class);
  for (const PersistentTransaction& transaction : selected) {
    PersistentTransaction claimed = transaction;
    const std::int64_t n = static_cast<std::int64_t>(transaction.attempts) + 1;
    claimed.attempts = clamp_attempts(n);
    claimed.next_attempt = now + transaction_retry_delay(n);
    claimed.priority = false;
    // A failed write is logged by write_file; the index still takes the
    // back-off, so a failing disk does not turn into a send loop.
    (void)write_file(make_transaction_path(claimed.packet.id), claimed);
    index_locked(claimed);
    in_flight_.insert(claimed.packet.id);
  }
  return selected;
}

void TransactionStore::finish_attempt(std::string_view id, std::int64_t now,
                                      std::optional<std::int64_t> fixed_delay, bool sent) {
  platform::MutexLock lock(mutex_);
  in_flight_.erase(std::string(id));
  auto record = records_.find(id);
  std::error_code ec;
  if (record == records_.end() || !is_transaction_id(id) ||
      !std::filesystem::exists(make_transaction_path(id), ec)) {
    // Acknowledged while under way, or the file went: nothing is left to retry.
    unindex_locked(id);
    return;
  }
  PersistentTransaction& entry = record->second;
  const std::int64_t delay =
      fixed_delay ? *fixed_delay
                  : transaction_retry_delay(std::max<std::int32_t>(entry.attempts, 1));
  const std::int64_t next = now + delay;
  entry.sent_at = sent ? now : 0;
  if (next >= entry.next_attempt) {
    // The file holds the claim's back-off, which is no later than this.
    entry.next_attempt = next;
    return;
  }
  std::optional<PersistentTransaction> fresh = load_transaction(make_transaction_path(id));
  if (!fresh) {
    unindex_locked(id);
    return;
  }
  fresh->next_attempt = next;
  fresh->sent_at = entry.sent_at;
  (void)write_file(make_transaction_path(id), *fresh);
  index_locked(*fresh);
}

std::optional<PersistentTransaction> TransactionStore::find_transaction(std::string_view id) const {
  if (!is_transaction_id(id)) return std::nullopt;
  platform::MutexLock lock(mutex_);
  return load_transaction(make_transaction_path(id));
}

}  // namespace node
