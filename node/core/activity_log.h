#pragma once
// The node's activity logs: a main log "<node id>.log" for the kinds a user
// reads and a throttled debug log "<node id>.debug.log" for the rest, each
// rotated to "<name>.old" when it grows past its limit.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/sync/mutex.h"

namespace node {

// Where every part of the node reports: an upper-case kind and a text of
// key=value words (possibly empty).
using EventSink = std::function<void(std::string_view kind, std::string_view text)>;

// Whole Unix seconds; tests pass their own.
using UnixClock = std::function<std::int64_t()>;
// The system clock as whole Unix seconds.
std::int64_t system_unix_seconds();

inline constexpr std::uint64_t kMainLogLimit = 10485760;  // 10 MiB
inline constexpr std::uint64_t kDebugLogLimit = 2097152;  // 2 MiB
inline constexpr std::int64_t kDebugThrottleSeconds = 60;
// Bytes of an event's text that tell one debug line from a repeat.
inline constexpr std::size_t kDebugThrottleKeyBytes = 96;
// Throttle keys kept at most; older ones are dropped first.
inline constexpr std::size_t kThrottleKeysKept = 16384;

bool is_main_log_kind(std::string_view kind);
// Kinds whose debug throttle key is the kind alone (per-packet chatter).
bool is_compact_log_kind(std::string_view kind);
// Kinds whose text carries bytes as hex digits (any kind containing "_HEX").
bool is_hex_payload_kind(std::string_view kind);

// Keeps ASCII letters, digits, "-", "." and "_"; drops every other byte.
std::string sanitize_file_name(std::string_view text);

// Makes a kind or text safe for one log line: CR becomes "\r", LF "\n" and
// every other control byte (below 0x20, and 0x7F) "\xNN", as visible text.
std::string sanitize_log_text(std::string_view text);

// Rotates `path` to `path` + ".old" when it is larger than its limit
// (2 MiB when the path contains ".debug.", else 10 MiB), then appends
// "<time> <kind>[ <text>]\r\n" with kind and text sanitized. Never fails
// toward the caller: a file that cannot be written loses the line.
void append_log_line(const std::filesystem::path& path, std::int64_t time, std::string_view kind,
                     std::string_view text);

// Size of `dir`/`name`.log in bytes; 0 when missing or unreadable.
std::uint64_t get_log_file_size(const std::filesystem::path& dir, std::string_view name);

// The logs of one node directory. Any thread: only the debug throttle
// table is locked, and never across file work. Make one per process and
// share it (the throttle table lives here).
class ActivityLog {
 public:
  // Log names come from identity.dat in `dir` (created when missing, as the
  // node would). `clock` defaults to the system clock.
  explicit ActivityLog(std::filesystem::path dir, UnixClock clock = {});
  // Fixed node id for the names; identity.dat is not read.
  ActivityLog(std::filesystem::path dir, std::string node_id, UnixClock clock = {});
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  std::filesystem::path main_log_path() const;
  std::filesystem::path debug_log_path() const;

  // A main-log kind goes to the main log, every other kind to
  // write_debug_event.
  void write_event(std::string_view kind, std::string_view text);
  // RELAY_RELAY_DATA is never written; otherwise a repeat within 60 seconds
  // is dropped: for the per-packet kinds any line of the same kind, for the
  // others a line of the same kind and the same whole text.
  void write_debug_event(std::string_view kind, std::string_view text);

  // A sink that calls write_event; this log must outlive it.
  EventSink sink();

  // The texts held back as repeats: how many, and forgetting them all.
  std::size_t repeat_key_count();
  void forget_repeats();

 private:
  std::string log_name() const;
  std::int64_t now() const;

  const std::filesystem::path dir_;
  const std::string fixed_node_id_;
  const UnixClock clock_;
  platform::Mutex throttle_mutex_;
  std::map<std::string, std::int64_t, std::less<>> throttle_ GUARDED_BY(throttle_mutex_);
};

}  // namespace node
