// Readers and writers of bootstrap.dat, peers.dat and softpeers.dat.

#include "node/routes/route_files.h"

#include <algorithm>
#include <charconv>
#include <climits>

#include "node/core/packet.h"
#include "node/core/text_util.h"
#include "platform/files/files.h"

namespace node {
namespace {

constexpr std::string_view kNoReporters = "-";
constexpr std::string_view kLineEnd = "\r\n";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string read_text(const std::filesystem::path& path) {
  return platform::files::read_file(path.string()).value_or(std::string());
}

// The file's text, empty when there is no file; nullopt when one is there
// and could not be read.
std::optional<std::string> read_text_checked(const std::filesystem::path& path,
                                             std::string* error = nullptr) {
  std::optional<std::string> text = platform::files::read_file(path.string(), error);
  if (text) return text;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return std::string();
  return std::nullopt;
}

// Digits only, the whole word, within 64 bits.
std::optional<std::uint64_t> parse_u64_word(std::string_view word) {
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// The decimal digits at the start of `text`; 0 when there are none. Values
// beyond the 32-bit range read as INT_MAX (and fail the port range later).
int leading_port(std::string_view text) {
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = std::min<long long>(value * 10 + (c - '0'), INT_MAX);
  }
  return static_cast<int>(value);
}

// "<id> <host>:<port>" split at the second word's first ":"; nullopt when
// the line has no such word.
std::optional<BootstrapEntry> read_bootstrap_line(std::string_view line) {
  const std::vector<std::string_view> words = split_words(line);
  if (words.size() < 2) return std::nullopt;
  const std::size_t colon = words[1].find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  BootstrapEntry entry;
  entry.node_id = std::string(words[0]);
  entry.host = std::string(words[1].substr(0, colon));
  entry.port = leading_port(words[1].substr(colon + 1));
  return entry;
}

std::string format_bootstrap_line(const BootstrapEntry& entry) {
  return entry.node_id + " " + entry.host + ":" + std::to_string(entry.port);
}

bool write_route_file(const std::filesystem::path& path, const std::string& text,
                      std::string* error) {
  return platform::files::durable_replace_via(path.string(), path.string() + kRouteFileTempSuffix,
                                              text, error);
}

template <class Record>
std::vector<Record> parse_records(std::string_view text,
                                  std::optional<Record> (*parse)(std::string_view)) {
  std::vector<Record> records;
  for (std::string_view line : split_lines(text)) {
    if (std::optional<Record> record = parse(line)) records.push_back(std::move(*record));
  }
  return records;
}

template <class Record>
std::optional<std::vector<Record>> read_records_checked(
    const std::filesystem::path& path, std::optional<Record> (*parse)(std::string_view),
    std::string* error) {
  const std::optional<std::string> text = read_text_checked(path, error);
  if (!text) return std::nullopt;
  return parse_records(*text, parse);
}

// The first six words shared by both record kinds: id, host, port and
// three numbers; nullopt when a number does not parse.
struct CommonFields {
  Peer endpoint;
  std::uint64_t numbers[5] = {};
};

std::optional<CommonFields> parse_common(const std::vector<std::string_view>& words,
                                         std::size_t numbers) {
  CommonFields fields;
  fields.endpoint.node_id = std::string(words[0]);
  fields.endpoint.host = std::string(words[1]);
  std::optional<std::int32_t> port = parse_int_field(words[2]);
  if (!port) return std::nullopt;
  fields.endpoint.port = *port;
  for (std::size_t i = 0; i < numbers; ++i) {
    std::optional<std::uint64_t> value = parse_u64_word(words[3 + i]);
    if (!value) return std::nullopt;
    fields.numbers[i] = *value;
  }
  if (!is_valid_peer_endpoint(fields.endpoint)) return std::nullopt;
  return fields;
}

}  // namespace

// ---- bootstrap.dat ----

std::vector<BootstrapEntry> load_bootstrap_entries(const std::filesystem::path& dir) {
  std::vector<BootstrapEntry> entries;
  const std::string path = (dir / kBootstrapFileName).string();
  std::optional<std::string> text = platform::files::read_file(path);
  if (!text) {
    (void)platform::files::append_file(path, "");
    return entries;
  }
  for (std::string_view line : split_lines(*text)) {
    std::optional<BootstrapEntry> entry = read_bootstrap_line(line);
    if (!entry || entry->port == 0) continue;
    // Hosts are numeric: a name is never looked up.
    if (!entry->host.empty() && !is_ip_literal(entry->host)) continue;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

bool upsert_bootstrap_entry(const std::filesystem::path& dir, const BootstrapEntry& entry,
                            std::string* error) {
  const std::filesystem::path path = dir / kBootstrapFileName;
  std::vector<BootstrapEntry> entries;
  bool matched = false;
  const std::optional<std::string> text_read = read_text_checked(path, error);
  if (!text_read) return false;
  for (std::string_view line : split_lines(*text_read)) {
    std::optional<BootstrapEntry> read = read_bootstrap_line(line);
    if (!read) continue;
    if (read->node_id == entry.node_id) {
      read->host = entry.host;
      read->port = entry.port;
      matched = true;
    }
    entries.push_back(std::move(*read));
  }
  if (!matched) entries.push_back(entry);
  std::string text;
  for (const BootstrapEntry& e : entries) {
    text += format_bootstrap_line(e);
    text += kLineEnd;
  }
  return write_route_file(path, text, error);
}

std::string first_node_id_of_file(const std::filesystem::path& path) {
  const std::string text = read_text(path);
  for (std::string_view line : split_lines(text)) {
    const std::vector<std::string_view> words = split_words(line);
    if (!words.empty()) return std::string(words[0]);
  }
  return {};
}

bool same_endpoint(const BootstrapEntry& entry, const Peer& peer) {
  return entry.node_id == peer.node_id && entry.host == peer.host && entry.port == peer.port;
}

// ---- peers.dat and softpeers.dat ----

std::optional<PeerFileRecord> parse_peer_file_record(std::string_view line) {
  const std::vector<std::string_view> words = split_words(line);
  if (words.size() != 9) return std::nullopt;
  std::optional<CommonFields> fields = parse_common(words, 5);
  if (!fields || fields->numbers[0] == 0) return std::nullopt;
  PeerFileRecord record;
  record.endpoint = std::move(fields->endpoint);
  record.first_seen = fields->numbers[0];
  record.last_success = fields->numbers[1];
  record.successes = fields->numbers[2];
  record.failures = fields->numbers[3];
  record.last_failure = fields->numbers[4];
  record.reported_by = parse_reported_by(words[8]);
  return record;
}

std::optional<SoftPeerRecord> parse_soft_peer_record(std::string_view line) {
  const std::vector<std::string_view> words = split_words(line);
  if (words.size() != 8) return std::nullopt;
  std::optional<CommonFields> fields = parse_common(words, 4);
  if (!fields || fields->numbers[0] == 0 || fields->numbers[1] == 0) return std::nullopt;
  SoftPeerRecord record;
  record.endpoint = std::move(fields->endpoint);
  record.first_seen = fields->numbers[0];
  record.last_seen = fields->numbers[1];
  record.seen_count = fields->numbers[2];
  record.failures = fields->numbers[3];
  record.reported_by = parse_reported_by(words[7]);
  return record;
}

std::string format_peer_file_record(const PeerFileRecord& r) {
  return r.endpoint.node_id + " " + r.endpoint.host + " " + std::to_string(r.endpoint.port) + " " +
         std::to_string(r.first_seen) + " " + std::to_string(r.last_success) + " " +
         std::to_string(r.successes) + " " + std::to_string(r.failures) + " " +
         std::to_string(r.last_failure) + " " + format_reported_by(r.reported_by);
}

std::string format_soft_peer_record(const SoftPeerRecord& r) {
  return r.endpoint.node_id + " " + r.endpoint.host + " " + std::to_string(r.endpoint.port) + " " +
         std::to_string(r.first_seen) + " " + std::to_string(r.last_seen) + " " +
         std::to_string(r.seen_count) + " " + std::to_string(r.failures) + " " +
         format_reported_by(r.reported_by);
}

std::vector<PeerFileRecord> read_peer_file(const std::filesystem::path& path) {
  return parse_records<PeerFileRecord>(read_text(path), &parse_peer_file_record);
}

std::vector<SoftPeerRecord> read_soft_peer_file(const std::filesystem::path& path) {
  return parse_records<SoftPeerRecord>(read_text(path), &parse_soft_peer_record);
}

std::optional<std::vector<PeerFileRecord>> read_peer_file_checked(const std::filesystem::path& path,
                                                                  std::string* error) {
  return read_records_checked<PeerFileRecord>(path, &parse_peer_file_record, error);
}

std::optional<std::vector<SoftPeerRecord>> read_soft_peer_file_checked(
    const std::filesystem::path& path, std::string* error) {
  return read_records_checked<SoftPeerRecord>(path, &parse_soft_peer_record, error);
}

std::vector<PeerFileRecord> load_known_peers(const std::filesystem::path& dir) {
  return read_peer_file(dir / kPeersFileName);
}

std::vector<SoftPeerRecord> load_soft_peers(const std::filesystem::path& dir) {
  return read_soft_peer_file(dir / kSoftPeersFileName);
}

bool write_peer_file(std::vector<PeerFileRecord> records, const std::filesystem::path& path,
                     std::string* error) {
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a.endpoint.node_id < b.endpoint.node_id;
  });
  std::string text;
  for (const PeerFileRecord& r : records) {
    text += format_peer_file_record(r);
    text += kLineEnd;
  }
  return write_route_file(path, text, error);
}

bool write_soft_peer_file(std::vector<SoftPeerRecord> records, const std::filesystem::path& path,
                          std::string* error) {
  std::stable_sort(records.begin(), records.end(), soft_peer_write_before<SoftPeerRecord>);
  std::string text;
  for (const SoftPeerRecord& r : records) {
    text += format_soft_peer_record(r);
    text += kLineEnd;
  }
  return write_route_file(path, text, error);
}

bool append_soft_peer_records(const std::vector<SoftPeerRecord>& records,
                              const std::filesystem::path& path, std::string* error) {
  if (records.empty()) return true;
  const std::string old = platform::files::read_file(path.string()).value_or("");
  std::string lines = old.empty() || old.back() == '\n' ? std::string() : std::string(kLineEnd);
  for (const SoftPeerRecord& record : records) {
    lines += format_soft_peer_record(record);
    lines += kLineEnd;
  }
  return platform::files::append_file(path.string(), lines, error);
}

std::vector<std::string> parse_reported_by(std::string_view word) {
  std::vector<std::string> list;
  if (word.empty() || word == kNoReporters) return list;
  std::size_t start = 0;
  while (start <= word.size() && list.size() < kMaxFileReporters) {
    std::size_t end = word.find(',', start);
    if (end == std::string_view::npos) end = word.size();
    const std::string_view piece = word.substr(start, end - start);
    if (is_node_id(piece) && std::find(list.begin(), list.end(), piece) == list.end()) {
      list.emplace_back(piece);
    }
    start = end + 1;
  }
  return list;
}

std::string format_reported_by(const std::vector<std::string>& list) {
  if (list.empty()) return std::string(kNoReporters);
  std::string word;
  for (std::size_t i = 0; i < list.size() && i < kMaxFileReporters; ++i) {
    if (i > 0) word += ',';
    word += list[i];
  }
  return word;
}

void add_reporter(std::vector<std::string>& list, std::string_view node_id) {
  if (!is_node_id(node_id)) return;
  list.erase(std::remove(list.begin(), list.end(), node_id), list.end());
  list.insert(list.begin(), std::string(node_id));
}

int count_soft_peers(const std::filesystem::path& dir) {
  int count = 0;
  const std::string text = read_text(dir / kSoftPeersFileName);
  for (std::string_view line : split_lines(text)) {
    const std::vector<std::string_view> words = split_words(line);
    if (words.size() < 3) continue;
    std::optional<std::int32_t> port = parse_int_field(words[2]);
    if (port && *port != 0) ++count;
  }
  return count;
}

std::vector<PeerFileRecord> sort_unique_peer_records(std::vector<PeerFileRecord> records) {
  sort_and_dedupe_peer_records(records);
  return records;
}

std::vector<Peer> sorted_known_peers(std::vector<PeerFileRecord> records) {
  std::stable_sort(records.begin(), records.end(), peer_file_record_before<PeerFileRecord>);
  std::vector<Peer> peers;
  peers.reserve(records.size());
  for (PeerFileRecord& r : records) peers.push_back(std::move(r.endpoint));
  return peers;
}

std::vector<Peer> sorted_known_peers(const std::filesystem::path& dir) {
  return sorted_known_peers(load_known_peers(dir));
}

std::vector<Peer> peer_list_for_response(const std::filesystem::path& dir, std::string_view own_id,
                                         std::size_t limit) {
  std::vector<Peer> peers;
  for (PeerFileRecord& r : load_known_peers(dir)) {
    if (r.endpoint.node_id != own_id) peers.push_back(std::move(r.endpoint));
  }
  std::shuffle(peers.begin(), peers.end(), thread_random_generator());
  if (peers.size() > limit) peers.resize(limit);
  return peers;
}

std::vector<PeerEntry> load_soft_peer_entries(const std::filesystem::path& dir) {
  std::vector<SoftPeerRecord> records = load_soft_peers(dir);
  std::stable_sort(records.begin(), records.end(), soft_peer_load_before<SoftPeerRecord>);
  std::vector<PeerEntry> entries;
  entries.reserve(records.size());
  for (const SoftPeerRecord& r : records) {
    PeerEntry entry;
    entry.node_id = r.endpoint.node_id;
    entry.host = r.endpoint.host;
    entry.port = static_cast<std::uint16_t>(r.endpoint.port);
    entry.source = PeerSource::soft;
    entry.last_seen = static_cast<std::int64_t>(r.last_seen);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace node
