#pragma once
// Durable transactions: packets that must survive a restart (mail, data,
// packages, relay permission messages), one ".txn" file per packet in the
// folder "transactions" of the node directory, kept until delivered or
// given up, with the in-memory index the delivery lanes work from.
//
// File format, each line ended by "\n":
//   version=1
//   created_at=<int64>   next_attempt=<int64>   attempts=<int32>
//   force_weak=<0|1>     priority=<0|1>
//   payload=<Base64 of the packet's text wire form, unsealed>
// Readers take key=value lines (a later key wins) and tolerate the rest.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/activity_log.h"
#include "node/core/packet.h"
#include "platform/sync/mutex.h"

namespace node {

struct PersistentTransaction {
  Packet packet;  // its id names the file
  std::int64_t created_at = 0;
  std::int64_t next_attempt = 0;
  std::int32_t attempts = 0;
  bool force_weak = false;
  bool priority = false;
  // Not stored; derived from the packet whenever a record is read or indexed.
  std::string coalescing_key;  // chess list refreshes only
  bool chess_traffic = false;  // chess moves and requests ("org.kivnodes.chess", "chess")
  bool finance_custody = false;
  std::string mail_key;    // finance mail: mail id, from and to joined by "\n"
  bool lane_flag = false;  // finance MAIL_SEND straight from its sender to its receiver
  std::string mail_id;     // MAIL_SEND and MAIL_CUSTODY: the id of the mail carried
  // Index only: the Unix second at which the last attempt put the packet on
  // a way to its target; 0 when it did not (or none ended yet).
  std::int64_t sent_at = 0;
};

// Which delivery lanes take a transaction: ordinary traffic, chess moves
// (one in flight per target) or chess list refreshes.
enum class LaneClass : int { ordinary = 1, gameplay = 2, chess_refresh = 3 };

// A chess list refresh this old is dropped unsent by the next selection.
inline constexpr std::int64_t kListRefreshMaxAgeSeconds = 60;
// A wake makes at most this many of a peer's transactions due.
inline constexpr int kWakeTransactionBound = 8;
// A transaction sent less than this long ago awaits its acknowledgement:
// a wake passes it over, and it holds one of its target's places below.
inline constexpr std::int64_t kAcknowledgementWaitSeconds = 10;
// At most this many ordinary transactions of one target are in flight or
// await their acknowledgement; the lanes leave the target's others due.
inline constexpr int kUnacknowledgedPerTarget = 8;

inline constexpr char kTransactionFolderName[] = "transactions";
inline constexpr char kTransactionExtension[] = ".txn";
// What a write appends to a transaction file's path for its temporary file.
inline constexpr char kTransactionTempSuffix[] = ".tmp";
// A stale chess list refresh does not survive a restart by this much.
inline constexpr std::int64_t kListRefreshRestoreSeconds = 60;

// 1 to 128 characters, each an ASCII letter, digit, "-" or "_".
bool is_transaction_id(std::string_view text);

// Category DATA, MAIL or PACKAGE; RELAY only for the permission messages
// (RELAY_REQUEST, _APPROVE, _REJECT, _CANCEL, _CLOSE) without a session id.
bool is_persistable_packet(const Packet& packet);

// The text of one transaction file.
std::string serialize_transaction(const PersistentTransaction& record);

// The coalescing key of a packet (empty for all but chess list refreshes).
using CoalescingKeyFn = std::function<std::string(const Packet&)>;

// What the derived fields need of the mail and services layers; an empty
// member leaves its field at the default.
struct TransactionSummaryHooks {
  std::function<bool(const Packet& packet)> is_vedevez_mail_packet{};
  // Mail id, mail from and mail to of a mail payload; nullopt when unreadable.
  std::function<std::optional<std::array<std::string, 3>>(std::string_view payload)> mail_fields{};
  CoalescingKeyFn chess_refresh_key{};
  // A DATA/CHAT payload that is a program message of "org.kivnodes.chess", command "chess".
  std::function<bool(std::string_view payload)> is_chess_program_message{};
};

// The light copy the delivery index keeps: id, to and type of the packet,
// the times, attempts and priority, and the fields computed from the packet
// (finance custody, finance mail key, direct delivery in lane_flag,
// coalescing key, chess traffic, the carried mail's id). force_weak is not
// copied.
void summarize_transaction(PersistentTransaction& out, const PersistentTransaction& stored,
                           const TransactionSummaryHooks& hooks);

// Seconds before attempt n + 1 after n claims: min(10 * n * n, 3600),
// computed without overflow for any n.
std::int64_t transaction_retry_delay(std::int64_t n);

// The transaction files of one node and their index (the backlog: one
// summary without payload per stored file). Members guarded by `mutex_`
// (the store lock); any thread. Enqueue, claim and finish read and write
// files while holding it.
class TransactionStore {
 public:
  // `folder` is the transactions folder; `sink` receives the events of
  // failed writes; `coalescing_key` defaults to "always empty".
  TransactionStore(std::filesystem::path folder, EventSink sink,
                   CoalescingKeyFn coalescing_key = {});
  TransactionStore(std::filesystem::path folder, EventSink sink, TransactionSummaryHooks summary);
  TransactionStore(const TransactionStore&) = delete;
  TransactionStore& operator=(const TransactionStore&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path make_transaction_path(std::string_view id) const;

  // Writes the file through `path`.tmp (kTransactionTempSuffix; fsynced,
  // then renamed over the old one) and indexes the record. False, with
  // TRANSACTION_SAVE_FAIL logged, when the write failed: the old file stays
  // and nothing is indexed.
  // Throws std::filesystem::filesystem_error ("create_directories") when
  // the folder cannot be made.
  [[nodiscard]] bool save_transaction(const std::filesystem::path& path,
                                      const PersistentTransaction& record);

  // Reads one file, with the derived fields set; nullopt unless the record
  // is usable (valid id, persistable packet). Never throws.
  std::optional<PersistentTransaction> load_transaction(const std::filesystem::path& path) const;

  // Loads every ".txn" file into the index while `keep_going` says so;
  // deletes chess list refreshes created `kListRefreshRestoreSeconds` or
  // more before `now`. Returns how many records were indexed.
  int restore_transactions(const std::function<bool()>& keep_going, std::int64_t now);

  // Removes what writes killed midway left: the temporary files
  // "<id>.txn.tmp" of this store's writes (regular files whose id passes
  // is_transaction_id), nothing else. For the node's start, before any of
  // its threads can write: the node lock keeps every other writer out of
  // the folder. Returns how many went.
  int remove_left_over_temporaries();

  // The one-time load of the stored files into the index.
  void load_transactions();
  // Marks the one-time load as done without loading (the restore thread
  // then does it).
  void set_index_loaded();

  void index_transaction(const PersistentTransaction& record);
  // Removes an id from the index; true when it was pending. The file stays.
  bool unindex_transaction(std::string_view id);
  // Forgets a transaction: its index entries and its file. True when
  // either was there.
  bool remove_transaction(std::string_view id);

  // The wake of a peer. Both set due times in the index only (the file keeps
  // the back-off of the last claim; a restart retries no later than that)
  // and pass over transactions in flight or awaiting their acknowledgement.
  // Makes the first waiting transaction of the peer due at `now`.
  void expedite_transaction_for_peer(std::string_view peer_id, std::int64_t now);
  // Makes up to `n` of the peer's transactions due at `now`, continuing
  // after the last id taken for that peer (ids in byte order, wrapping
  // around). Returns how many it took.
  int expedite_transactions_for_peer(std::string_view peer_id, int n, std::int64_t now);

  // Attempts under way; expedite skips them.
  void begin_attempt(std::string_view id);
  void end_attempt(std::string_view id);

  // ---- The delivery lanes' backlog (transaction_backlog.cpp) ----

  // Puts `packet` into durable delivery: a new ".txn" (created_at and
  // next_attempt `now`, attempts 0), indexed. A chess list refresh first
  // replaces the stored refreshes of the same key that no lane works on.
  // True when the file is in place afterwards (also when it existed and was
  // left alone); false for a packet that may not persist, a bad id or a
  // failed write (TRANSACTION_SAVE_FAIL). Throws
  // std::filesystem::filesystem_error ("create_directories") when the
  // folder cannot be made.
  [[nodiscard]] bool enqueue_transaction(const Packet& packet, bool force_weak, bool priority,
                                         std::int64_t now);

  // One selection pass of a lane and the claim of what it chose: due
  // transactions (to `target` when not empty) of the lane class and the
  // priority filter (1 only priority, 0 only others, -1 any), best first,
  // at most `limit`, read fresh from their files. Each is written back with
  // attempts + 1, next_attempt = now + transaction_retry_delay(attempts + 1)
  // and priority cleared, and marked in flight; the copies are returned as
  // read, before that change. An ordinary transaction is passed over while
  // kUnacknowledgedPerTarget of its target's are in flight or await their
  // acknowledgement. The pass also drops list refreshes 60 s old (file and
  // entry) and entries whose file is gone.
  std::vector<PersistentTransaction> claim_due_transactions(std::int64_t now,
                                                            std::string_view target,
                                                            std::size_t limit, int priority_filter,
                                                            LaneClass lane_class);

  // The end of an attempt: the id leaves the in-flight set. A transaction
  // whose file is gone leaves the index; otherwise it is due again at now +
  // `fixed_delay`, or without one at now + transaction_retry_delay(max(
  // attempts, 1)). The file is written again only when that is earlier than
  // the back-off the claim wrote; a later time stays in the index, so a
  // restart retries a little sooner. `sent` tells that the packet went out:
  // the transaction then awaits its acknowledgement.
  void finish_attempt(std::string_view id, std::int64_t now,
                      std::optional<std::int64_t> fixed_delay, bool sent = false);

  // The ids of the stored MAIL_SEND (or, with `type` "MAIL_CUSTODY", the
  // custody copies) that carry the mail `mail_id`; known once the summary
  // hooks read mail payloads.
  std::vector<std::string> mail_transaction_ids(std::string_view mail_id,
                                                std::string_view type = "MAIL_SEND") const;
  // Whether the index knows the mail ids (the summary hooks read payloads).
  bool reads_mail_payloads() const { return static_cast<bool>(summary_.mail_fields); }

  // The stored transaction read fresh from its file; nothing for a bad id
  // or an unusable file.
  std::optional<PersistentTransaction> find_transaction(std::string_view id) const;

  // Copies for the delivery lanes and for tests.
  std::optional<PersistentTransaction> indexed(std::string_view id) const;
  std::vector<std::string> pending_ids() const;
  std::vector<std::string> pending_for_peer(std::string_view peer_id) const;
  std::vector<std::string> in_flight_ids() const;
  std::vector<std::string> finance_custody_ids() const;

 private:
  void load_transactions_locked() REQUIRES(mutex_);
  void index_locked(const PersistentTransaction& record) REQUIRES(mutex_);
  bool unindex_locked(std::string_view id) REQUIRES(mutex_);
  bool write_file(const std::filesystem::path& path, const PersistentTransaction& record);
  // Whether the lanes and the wake leave `record` alone: in flight, or
  // sent less than kAcknowledgementWaitSeconds before `now` and not due.
  bool is_awaiting_acknowledgement_locked(const PersistentTransaction& record,
                                          std::int64_t now) const REQUIRES(mutex_);
  // Makes an indexed record due at `now` in the index alone.
  bool make_due_locked(const std::string& id, std::int64_t now) REQUIRES(mutex_);
  // Sets the derived fields of a full record from its packet.
  void derive_fields(PersistentTransaction& record) const;
  std::vector<PersistentTransaction> select_backlog_locked(std::string_view target,
                                                           std::int64_t now, std::size_t limit,
                                                           bool only_due, int priority_filter,
                                                           LaneClass lane_class) REQUIRES(mutex_);

  const std::filesystem::path folder_;
  const EventSink sink_;
  const TransactionSummaryHooks summary_;

  mutable platform::Mutex mutex_;
  bool index_loaded_ GUARDED_BY(mutex_) = false;
  std::map<std::string, PersistentTransaction, std::less<>> records_ GUARDED_BY(mutex_);
  std::set<std::string, std::less<>> pending_ GUARDED_BY(mutex_);
  std::map<std::string, std::set<std::string>, std::less<>> by_target_ GUARDED_BY(mutex_);
  std::set<std::string, std::less<>> in_flight_ GUARDED_BY(mutex_);
  std::set<std::string, std::less<>> finance_custody_ GUARDED_BY(mutex_);
  std::map<std::string, std::set<std::string>, std::less<>> mail_groups_ GUARDED_BY(mutex_);
  // Mail id -> ids of the MAIL_SEND and MAIL_CUSTODY transactions carrying it.
  std::map<std::string, std::set<std::string>, std::less<>> by_mail_ GUARDED_BY(mutex_);
  std::map<std::string, std::string, std::less<>> expedite_cursor_ GUARDED_BY(mutex_);
};

}  // namespace node
