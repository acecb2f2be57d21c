#pragma once
// Small text and identifier helpers shared across the node: legacy Cyrillic
// text repair, node id and endpoint checks, random hex, the lenient header
// number readers, path helpers and the sort orders of node records.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/peer.h"

namespace node {

// Returns `text` unchanged when it is valid UTF-8 (or empty); otherwise
// decodes it as code page 866 and as 1251, keeps the decoding with the
// higher Cyrillic score (866 on a tie) and returns it as UTF-8. Any thread.
std::string repair_text_encoding(std::string_view text);

// Bytes of a Windows code page as UTF-16; empty for empty input or an
// unknown code page. Never fails.
std::u16string decode_code_page(std::string_view bytes, unsigned code_page);

// Plausibility of a decoded text as Russian: letters and common
// punctuation score up, controls and foreign scripts score down.
std::int64_t score_cyrillic_text(std::u16string_view text);

// Exactly 32 hexadecimal digits, either case.
bool is_node_id(std::string_view text);

// An IPv4 dotted-quad or an IPv6 literal (no host names, no zone ids).
bool is_ip_literal(std::string_view text);

// Node id of 32 hex digits, an IP literal host and a port in 1..65535.
bool is_valid_peer_endpoint(const Peer& peer);

// The calling thread's own MT19937, seeded once from the system random
// source: jitter, shuffles and random hex. Not for keys.
std::mt19937& thread_random_generator();

// `n` bytes from the calling thread's own MT19937 (seeded once per thread
// from the system random source) as 2n lowercase hex digits. Not for keys.
std::string make_random_hex(std::size_t n);

// Lenient signed reader: leading blanks (space, CR, LF, tab), one sign,
// then digits up to the first non-digit; 0 when there is no digit. Values
// beyond 32 bits saturate at the int32 limits.
std::int32_t parse_header_int(std::string_view text);

// Collects every decimal digit of `text` in order and skips all else;
// 0 for an empty text. Values beyond 64 bits saturate at UINT64_MAX.
std::uint64_t parse_header_u64(std::string_view text);

// Creates `path` and its parents; an existing folder is fine. Throws
// std::filesystem::filesystem_error naming "create_directories" otherwise.
void create_directories_or_throw(const std::filesystem::path& path);

// `path` without its last element and the separators ("/" or "\") before
// it. A root ("/", or a drive and a separator) stays itself; a bare name
// gives the empty text.
std::string get_parent_path(std::string_view path);

// ---- Sort orders of node records ----
// These are templates over the records' field names so that the layers
// above can keep their own record types.

// peers.dat records (endpoint.node_id, last_success, successes, failures,
// last_failure): node id ascending, then the best record first.
template <class Record>
bool peer_file_record_before(const Record& a, const Record& b) {
  if (a.endpoint.node_id != b.endpoint.node_id) return a.endpoint.node_id < b.endpoint.node_id;
  if (a.last_success != b.last_success) return a.last_success > b.last_success;
  if (a.successes != b.successes) return a.successes > b.successes;
  if (a.failures != b.failures) return a.failures < b.failures;
  return a.last_failure < b.last_failure;
}

// Sorts peers.dat records and keeps only the first (best) record per node id.
template <class Record>
void sort_and_dedupe_peer_records(std::vector<Record>& records) {
  std::sort(records.begin(), records.end(), peer_file_record_before<Record>);
  auto same_node = [](const Record& a, const Record& b) {
    return a.endpoint.node_id == b.endpoint.node_id;
  };
  records.erase(std::unique(records.begin(), records.end(), same_node), records.end());
}

// softpeers.dat records as loaded: node id ascending, last_seen and
// seen_count descending. Use with std::stable_sort.
template <class Record>
bool soft_peer_load_before(const Record& a, const Record& b) {
  if (a.endpoint.node_id != b.endpoint.node_id) return a.endpoint.node_id < b.endpoint.node_id;
  if (a.last_seen != b.last_seen) return a.last_seen > b.last_seen;
  return a.seen_count > b.seen_count;
}

// softpeers.dat records as written: node id, host, port ascending.
template <class Record>
bool soft_peer_write_before(const Record& a, const Record& b) {
  if (a.endpoint.node_id != b.endpoint.node_id) return a.endpoint.node_id < b.endpoint.node_id;
  if (a.endpoint.host != b.endpoint.host) return a.endpoint.host < b.endpoint.host;
  return a.endpoint.port < b.endpoint.port;
}

// Soft peers for a refresh pass: seen_count, then reported_by size, descending.
template <class Record>
bool soft_peer_refresh_before(const Record& a, const Record& b) {
  if (a.seen_count != b.seen_count) return a.seen_count > b.seen_count;
  return a.reported_by.size() > b.reported_by.size();
}

// Lookup answers for resolve: lower rank first (`rank` is route_source_rank),
// then newer last_seen.
template <class Answer, class Rank>
bool lookup_answer_before(const Answer& a, const Answer& b, Rank rank) {
  const auto rank_a = rank(a);
  const auto rank_b = rank(b);
  if (rank_a != rank_b) return rank_a < rank_b;
  return a.last_seen > b.last_seen;
}

// Stored transactions in one lane's backlog (fields priority, coalescing_key,
// created_at, next_attempt, packet.id). `gameplay_lane` selects oldest-first
// among priority transactions; other lanes take the newest first.
template <class Transaction>
bool transaction_backlog_before(const Transaction& a, const Transaction& b, bool gameplay_lane) {
  if (a.priority != b.priority) return a.priority;
  const bool a_plain = a.coalescing_key.empty();
  const bool b_plain = b.coalescing_key.empty();
  if (a_plain != b_plain) return a_plain;
  if (a.priority) {
    if (gameplay_lane) {
      if (a.created_at != b.created_at) return a.created_at < b.created_at;
      if (a.packet.id != b.packet.id) return a.packet.id < b.packet.id;
    } else {
      if (a.created_at != b.created_at) return a.created_at > b.created_at;
      if (a.packet.id != b.packet.id) return a.packet.id > b.packet.id;
    }
  }
  if (a.next_attempt != b.next_attempt) return a.next_attempt < b.next_attempt;
  return a.created_at < b.created_at;
}

// Orders spool request folder names by the time before which each is not to
// be handled again (absent = the epoch), earliest first; stable.
void sort_spool_folders(
    std::vector<std::string>& names,
    const std::map<std::string, std::chrono::steady_clock::time_point>& not_before);

// Without leading and trailing space, tab, CR and LF.
std::string trim_text(std::string_view text);

}  // namespace node
