#include "node/core/activity_log.h"

#include <chrono>
#include <span>
#include <utility>

#include "node/core/identity.h"
#include "platform/files/files.h"

namespace node {
namespace {

constexpr std::string_view kMainLogKinds[] = {
    "START",
    "SHUTDOWN",
    "PORT",
    "ERROR",
    "BOOTSTRAP",
    "MESSAGE",
    "MESSAGE_SENT",
    "MAIL_QUEUED",
    "MAIL_INBOX",
    "MAIL_SENT",
    "MAIL_SENT_BY_RECEIPT",
    "MAIL_OUTBOX_FAIL",
    "MAIL_INBOX_FAIL",
    "MAIL_REJECT",
    "MAIL_RECEIPT_REJECT",
    "MAIL_RETRY_LIMIT",
    "MAIL_RETRY_SAVE_FAIL",
    "RELAY_RELAY_REQUEST",
    "RELAY_RELAY_APPROVE",
    "RELAY_RELAY_REJECT",
    "RELAY_RELAY_CANCEL",
    "RELAY_RELAY_CLOSE",
    "RELAY_RELAY_OPEN",
    "RELAY_RELAY_OPEN_OK",
    "RELAY_RELAY_OPEN_FAIL",
};
constexpr std::string_view kMainLogPrefixes[] = {"GUI_", "STREAM_ERROR", "CONNECTION_"};
constexpr std::string_view kCompactKinds[] = {"ACK_SEND",
                                              "ACK_RECV",
                                              "RETRY",
                                              "DROP",
                                              "SEND",
                                              "DELIVER",
                                              "RECV",
                                              "SEND_PEERS",
                                              "RELAY_RELAY_DATA",
                                              "RELAY_DATA_REJECT"};
constexpr std::string_view kNeverLoggedKind = "RELAY_RELAY_DATA";

bool is_one_of(std::string_view kind, std::span<const std::string_view> kinds) {
  for (std::string_view k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

}  // namespace

std::int64_t system_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_main_log_kind(std::string_view kind) {
  if (is_one_of(kind, kMainLogKinds)) return true;
  for (std::string_view prefix : kMainLogPrefixes) {
    if (kind.starts_with(prefix)) return true;
  }
  return false;
}

bool is_compact_log_kind(std::string_view kind) { return is_one_of(kind, kCompactKinds); }

bool is_hex_payload_kind(std::string_view kind) {
  return kind.find("_HEX") != std::string_view::npos;
}

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    if (keep) out.push_back(c);
  }
  return out;
}

std::string sanitize_log_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\r') {
      out.append("\\r");
    } else if (byte == '\n') {
      out.append("\\n");
    } else if (byte < 0x20 || byte == 0x7F) {
      out.append("\\x");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void append_log_line(const std::filesystem::path& path, std::int64_t time, std::string_view kind,
                     std::string_view text) {
  const std::string file = path.string();
  const std::uint64_t limit =
      file.find(".debug.") != std::string::npos ? kDebugLogLimit : kMainLogLimit;
  if (platform::files::exists(file)) {
    const auto size = platform::files::file_size(file);
    if (!size || *size > limit) {
      const std::string old = file + ".old";
      platform::files::remove_file(old);
      (void)platform::files::move_replace(file, old);  // a failure only loses the rotation
    }
  }
  std::string line = std::to_string(time);
  line.push_back(' ');
  line.append(sanitize_log_text(kind));
  if (!text.empty()) {
    line.push_back(' ');
    line.append(sanitize_log_text(text));
  }
  line.append("\r\n");
  (void)platform::files::append_file(file, line);  // logging never fails toward its caller
}

std::uint64_t get_log_file_size(const std::filesystem::path& dir, std::string_view name) {
  const auto size = platform::files::file_size((dir / (std::string(name) + ".log")).string());
  return size.value_or(0);
}

ActivityLog::ActivityLog(std::filesystem::path dir, UnixClock clock)
    : dir_(std::move(dir)), clock_(std::move(clock)) {}

ActivityLog::ActivityLog(std::filesystem::path dir, std::string node_id, UnixClock clock)
    : dir_(std::move(dir)), fixed_node_id_(std::move(node_id)), clock_(std::move(clock)) {}

std::int64_t ActivityLog::now() const { return clock_ ? clock_() : system_unix_seconds(); }

std::string ActivityLog::log_name() const {
  if (!fixed_node_id_.empty()) return sanitize_file_name(fixed_node_id_);
  std::string id = read_identity(dir_);
  if (id.empty()) {
    // A quiet sink: a failure to save the identity must not log through here again.
    id = load_or_create_identity(dir_, [](std::string_view, std::string_view) {}).node_id;
  }
  return sanitize_file_name(id);
}

std::filesystem::path ActivityLog::main_log_path() const { return dir_ / (log_name() + ".log"); }

std::filesystem::path ActivityLog::debug_log_path() const {
  return dir_ / (log_name() + ".debug.log");
}

void ActivityLog::write_event(std::string_view kind, std::string_view text) {
  if (is_main_log_kind(kind)) {
    append_log_line(main_log_path(), now(), kind, text);
  } else {
    write_debug_event(kind, text);
  }
}

void ActivityLog::write_debug_event(std::string_view kind, std::string_view text) {
  if (kind == kNeverLoggedKind) return;
  const std::int64_t time = now();
  // A repeat is the same kind with the same opening of its text; lines that
  // must stay apart put what tells them apart early (MAIL_ARRIVAL: its
  // packet id first).
  std::string key(kind);
  if (!is_compact_log_kind(kind)) {
    key.push_back('|');
    key.append(text.substr(0, kDebugThrottleKeyBytes));
  }
  const auto throttles = [time](std::int64_t last) {
    return last <= time && time - last < kDebugThrottleSeconds;
  };
  {
    platform::MutexLock lock(throttle_mutex_);
    const auto found = throttle_.find(key);
    if (found != throttle_.end()) {
      if (throttles(found->second)) return;
      found->second = time;
    } else {
      throttle_.emplace(std::move(key), time);
      if (throttle_.size() > kThrottleKeysKept) {
        // Keys that no longer hold a line back go; should too many still do,
        // all go (a repeat may then pass, a new line is never lost).
        std::erase_if(throttle_, [&](const auto& entry) { return !throttles(entry.second); });
        if (throttle_.size() > kThrottleKeysKept) throttle_.clear();
      }
    }
  }
  append_log_line(debug_log_path(), time, kind, text);
}

std::size_t ActivityLog::repeat_key_count() {
  platform::MutexLock lock(throttle_mutex_);
  return throttle_.size();
}

void ActivityLog::forget_repeats() {
  platform::MutexLock lock(throttle_mutex_);
  throttle_.clear();
}

EventSink ActivityLog::sink() {
  return [this](std::string_view kind, std::string_view text) { write_event(kind, text); };
}

}  // namespace node
