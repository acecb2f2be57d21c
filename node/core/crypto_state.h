#pragma once
// What this node knows of the encryption level agreed with each partner:
// the top-secure switch and one PeerCryptoState per peer, kept in
// crypto_state.dat of the node directory (rewritten whole: at once after a
// change of a record in use, within a short batch for the records that
// strangers' packets made), and the write-only session key archive under
// store_forward/keys.
//
// crypto_state.dat, each line ended by "\n":
//   version=2
//   global_topsecure=<on|off>
//   peer <id> topsecure=<default|on|off> epoch= outbound_epoch= inbound_epoch=
//        blocked_until= strong=<on|off> outbound_level= inbound_level=
//        word_hash= outbound_word_hash= inbound_word_hash= pending_word_hash=
//        local_nonce= remote_nonce= inbound_offer_hash= inbound_offer_nonce=
// (one line per peer). The hash values are stored protected: AES-256-GCM
// under a per-user key file kept outside the node directory, as Base64.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "node/core/activity_log.h"
#include "node/core/source_shares.h"
#include "platform/sync/joined_threads.h"
#include "platform/sync/mutex.h"

namespace node {

class PeerDirectory;

inline constexpr char kCryptoStateFileName[] = "crypto_state.dat";
inline constexpr char kSessionKeyFolder[] = "store_forward/keys";
inline constexpr char kUserKeyFileName[] = "user_data.key";
inline constexpr char kUserKeyProgramFolder[] = "rerur";

enum class TopsecureOverride { by_default, on, off };

struct PeerCryptoState {
  std::string peer;
  TopsecureOverride topsecure = TopsecureOverride::by_default;
  std::uint64_t epoch = 0;
  std::uint64_t outbound_epoch = 0;
  std::uint64_t inbound_epoch = 0;
  std::uint64_t blocked_until = 0;
  std::string word_hash;
  std::string outbound_word_hash;
  std::string inbound_word_hash;
  std::string pending_word_hash;
  std::string local_nonce;
  std::string remote_nonce;
  std::string inbound_offer_hash;
  std::string inbound_offer_nonce;
  bool strong = false;
  bool outbound_strong = false;  // outbound_level
  bool inbound_strong = false;   // inbound_level
};

// Per-user protection of secrets at rest: AES-256-GCM under 32 random bytes
// kept in a key file of mode 0600 (its folder 0700), made on first use.
// The file is read (or made) once, at the first call that needs the key,
// and the key is kept for the life of the box (wiped when it goes); a read
// that fails is tried again at the next call. Protected form: Base64 of
// nonce (12), ciphertext and tag (16). Members guarded by `mutex_`; any
// thread.
class UserSecretBox {
 public:
  explicit UserSecretBox(std::filesystem::path key_file);
  ~UserSecretBox();
  UserSecretBox(const UserSecretBox&) = delete;
  UserSecretBox& operator=(const UserSecretBox&) = delete;

  // Throws std::runtime_error when the key file cannot be read or made.
  std::string protect(std::string_view plain) const;
  // nullopt when the text does not open under this user's key.
  std::optional<std::string> unprotect(std::string_view stored) const;

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  // The kept key, read or made first when there is none. Throws as protect.
  const std::vector<std::uint8_t>& key_locked() const REQUIRES(mutex_);
  std::vector<std::uint8_t> load_or_create_key() const;

  const std::filesystem::path key_file_;
  mutable platform::Mutex mutex_;
  mutable std::vector<std::uint8_t> key_ GUARDED_BY(mutex_);
};

// $XDG_CONFIG_HOME/rerur/user_data.key when XDG_CONFIG_HOME is absolute,
// else $HOME/.config/rerur/user_data.key.
std::filesystem::path default_user_key_path();

// New records that arriving packets may add. A sender can name any number
// of peer ids, and every record costs memory, a line in each later write
// and a key archive file. So a source (the address a packet came from; empty for a
// packet without one, as out of a relay circuit) adds at most
// kPacketRecordsPerMinute records a minute, and once the state holds
// kMaxPacketRecords a new one takes the place of a record that packets
// made and that never came into use: the source holding the most such
// records gives way first, its oldest first. A record is in use once the
// user's own calls touched it in this run, when a stored one holds a
// top-secure override, or when its peer is in use in the gate's peer
// directory; those stay. A peer in use gets a new record without
// spending its source's minute. The user's own calls (prepare, top-secure
// override) pass no gate. The send path's offer
// (the top-secure switch on) is a packet's: its record passes the gate
// under the address the peer is known at, and a pending offer alone keeps
// no record in use. A gated change of a record that packets made and that
// is not in use waits in memory for the batch write (see CryptoState).
inline constexpr std::int64_t kPacketRecordWindowSeconds = 60;
inline constexpr std::size_t kPacketRecordsPerMinute = 16;
inline constexpr std::size_t kMaxPacketRecords = 4096;
// Sources whose minute is remembered; a full table forgets the oldest.
inline constexpr std::size_t kMaxPacketRecordSources = 4096;

// Any thread; its own leaf mutex, taken under the CryptoState's lock.
class PacketRecordGate {
 public:
  // `directory` says which peers are in use (asked under the CryptoState's
  // lock; its lock is a leaf) and outlives the gate; null: no peer is in
  // use but by the records' marks.
  explicit PacketRecordGate(const PeerDirectory* directory = nullptr);

  // True when `source` may add one more record beside the `held` ones at
  // `now` (Unix seconds); counts it. A refusal is kept for the next report.
  bool admit(std::string_view source, std::string_view peer, std::size_t held, std::int64_t now);
  // Whether admit would say yes now; counts only a refusal.
  bool has_room(std::string_view source, std::string_view peer, std::size_t held, std::int64_t now);
  // A refusal because every one of the `held` records is in use.
  void note_full(std::string_view peer, std::size_t held);
  // In use at some address: its record stays.
  bool is_peer_in_use(std::string_view peer) const;

  struct Report {
    std::size_t refused = 0;  // since the last report
    std::size_t held = 0;     // records held at the last refusal
    std::string peer;         // the last one refused
  };
  // The refusals since the last report, at most one report a minute;
  // refused 0 when none is due.
  Report take_report(std::int64_t now);

 private:
  struct Minute {
    std::int64_t started_at = 0;
    std::size_t admitted = 0;
  };
  bool check_locked(std::string_view source, std::string_view peer, std::size_t held,
                    std::int64_t now) REQUIRES(mutex_);
  void refuse_locked(std::string_view peer, std::size_t held) REQUIRES(mutex_);

  const PeerDirectory* const directory_;
  platform::Mutex mutex_;
  std::map<std::string, Minute, std::less<>> minutes_ GUARDED_BY(mutex_);
  Report pending_ GUARDED_BY(mutex_);
  bool has_reported_ GUARDED_BY(mutex_) = false;
  std::int64_t reported_at_ GUARDED_BY(mutex_) = 0;
};

// How long a change that waits for the batch (a record that a stranger's
// packet made and that is not in use) stays in memory only.
inline constexpr std::chrono::milliseconds kCryptoStateBatchDelay{2000};

struct CryptoStateOptions {
  std::filesystem::path node_dir;
  std::filesystem::path user_key_path;  // empty: default_user_key_path()
  UnixClock clock;                      // empty: the system clock
  std::chrono::milliseconds batch_delay = kCryptoStateBatchDelay;
};

// Members guarded by `mutex_` (the lock every envelope takes to read its
// peer's record); any thread. An operation holds it only for the lookup
// and the change. A peer argument must be 32 hex digits (either case) and
// is lowercased. The calls that arriving packets and the send path's offer
// make take a PacketRecordGate and a source, which a peer without a record
// must pass (null: not limited); one it refuses is treated as a malformed
// call: false, nothing changed or saved. A record that gives way for a
// newcomer takes its key archive folder with it (at the next write).
//
// Writing: a change is written at once, and the call returns whether the
// file then holds it, unless a gated call changed a record that a packet
// made and that is not in use (see PacketRecordGate); such a change waits
// in memory for the batch, written by a thread of this object's own within
// `batch_delay` or by any write that comes first, and the call returns
// true. A write takes the lock only to copy the file's lines (each record
// keeps its stored line until it changes), then archives and protects the
// changed records and replaces the file outside it; writers take turns
// (`write_mutex_`, taken before `mutex_`), and one write covers every
// change made before it began.
class CryptoState {
 public:
  // Loads crypto_state.dat. Throws when the session key archive cannot be
  // written for a loaded record.
  explicit CryptoState(CryptoStateOptions options);
  // Writes what waits for the batch.
  ~CryptoState();
  CryptoState(const CryptoState&) = delete;
  CryptoState& operator=(const CryptoState&) = delete;

  // Writes now what waits for the batch; true when the file holds every
  // change made before the call.
  [[nodiscard]] bool flush();
  // Ends the batch writer once it has written what waits; a change made
  // afterwards is written at once. The states of get_crypto_state are
  // closed so at the end of the process.
  void close();

  // Reads the file again (a missing or unreadable file gives the empty state).
  void load_crypto_state();

  bool get_global_topsecure() const;
  [[nodiscard]] bool set_global_topsecure(bool on);
  // The global switch decides for every peer.
  bool is_peer_topsecure(std::string_view peer) const;

  // A copy; an unknown peer gives a default record (not added).
  PeerCryptoState get_peer_state(std::string_view peer) const;
  // Calls `read` with the peer's record under the lock (a default record,
  // peer empty, for an unknown peer), for readers that want a few fields
  // without copying the whole record. `read` must not call this object.
  void read_peer_state(std::string_view peer,
                       const std::function<void(const PeerCryptoState&)>& read) const;
  std::vector<PeerCryptoState> snapshot_peers() const;

  [[nodiscard]] bool set_peer_topsecure(std::string_view peer, TopsecureOverride value);
  // pending_word_hash = secret_offer_hash(word, local id, peer). An empty
  // local id is read from identity.dat.
  [[nodiscard]] bool prepare_strong_offer(std::string_view peer, std::string_view word,
                                          std::string_view local_id);
  // Strong both ways at epoch 1 with shared_word_hash(word).
  [[nodiscard]] bool set_shared_word(std::string_view peer, std::string_view word,
                                     PacketRecordGate* gate = nullptr,
                                     std::string_view source = {});
  // blocked_until = now + seconds; false for 0 or an overflow.
  [[nodiscard]] bool block_peer(std::string_view peer, std::uint64_t seconds,
                                PacketRecordGate* gate = nullptr, std::string_view source = {});
  // True when `peer` has a record or `gate` would admit one from `source`
  // now; counts only a refusal. For a step that must know before it sends.
  bool admits_record(std::string_view peer, PacketRecordGate& gate, std::string_view source = {});
  // Records that packets made and that are not yet known to be in use.
  std::size_t unused_record_count() const;
  // The user's own calls made or touched the peer's record in this run, or
  // the stored record holds the user's top-secure override.
  bool is_user_record(std::string_view peer) const;
  // Finds or adds the record and runs `change` on it under the lock; saves
  // when it returns true and returns the save's result, else false. A new
  // record must pass `gate` from `source` when one is given (refused:
  // false, `change` not run). For the send path's offer and for tests.
  [[nodiscard]] bool update_peer(std::string_view peer,
                                 const std::function<bool(PeerCryptoState&)>& change,
                                 PacketRecordGate* gate = nullptr, std::string_view source = {});

  // What accept_offer and complete_offer did: ok is the call's result
  // (false for a malformed argument or a failed save), applied whether the
  // record moved, nonce the one to answer with (accept_offer).
  struct OfferStep {
    bool ok = false;
    bool applied = false;
    std::string nonce;
  };
  // At the partner of an offer: answers `offer` (64 hex digits) from `peer`
  // with a nonce, reused for a repeated offer, and applies the inbound
  // secret unless blocked or repeated. Throws "cannot generate crypto
  // nonce" when no random nonce can be had.
  OfferStep accept_offer(std::string_view peer, std::string_view offer, std::string_view local_id,
                         PacketRecordGate* gate, std::string_view source = {});
  // At the offerer, on the partner's nonce: applies the outbound secret of
  // the pending offer (dropped instead while blocked). Not ok without a
  // pending offer; a peer without a record has none and gets no record.
  OfferStep complete_offer(std::string_view peer, std::string_view nonce,
                           std::string_view local_id);

  // One status line (see the .cpp).
  std::string describe_peer(std::string_view peer) const;

  std::filesystem::path state_path() const;
  std::int64_t now() const;

 private:
  // One record, the line the file holds for it and its key archive.
  struct Slot {
    PeerCryptoState record;
    std::uint64_t revision = 0;  // the change that made the record what it is
    std::uint64_t archived = 0;  // the revision whose session key is archived
    bool waits = false;          // its last change waits for the batch
    bool by_user = false;        // see is_user_record
    // Its file line (secrets protected) at `revision`; null until a write
    // makes it.
    std::shared_ptr<const std::string> line;
  };
  using Slots = std::list<Slot>;
  struct PeerHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view peer) const;
  };
  // What a change asks of the file: the change's number, and whether it
  // is written before the call returns or waits for the batch.
  struct Change {
    std::uint64_t number = 0;
    bool is_written_now = true;
  };
  // A record changed in place: its next number; written now unless a gated
  // call changed a record that a packet made and that is not in use.
  Change note_change_locked(Slot& slot, const PacketRecordGate* gate) REQUIRES(mutex_);
  Change note_state_change_locked() REQUIRES(mutex_);
  // Writes now or leaves the change to the batch; the call's result.
  bool commit(Change change) EXCLUDES(mutex_, write_mutex_);
  // Writes the state unless the file holds change `wanted` already; true
  // when it then does. The session keys of records whose change waits for
  // the batch are archived only by the batch (`by_batch`); another write
  // leaves them to it.
  bool write_through(std::uint64_t wanted, bool by_batch)
      EXCLUDES(mutex_, write_mutex_, archive_mutex_);
  // Archives the session keys of changed records (those that wait only
  // `by_batch`), one at a time; true when nothing raised an error.
  bool archive_changed(bool by_batch) EXCLUDES(mutex_, archive_mutex_);
  // The record's session key, unless the record gave way meanwhile.
  void archive_if_held(const PeerCryptoState& record) EXCLUDES(mutex_, archive_mutex_);
  // Removes the archive folders of records that gave way and were not
  // added again.
  void remove_gone_archives() EXCLUDES(mutex_, archive_mutex_);
  // The batch writer is running, or started; false when it cannot start.
  bool ensure_batch_writer() EXCLUDES(mutex_);
  void run_batch_writer() EXCLUDES(mutex_, write_mutex_);
  // The record's slot, or a new one; the user's own calls: the record is in use.
  Slot& find_or_add_locked(const std::string& peer) REQUIRES(mutex_);
  // The record's slot, or a new one when `gate` (null: none, the user's
  // own call) admits it from `source`; null when refused.
  Slot* find_or_admit_locked(const std::string& peer, PacketRecordGate* gate,
                             std::string_view source) REQUIRES(mutex_);
  // Appends a record; the first one of its peer is the one found.
  Slot& append_locked(PeerCryptoState record) REQUIRES(mutex_);
  // Every record of `peer` goes; its archive folder goes at the next write.
  void remove_peer_locked(const std::string& peer) REQUIRES(mutex_);
  // The next record that may give way, after the in-use ones before it were
  // marked so; nullopt when none may.
  std::optional<std::string> next_to_give_way_locked(const PacketRecordGate& gate) REQUIRES(mutex_);
  // Records made by packets and not yet in use: charged to the source
  // that made them (each loaded record to a source of its own).
  void track_unused_locked() REQUIRES(mutex_);
  const Slot* find_locked(std::string_view peer) const REQUIRES(mutex_);
  Slot* find_locked(std::string_view peer) REQUIRES(mutex_);
  // The record of `peer` still at `revision` (a second record of a peer
  // included); null when it changed or went.
  Slot* find_revision_locked(std::string_view peer, std::uint64_t revision) REQUIRES(mutex_);
  void archive_session_key(const PeerCryptoState& record) const;
  void remove_archives(const std::vector<std::string>& peers) const;

  const std::filesystem::path node_dir_;
  const UserSecretBox box_;
  const UnixClock clock_;
  const std::chrono::milliseconds batch_delay_;
  // One writer of the file at a time, and what it reuses from write to
  // write. Lock order: write_mutex_, archive_mutex_, mutex_.
  platform::Mutex write_mutex_;
  std::vector<std::shared_ptr<const std::string>> lines_ GUARDED_BY(write_mutex_);
  std::string buffer_ GUARDED_BY(write_mutex_);
  // One archive file (or folder removal) at a time.
  mutable platform::Mutex archive_mutex_;
  mutable platform::Mutex mutex_;
  bool global_topsecure_ GUARDED_BY(mutex_) = false;
  Slots slots_ GUARDED_BY(mutex_);  // in the order the records were added
  std::unordered_map<std::string, Slots::iterator, PeerHash, std::equal_to<>> first_of_
      GUARDED_BY(mutex_);
  bool has_second_records_ GUARDED_BY(mutex_) = false;  // a file named a peer twice
  SourceShares unused_ GUARDED_BY(mutex_);
  std::uint64_t changes_ GUARDED_BY(mutex_) = 0;  // the number of the last change
  std::uint64_t written_ GUARDED_BY(mutex_) = 0;  // the last change the file holds
  // Peers whose records gave way, their archive folders still to go.
  std::vector<std::string> gone_ GUARDED_BY(mutex_);
  // A write left session keys of waiting records to the batch.
  bool has_unarchived_ GUARDED_BY(mutex_) = false;
  bool is_batch_writer_running_ GUARDED_BY(mutex_) = false;
  bool is_closing_ GUARDED_BY(mutex_) = false;
  std::condition_variable batch_wake_;
  platform::JoinedThreads batch_writer_;
};

// The instance of a node directory (with the default user key), loaded on
// first use; a load that throws is tried again at the next call. Each is
// closed at exit (see CryptoState::close), never destroyed.
CryptoState& get_crypto_state(const std::filesystem::path& node_dir);

// Under the caller's lock: applies a strong secret to one or both sides.
// False for an empty secret.
bool apply_peer_secret(PeerCryptoState& record, std::string_view secret, bool outbound,
                       bool inbound);

// sha256(word label, 0, word).
std::string shared_word_hash(std::string_view word);
// sha256(offer label, 0, shared_word_hash(word), 0, local id, 0, peer), ids lowercased.
std::string secret_offer_hash(std::string_view word, std::string_view local_id,
                              std::string_view peer);

// sha256(accept label, 0, offer, 0, offerer id, 0, accepter id, 0, nonce),
// each lowercased: the secret both ends of an offer derive.
std::string secret_accept_hash(std::string_view offer, std::string_view offerer_id,
                               std::string_view accepter_id, std::string_view nonce);

// The file text and its reader; `protect` and `unprotect` transform the
// hash values (tests pass identity functions).
std::string serialize_crypto_state(bool global_topsecure,
                                   const std::vector<PeerCryptoState>& records,
                                   const std::function<std::string(std::string_view)>& protect);
// The two lines before the records.
std::string serialize_crypto_state_header(bool global_topsecure);
// One record's line, "\n" included.
std::string serialize_crypto_record(const PeerCryptoState& record,
                                    const std::function<std::string(std::string_view)>& protect);
struct CryptoStateFile {
  bool global_topsecure = false;
  std::vector<PeerCryptoState> records;
};
CryptoStateFile parse_crypto_state(
    std::string_view text,
    const std::function<std::optional<std::string>(std::string_view)>& unprotect);

}  // namespace node
