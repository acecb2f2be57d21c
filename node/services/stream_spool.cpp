// The finance stream spool and its raw connections.
//
// A transfer folder Backup/network/<id> holds, besides archive.zip:
//   stream.offer     (sender)   from, hash, size, expires: the archive may be served
//   stream.expected  (receiver) peer, hash, size, expires: the archive that may arrive
//   stream.get       (receiver) peer, expires: fetch it from that peer
//   stream.send      (sender)   peer, expires: push it to that peer
//   archive.receiving           the node's temporary name while an archive arrives
//   stream.ready                the expected hash and CR LF, once archive.zip is in place
// The node removes only archive.receiving and, after success, stream.get or
// stream.send; everything else belongs to the finance programs.
//
// On the wire every line ends with LF and a header ends with an empty line:
//   fetch request:  "KIV/1 STREAM-GET" / "id=<id>"
//   finance stream: "KIV/1 STREAM" / "vedevez-backup-id=<id>" / "hash=" / "size=" / "from="
//                   then exactly `size` archive bytes.
// The receiver of a stream never answers; a holder that cannot serve a
// fetch closes the connection without writing.
//
// A reception hands each piece, as it arrives, to a thread beside the
// receiving one that writes it to archive.receiving (the durable writer
// flushes it to the disk behind the writes) and hashes it, so that once the
// last byte is in only the last piece and the commit's last flush remain.

#include "node/services/stream_spool.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "node/core/node.h"
#include "node/core/packet_sender.h"
#include "node/core/tcp_links.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/sha256_stream.h"
#include "platform/files/files.h"
#include "platform/net/net.h"

namespace node {
namespace {

namespace fs = std::filesystem;
namespace net = platform::net;
using Clock = std::chrono::steady_clock;

constexpr net::Millis kSocketTimeout{15000};
constexpr std::int64_t kSocketTimeoutMs = 15000;
constexpr std::chrono::seconds kTransferDeadline{120};
constexpr std::chrono::seconds kSpoolPassInterval{5};
constexpr std::chrono::seconds kRequestRetry{30};
constexpr std::chrono::seconds kLogRequestRetry{5};
constexpr std::size_t kMaxRequestTimes = 4096;
// Archives move in pieces this large: few system calls, and far less than
// an archive held in memory.
constexpr std::size_t kPieceSize = std::size_t{1} << 20;
constexpr int kMaxEndpointTries = 3;

constexpr std::string_view kFetchMagic = "KIV/1 STREAM-GET\n";
constexpr std::string_view kStreamMagic = "KIV/1 STREAM\n";
constexpr std::string_view kBackupIdKey = "vedevez-backup-id";
constexpr std::string_view kLogArchivePrefix = "ic-log-";

constexpr char kOfferName[] = "stream.offer";
constexpr char kExpectedName[] = "stream.expected";
constexpr char kGetName[] = "stream.get";
constexpr char kSendName[] = "stream.send";
constexpr char kArchiveName[] = "archive.zip";
constexpr char kReceivingName[] = "archive.receiving";
constexpr char kReadyName[] = "stream.ready";

using Fields = std::map<std::string, std::string>;

std::string field(const Fields& fields, std::string_view key) {
  auto it = fields.find(std::string(key));
  return it == fields.end() ? std::string() : it->second;
}

// Leading decimal digits; 0 for none. Saturates instead of overflowing.
std::uint64_t leading_number(std::string_view text) {
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    if (value > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool is_expired(const Fields& fields, std::int64_t now) {
  const std::uint64_t expires = leading_number(field(fields, "expires"));
  return expires < static_cast<std::uint64_t>(now);
}

Fields read_marker(const fs::path& path) {
  return parse_stream_fields(read_small_file(path, kMaxStreamMarkerSize));
}

bool send_bounded(net::TcpStream& stream, std::string_view bytes) {
  ScopedDeadline deadline(kSocketTimeoutMs);
  return send_all_before_deadline(stream, bytes);
}

// Writes and hashes the pieces of a reception, each on a thread of its own,
// while the next pieces arrive: the receiving thread only receives, and a
// stalled disk write stops neither the hash nor the reading of the socket.
// The receiving thread fills the piece next_piece() gives, hands it over
// and asks for the next; kStorePieces pieces are in turn, so the writer and
// the hasher may lag that many behind. The durable writer is the store's
// from construction until finish() returns. One receiving thread; members
// guarded by `mutex_`.
class StoreBehind {
 public:
  explicit StoreBehind(platform::files::DurableWriter& writer)
      : writer_(writer),
        pieces_(std::make_unique_for_overwrite<char[]>(kStorePieces * kPieceSize)),
        sizes_(kStorePieces, 0) {
    writer_thread_ = std::thread([this] { run(Task::write); });
    try {
      hasher_thread_ = std::thread([this] { run(Task::hash); });
    } catch (const std::system_error&) {
      stop();
      throw;
    }
  }
  ~StoreBehind() { stop(); }
  StoreBehind(const StoreBehind&) = delete;
  StoreBehind& operator=(const StoreBehind&) = delete;

  // The piece to fill next; waits while the writer or the hasher still
  // reads it. Empty once a write or the hash has failed.
  std::span<char> next_piece() {
    platform::MutexLock lock(mutex_);
    changed_.wait(lock.native(), [this]() REQUIRES(mutex_) {
      return handed_ - std::min(written_, hashed_) < kStorePieces || has_failed_;
    });
    if (has_failed_) return {};
    return std::span<char>(piece_at(handed_), kPieceSize);
  }
  // The piece of next_piece(), holding `size` bytes from its start.
  void hand_over(std::size_t size) {
    {
      platform::MutexLock lock(mutex_);
      sizes_[handed_ % kStorePieces] = size;
      ++handed_;
    }
    changed_.notify_all();
  }
  // Waits until every piece handed over is written and hashed. Lowercase
  // hex of their SHA-256; empty when a write or the hash failed.
  std::string finish() {
    platform::MutexLock lock(mutex_);
    changed_.wait(lock.native(), [this]() REQUIRES(mutex_) {
      return (written_ == handed_ && hashed_ == handed_) || has_failed_;
    });
    if (has_failed_) return {};
    return base::to_hex(hash_.finish());
  }

 private:
  enum class Task { write, hash };

  // The piece that the `count`-th hand-over fills.
  char* piece_at(std::size_t count) const {
    return pieces_.get() + (count % kStorePieces) * kPieceSize;
  }

  void stop() {
    {
      platform::MutexLock lock(mutex_);
      is_stopping_ = true;
    }
    changed_.notify_all();
    if (writer_thread_.joinable()) writer_thread_.join();
    if (hasher_thread_.joinable()) hasher_thread_.join();
  }

  // One of the two consumers of the pieces, until the store stops.
  void run(Task task) {
    platform::MutexLock lock(mutex_);
    std::size_t& done = task == Task::write ? written_ : hashed_;
    while (true) {
      changed_.wait(lock.native(), [&]() REQUIRES(mutex_) {
        return (done < handed_ && !has_failed_) || is_stopping_;
      });
      if (is_stopping_) return;
      const std::string_view piece(piece_at(done), sizes_[done % kStorePieces]);
      // The piece stays unchanged until `done` moves past it.
      lock.native().unlock();
      bool is_taken = false;
      if (task == Task::write) {
        is_taken = writer_.write(piece);
      } else {
        try {
          hash_.update(platform::crypto::as_bytes(piece));
          is_taken = true;
        } catch (const std::exception&) {
          // The library failed; finish() then says so.
        }
      }
      lock.native().lock();
      has_failed_ = has_failed_ || !is_taken;
      if (is_taken) ++done;
      changed_.notify_all();
    }
  }

  static constexpr std::size_t kStorePieces = 8;
  // Each is touched by its own thread alone until finish() has seen both idle.
  platform::files::DurableWriter& writer_;
  platform::crypto::Sha256Stream hash_;
  // Not zeroed: a piece is read only as far as it was filled.
  std::unique_ptr<char[]> pieces_;
  platform::Mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::size_t> sizes_ GUARDED_BY(mutex_);
  std::size_t handed_ GUARDED_BY(mutex_) = 0;
  std::size_t written_ GUARDED_BY(mutex_) = 0;
  std::size_t hashed_ GUARDED_BY(mutex_) = 0;
  bool has_failed_ GUARDED_BY(mutex_) = false;
  bool is_stopping_ GUARDED_BY(mutex_) = false;
  std::thread writer_thread_;
  std::thread hasher_thread_;
};

}  // namespace

bool is_transfer_id(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::map<std::string, std::string> parse_stream_fields(std::string_view text) {
  Fields fields;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    fields[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
  }
  return fields;
}

std::string read_small_file(const fs::path& path, std::size_t largest) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > largest) return {};
  std::optional<std::string> text = platform::files::read_file(path.string());
  if (!text || text->size() > largest) return {};
  return std::move(*text);
}

StreamSpool::StreamSpool(StreamSpoolHooks hooks) : hooks_(std::move(hooks)) {}

void StreamSpool::log(std::string_view kind, std::string_view text) const {
  if (hooks_.log_event) hooks_.log_event(kind, text);
}

std::int64_t StreamSpool::unix_now() const {
  return hooks_.unix_now ? hooks_.unix_now() : system_unix_seconds();
}

fs::path StreamSpool::transfer_dir(std::string_view id) const {
  return (hooks_.spool_dir ? hooks_.spool_dir() : fs::path("Backup/network")) / std::string(id);
}

void StreamSpool::serve_stream_connection(net::TcpStream& stream, const std::string& host,
                                          int port) {
  std::string header;
  std::string early;
  if (!TransportLinks::read_stream_header(stream, header, early, kSocketTimeout)) return;
  try {
    if (header.size() >= kFetchMagic.size() && header.starts_with(kFetchMagic)) {
      (void)offer_vedevez_stream(stream, field(parse_stream_fields(header), "id"));
      return;
    }
    if (header.find("\n" + std::string(kBackupIdKey) + "=") != std::string::npos) {
      (void)receive_vedevez_stream(stream, header, early);
      return;
    }
  } catch (const std::exception& e) {
    log("VEDEVEZ_STREAM_ERROR", e.what());
    return;
  }
  if (hooks_.serve_artifact_push) {
    hooks_.serve_artifact_push(stream, header, early, host, port);
  } else {
    log("STREAM_NOT_BUILT", "artifact push from=" + endpoint_key(host, port));
  }
}

bool StreamSpool::offer_vedevez_stream(net::TcpStream& stream, std::string_view id) {
  if (!is_transfer_id(id)) return false;
  const fs::path dir = transfer_dir(id);
  const Fields offer = read_marker(dir / kOfferName);
  const std::string size_text = field(offer, "size");
  const std::uint64_t size = leading_number(size_text);
  if (size < 1 || size > kMaxStreamArchiveSize) return false;
  if (is_expired(offer, unix_now())) return false;
  const fs::path archive = dir / kArchiveName;
  std::error_code ec;
  if (!fs::is_regular_file(archive, ec) || fs::file_size(archive, ec) != size || ec) return false;

  const std::string header = std::string(kStreamMagic) + std::string(kBackupIdKey) + "=" +
                             std::string(id) + "\nhash=" + field(offer, "hash") +
                             "\nsize=" + size_text + "\nfrom=" + field(offer, "from") + "\n\n";
  if (!send_bounded(stream, header)) return false;

  std::ifstream in(archive, std::ios::binary);
  if (!in) return false;
  const Clock::time_point deadline = Clock::now() + kTransferDeadline;
  std::vector<char> piece(kPieceSize);
  std::uint64_t sent = 0;
  while (sent < size) {
    if (Clock::now() >= deadline) break;
    const auto want =
        static_cast<std::streamsize>(std::min<std::uint64_t>(kPieceSize, size - sent));
    in.read(piece.data(), want);
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    if (!send_bounded(stream, std::string_view(piece.data(), static_cast<std::size_t>(got)))) {
      break;
    }
    sent += static_cast<std::uint64_t>(got);
  }
  return sent == size;
}

bool StreamSpool::receive_vedevez_stream(net::TcpStream& stream, std::string_view header,
                                         std::string_view early) {
  const Fields fields = parse_stream_fields(header);
  const std::string id = field(fields, kBackupIdKey);
  if (!is_transfer_id(id)) return false;
  platform::MutexLock lock(spool_mutex_);
  const fs::path dir = transfer_dir(id);
  const Fields expected = read_marker(dir / kExpectedName);
  const std::string size_text = field(fields, "size");
  const std::uint64_t size = leading_number(size_text);
  if (size < 1 || size > kMaxStreamArchiveSize) return false;
  // Compared as texts: the expected marker names exactly what may arrive.
  const std::string expected_hash = field(expected, "hash");
  if (size_text != field(expected, "size") || field(fields, "hash") != expected_hash ||
      field(fields, "from") != field(expected, "peer")) {
    return false;
  }
  if (is_expired(expected, unix_now())) return false;
  if (early.size() > size) return false;
  if (platform::files::exists((dir / kReadyName).string())) return true;

  // A leftover of a reception whose final move failed is ours to replace.
  const std::string receiving = (dir / kReceivingName).string();
  platform::files::remove_file(receiving);
  std::optional<platform::files::DurableWriter> writer =
      platform::files::DurableWriter::create((dir / kArchiveName).string(), receiving);
  if (!writer) return false;

  // Until commit the old archive.zip stays untouched, and a writer that
  // goes uncommitted removes archive.receiving. The bytes go to the file
  // as they arrive and are hashed on the way: the archive is read once.
  std::string hash;
  {
    StoreBehind store(*writer);
    std::uint64_t received = 0;
    const Clock::time_point deadline = Clock::now() + kTransferDeadline;
    while (received < size) {
      // The early body bytes lead; every piece is filled whole before it is
      // written, so the writes stay aligned to the piece size.
      const std::span<char> piece = store.next_piece();
      if (piece.empty()) return false;
      std::size_t held = std::min(piece.size(), early.size());  // received into `piece`
      std::copy_n(early.data(), held, piece.data());
      early.remove_prefix(held);
      received += held;
      while (held < piece.size() && received < size) {
        if (Clock::now() >= deadline) return false;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size() - held, size - received));
        net::IoResult got = stream.recv_some(piece.subspan(held, want), kSocketTimeout);
        if (!got.ok() || got.size == 0) return false;
        held += got.size;
        received += got.size;
      }
      store.hand_over(held);
    }
    hash = store.finish();
  }
  if (hash.empty() || hash != expected_hash) return false;
  std::string error;
  if (!writer->commit(&error)) {
    throw std::runtime_error("move " + receiving + " to " + kArchiveName + ": " + error);
  }
  if (!platform::files::durable_replace((dir / kReadyName).string(), expected_hash + "\r\n",
                                        &error)) {
    throw std::runtime_error("write " + std::string(kReadyName) + ": " + error);
  }
  log("VEDEVEZ_STREAM_RECEIVED", "id=" + id + " bytes=" + std::to_string(size));
  return true;
}

void StreamSpool::process_stream_spool(SteadyTime now) {
  {
    platform::MutexLock lock(state_mutex_);
    if (now < next_spool_pass_) return;
    next_spool_pass_ = now + kSpoolPassInterval;
  }
  try {
    run_spool_pass(now);
  } catch (const std::exception& e) {
    log("VEDEVEZ_STREAM_ERROR", e.what());
  }
}

void StreamSpool::run_spool_pass(SteadyTime now) {
  const fs::path spool = hooks_.spool_dir ? hooks_.spool_dir() : fs::path("Backup/network");
  if (!fs::is_directory(spool)) return;
  std::vector<std::string> ids;
  for (const fs::directory_entry& entry : fs::directory_iterator(spool)) {
    if (entry.is_directory()) ids.push_back(entry.path().filename().string());
  }
  {
    platform::MutexLock lock(state_mutex_);
    auto due_at = [this](const std::string& id) REQUIRES(state_mutex_) {
      auto it = stream_request_times_.find(id);
      return it == stream_request_times_.end() ? SteadyTime{} : it->second;
    };
    std::stable_sort(ids.begin(), ids.end(),
                     [&](const std::string& a, const std::string& b)
                         REQUIRES(state_mutex_) { return due_at(a) < due_at(b); });
  }
  for (const std::string& id : ids) {
    if (!is_transfer_id(id)) continue;
    const fs::path dir = spool / id;
    StreamDirection direction;
    fs::path marker;
    if (fs::exists(dir / kGetName)) {
      direction = StreamDirection::download;
      marker = dir / kGetName;
    } else if (fs::exists(dir / kSendName)) {
      direction = StreamDirection::upload;
      marker = dir / kSendName;
    } else {
      continue;
    }
    {
      platform::MutexLock lock(state_mutex_);
      auto it = stream_request_times_.find(id);
      if (it != stream_request_times_.end() && now < it->second) continue;
      if (stream_request_times_.size() > kMaxRequestTimes) stream_request_times_.clear();
      // Set before the request is read, so an expired or failing one waits too.
      stream_request_times_[id] =
          now + (id.starts_with(kLogArchivePrefix) ? kLogRequestRetry : kRequestRetry);
    }
    const Fields request = read_marker(marker);
    if (is_expired(request, unix_now())) continue;
    std::vector<PeerEntry> endpoints;
    if (hooks_.peer_endpoints_of) endpoints = hooks_.peer_endpoints_of(field(request, "peer"));
    if (endpoints.empty()) continue;
    if (!stream_vedevez_backup(id, direction, endpoints)) continue;
    platform::files::remove_file(marker.string());
    log("VEDEVEZ_STREAM_SENT",
        "id=" + id + (direction == StreamDirection::download ? " download" : " upload"));
  }
}

bool StreamSpool::stream_vedevez_backup(std::string_view id, StreamDirection direction,
                                        const std::vector<PeerEntry>& endpoints) {
  int tries = 0;
  for (const PeerEntry& endpoint : endpoints) {
    if (tries++ >= kMaxEndpointTries) break;
    if (try_endpoint(id, direction, endpoint)) return true;
  }
  return false;
}

bool StreamSpool::try_endpoint(std::string_view id, StreamDirection direction,
                               const PeerEntry& endpoint) {
  if (!net::is_ipv4_literal(endpoint.host) || endpoint.port == 0) return false;
  std::optional<net::TcpStream> stream =
      net::TcpStream::connect(endpoint.host, endpoint.port, net::Millis(3000));
  if (!stream) return false;
  try {
    if (direction == StreamDirection::upload) return offer_vedevez_stream(*stream, id);
    const std::string request = std::string(kFetchMagic) + "id=" + std::string(id) + "\n\n";
    if (!send_bounded(*stream, request)) return false;
    std::string header;
    std::string early;
    if (!TransportLinks::read_stream_header(*stream, header, early, kSocketTimeout)) return false;
    if (header.size() < kStreamMagic.size() || !header.starts_with(kStreamMagic)) return false;
    if (field(parse_stream_fields(header), kBackupIdKey) != id) return false;
    return receive_vedevez_stream(*stream, header, early);
  } catch (const std::exception& e) {
    log("VEDEVEZ_STREAM_ERROR", e.what());
    return false;
  }
}

void NodeStreamSpool::install(ServiceHooks& hooks) {
  hooks.serve_stream_connection = [this](Node& node, net::TcpStream& stream,
                                         const std::string& host, int port) {
    spool_of(node)->serve_stream_connection(stream, host, port);
  };
  hooks.process_stream_spool = [this](Node& node) { spool_of(node)->process_stream_spool(); };
}

std::shared_ptr<StreamSpool> NodeStreamSpool::spool_of(Node& node) {
  platform::MutexLock lock(mutex_);
  if (node_ != &node || !spool_) {
    StreamSpoolHooks hooks;
    hooks.log_event = node.event_sink();
    hooks.spool_dir = [&node] { return node.links().stream_spool_path(); };
    hooks.peer_endpoints_of = [](std::string_view id) {
      return peer_directory().peer_endpoints_of(id);
    };
    if (artifact_push_) {
      hooks.serve_artifact_push = [&node, push = artifact_push_](
                                      net::TcpStream& stream, const std::string& header,
                                      const std::string& early, const std::string& host,
                                      int port) { push(node, stream, header, early, host, port); };
    }
    spool_ = std::make_shared<StreamSpool>(std::move(hooks));
    node_ = &node;
  }
  return spool_;
}

}  // namespace node
