#pragma once
// The finance stream spool: one folder per transfer under Backup/network,
// where the finance programs leave archives and marker files, and the raw
// "KIV/1 STREAM" / "KIV/1 STREAM-GET" connections that carry the archives
// between nodes. See stream_spool.cpp for the markers and the wire form.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "node/core/activity_log.h"
#include "node/core/node_hooks.h"
#include "node/core/peer_directory.h"
#include "platform/sync/mutex.h"

namespace platform::net {
class TcpStream;
}

namespace node {

class Node;

// Largest archive a transfer carries (64 MiB).
inline constexpr std::uint64_t kMaxStreamArchiveSize = 67108864;
// Largest marker file that is read.
inline constexpr std::size_t kMaxStreamMarkerSize = 4096;

// 1 to 100 of ASCII letters, digits, "-" and "_".
bool is_transfer_id(std::string_view id);

// "key=value" lines split at LF; the key is what stands before the first
// "=", the value the rest of the line, nothing trimmed; lines without "="
// are skipped and a repeated key keeps its last value.
std::map<std::string, std::string> parse_stream_fields(std::string_view text);

// The whole content of a regular file of at most `largest` bytes; an empty
// text for anything else (missing, larger, unreadable, a folder).
std::string read_small_file(const std::filesystem::path& path, std::size_t largest);

enum class StreamDirection { download, upload };

// What the spool takes from its node; every member must be set except
// serve_artifact_push.
struct StreamSpoolHooks {
  EventSink log_event;
  std::function<std::filesystem::path()> spool_dir;
  std::function<std::vector<PeerEntry>(std::string_view node_id)> peer_endpoints_of;
  // A "KIV/1 STREAM" connection that is no finance stream (an artifact
  // push), with its header and early body bytes. Empty: logged as not built.
  std::function<void(platform::net::TcpStream& stream, const std::string& header,
                     const std::string& early, const std::string& host, int port)>
      serve_artifact_push;
  // Empty: the system clock.
  std::function<std::int64_t()> unix_now;
};

// Any thread. A reception holds `spool_mutex_` for its whole length; the
// worker's timetable is guarded by `state_mutex_`. Neither is held while
// the other is taken, and the timetable lock never spans socket I/O.
class StreamSpool {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  explicit StreamSpool(StreamSpoolHooks hooks);
  StreamSpool(const StreamSpool&) = delete;
  StreamSpool& operator=(const StreamSpool&) = delete;

  // Serves one raw stream connection (first byte "K") on the calling
  // thread: a fetch request, a pushed finance stream or an artifact push.
  // Every wait on the socket is bounded by 15 s. Never throws.
  void serve_stream_connection(platform::net::TcpStream& stream, const std::string& host,
                               int port);

  // Sends the finance stream of the spooled archive `id` on `stream`; true
  // when every byte was written. Logs nothing.
  [[nodiscard]] bool offer_vedevez_stream(platform::net::TcpStream& stream, std::string_view id);

  // Takes a finance stream whose header has been read. The archive is
  // received into archive.receiving and moves over archive.zip only when
  // size and SHA-256 match stream.expected; then stream.ready is written and
  // VEDEVEZ_STREAM_RECEIVED logged. True when the archive is in place (or
  // was already). Throws std::runtime_error when the final move fails.
  [[nodiscard]] bool receive_vedevez_stream(platform::net::TcpStream& stream,
                                            std::string_view header, std::string_view early);

  // One pass of the spool worker over every transfer folder; does nothing
  // until 5 s after the previous pass. Never throws.
  void process_stream_spool(SteadyTime now = std::chrono::steady_clock::now());

  // Carries out one fetch (download) or push (upload) against at most three
  // of `endpoints`, in their order; true at the first success.
  [[nodiscard]] bool stream_vedevez_backup(std::string_view id, StreamDirection direction,
                                           const std::vector<PeerEntry>& endpoints);

 private:
  void log(std::string_view kind, std::string_view text) const;
  std::int64_t unix_now() const;
  std::filesystem::path transfer_dir(std::string_view id) const;
  void run_spool_pass(SteadyTime now);
  bool try_endpoint(std::string_view id, StreamDirection direction, const PeerEntry& endpoint);

  const StreamSpoolHooks hooks_;
  platform::Mutex spool_mutex_;
  platform::Mutex state_mutex_;
  SteadyTime next_spool_pass_ GUARDED_BY(state_mutex_){};
  std::unordered_map<std::string, SteadyTime> stream_request_times_ GUARDED_BY(state_mutex_);
};

// The spool of the node that is running: fills the stream hooks of the
// services and makes one StreamSpool per Node at its first call, so one
// object serves the nodes a handle builds one after another. Any thread.
class NodeStreamSpool {
 public:
  NodeStreamSpool() = default;
  NodeStreamSpool(const NodeStreamSpool&) = delete;
  NodeStreamSpool& operator=(const NodeStreamSpool&) = delete;

  void install(ServiceHooks& hooks);
  // Where artifact pushes go; before the first connection.
  using ArtifactPush = std::function<void(Node& node, platform::net::TcpStream& stream,
                                          const std::string& header, const std::string& early,
                                          const std::string& host, int port)>;
  void set_artifact_push(ArtifactPush push) { artifact_push_ = std::move(push); }

 private:
  std::shared_ptr<StreamSpool> spool_of(Node& node);

  ArtifactPush artifact_push_;
  platform::Mutex mutex_;
  Node* node_ GUARDED_BY(mutex_) = nullptr;
  std::shared_ptr<StreamSpool> spool_ GUARDED_BY(mutex_);
};

}  // namespace node
