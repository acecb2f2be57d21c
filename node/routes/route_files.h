#pragma once
// The route files of a node directory: bootstrap.dat (hand-made entry
// points), peers.dat (known peers with contact statistics) and
// softpeers.dat (endpoints heard of, not yet proven).
//
// bootstrap.dat: "<node id> <host>:<port>" per line; only the first two
//   words count; the host is the text before the first ":".
// peers.dat: nine words "<id> <host> <port> <first_seen> <last_success>
//   <successes> <failures> <last_failure> <reported_by>".
// softpeers.dat: eight words "<id> <host> <port> <first_seen> <last_seen>
//   <seen_count> <failures> <reported_by>".
// reported_by is "-" for none, else up to 7 node ids joined by ",".
// Readers split at any run of white space (a trailing CR included) and skip
// bad lines silently; writers end lines with CR LF and replace the file
// durably. The finance programs edit these files too, without a shared lock:
// a reader sees the old or the new file, never half of one.
//
// Free functions, any thread; none takes a lock (the callers hold the
// node's route-file lock around read-modify-writes).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/peer.h"
#include "node/core/peer_directory.h"

namespace node {

inline constexpr char kBootstrapFileName[] = "bootstrap.dat";
inline constexpr char kPeersFileName[] = "peers.dat";
inline constexpr char kSoftPeersFileName[] = "softpeers.dat";
// The node writes through a temporary name of its own (the finance
// programs use "<file>.tmp").
inline constexpr char kRouteFileTempSuffix[] = ".node.tmp";
inline constexpr std::size_t kMaxFileReporters = 7;

struct PeerFileRecord {
  Peer endpoint{};
  std::uint64_t first_seen = 0;  // never 0 in a valid record
  std::uint64_t last_success = 0;
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
  std::uint64_t last_failure = 0;
  std::vector<std::string> reported_by{};  // newest first
};

struct SoftPeerRecord {
  Peer endpoint{};
  std::uint64_t first_seen = 0;  // never 0 in a valid record
  std::uint64_t last_seen = 0;   // never 0 in a valid record
  std::uint64_t seen_count = 0;
  std::uint64_t failures = 0;
  std::vector<std::string> reported_by{};  // newest first
};

// ---- bootstrap.dat ----
// Entries in file order, duplicates kept. A line is taken when its second
// word holds ":" and a port that is not 0; a host that is not empty must be
// an IP literal. Creates an empty file when it cannot be read.
std::vector<BootstrapEntry> load_bootstrap_entries(const std::filesystem::path& dir);
// Sets host and port of every line with the entry's node id, or appends the
// entry, and rewrites the file (lines with a first word and a second word
// holding ":" are kept, port 0 included). False with `error` when the file
// could not be read or the write failed; the old file then stays.
[[nodiscard]] bool upsert_bootstrap_entry(const std::filesystem::path& dir,
                                          const BootstrapEntry& entry,
                                          std::string* error = nullptr);
// The first word of the first line that has one; empty when none. The id
// is not tested.
std::string first_node_id_of_file(const std::filesystem::path& path);

// ---- peers.dat and softpeers.dat ----
std::optional<PeerFileRecord> parse_peer_file_record(std::string_view line);
std::optional<SoftPeerRecord> parse_soft_peer_record(std::string_view line);
// One line without its line end.
std::string format_peer_file_record(const PeerFileRecord& record);
std::string format_soft_peer_record(const SoftPeerRecord& record);
// Appends the records as lines, in the order given (after a line end when
// the file's last line has none); creates the file when missing. Nothing
// is flushed: a crash may lose the new lines, never the old ones.
bool append_soft_peer_records(const std::vector<SoftPeerRecord>& records,
                              const std::filesystem::path& path, std::string* error = nullptr);

// Records in file order; a missing file reads as empty and is not created.
std::vector<PeerFileRecord> read_peer_file(const std::filesystem::path& path);
std::vector<SoftPeerRecord> read_soft_peer_file(const std::filesystem::path& path);
// The same, but nullopt (with `error`) when a file is there and could not
// be read: a whole-file rewrite from such a read would lose every record.
std::optional<std::vector<PeerFileRecord>> read_peer_file_checked(const std::filesystem::path& path,
                                                                  std::string* error = nullptr);
std::optional<std::vector<SoftPeerRecord>> read_soft_peer_file_checked(
    const std::filesystem::path& path, std::string* error = nullptr);
std::vector<PeerFileRecord> load_known_peers(const std::filesystem::path& dir);
std::vector<SoftPeerRecord> load_soft_peers(const std::filesystem::path& dir);

// Sorted (peers.dat by node id; softpeers.dat by node id, host, port) and
// written durably; no de-duplication. False with `error` (old file kept).
[[nodiscard]] bool write_peer_file(std::vector<PeerFileRecord> records,
                                   const std::filesystem::path& path, std::string* error = nullptr);
[[nodiscard]] bool write_soft_peer_file(std::vector<SoftPeerRecord> records,
                                        const std::filesystem::path& path,
                                        std::string* error = nullptr);

// "-" or empty: none; else the distinct 32-hex-digit pieces between ",",
// the first 7 of them.
std::vector<std::string> parse_reported_by(std::string_view word);
std::string format_reported_by(const std::vector<std::string>& list);
// Moves (or puts) a 32-hex-digit id to the front; other ids change nothing.
void add_reporter(std::vector<std::string>& list, std::string_view node_id);

template <class Record>
bool same_endpoint(const Record& record, const Peer& peer) {
  return record.endpoint.node_id == peer.node_id && record.endpoint.host == peer.host &&
         record.endpoint.port == peer.port;
}
bool same_endpoint(const BootstrapEntry& entry, const Peer& peer);

// Lines of softpeers.dat whose first two words are there and whose third is
// a non-zero number.
int count_soft_peers(const std::filesystem::path& dir);

// Best record first per node id (newest success, most successes, fewest
// failures, oldest failure), the others dropped.
std::vector<PeerFileRecord> sort_unique_peer_records(std::vector<PeerFileRecord> records);
// The endpoints of `records` stably sorted in that order, duplicates kept.
std::vector<Peer> sorted_known_peers(std::vector<PeerFileRecord> records);
std::vector<Peer> sorted_known_peers(const std::filesystem::path& dir);
// peers.dat endpoints other than `own_id`, shuffled, at most `limit`.
std::vector<Peer> peer_list_for_response(const std::filesystem::path& dir, std::string_view own_id,
                                         std::size_t limit);
// softpeers.dat as PeerDirectory entries (source soft), node id ascending,
// the newest sighting first.
std::vector<PeerEntry> load_soft_peer_entries(const std::filesystem::path& dir);

}  // namespace node
