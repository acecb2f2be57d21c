// Artifact interest, pushes and their reception into the museum.

#include "node/services/artifact_exchange.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/encoding.h"
#include "node/core/control_messages.h"
#include "node/core/node.h"
#include "node/core/packet_dispatcher.h"
#include "node/services/artifacts.h"
#include "node/services/stream_spool.h"
#include "platform/crypto/sha256_stream.h"
#include "platform/files/files.h"
#include "platform/net/net.h"

namespace node {
namespace fs = std::filesystem;
namespace net = platform::net;

namespace {

constexpr net::Millis kSocketTimeout{15000};
constexpr std::string_view kMagicLine = "KIV/1 STREAM";

void log(const ArtifactNode& n, std::string_view kind, std::string_view text) {
  if (n.log_event) n.log_event(kind, text);
}

std::uint64_t read_number(const std::string& text) {
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool is_word(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  });
}

// The field rule of records that come from peers; hash and name also end
// up in file names and in the seed server's download header.
bool is_acceptable_record(const Artifact& a) {
  return is_plain_file_name(a.hash) && is_safe_artifact_name(a.hash) &&
         is_safe_artifact_name(a.name) && is_word(a.hash) && is_word(a.name) &&
         is_word(a.platform) && is_word(a.arch) && is_word(a.source);
}

std::string get(const std::map<std::string, std::string>& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

std::string ask_key(std::string_view peer_id, std::string_view hash) {
  return std::string(peer_id) + "\n" + std::string(hash);
}

std::mutex& hashes_mutex() {
  static std::mutex mutex;
  return mutex;
}

void note_sha256(const fs::path& dir, const std::string& hash, const std::string& sha) {
  std::lock_guard<std::mutex> lock(hashes_mutex());
  const std::string path = (dir / kArtifactHashesFileName).string();
  std::istringstream lines(platform::files::read_file(path).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (line.substr(0, line.find(' ')) == hash) return;
  }
  (void)platform::files::append_file(path, hash + " " + sha + "\r\n");
}

}  // namespace

bool is_safe_artifact_name(std::string_view text) {
  return !text.empty() && text != "." && text != ".." &&
         std::none_of(text.begin(), text.end(), [](char c) {
           const auto u = static_cast<unsigned char>(c);
           return u < 0x20 || u == 0x7F || c == '"' || c == '\'' || c == ';' || c == '/' ||
                  c == '\\' || c == ':';
         });
}

std::string artifact_sha256(const fs::path& dir, std::string_view hash) {
  std::lock_guard<std::mutex> lock(hashes_mutex());
  std::istringstream lines(
      platform::files::read_file((dir / kArtifactHashesFileName).string()).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t space = line.find(' ');
    if (space != std::string::npos && std::string_view(line).substr(0, space) == hash) {
      return line.substr(space + 1);
    }
  }
  return "";
}

bool push_artifact_stream(const std::string& host, int port, const std::string& path,
                          const Artifact& record, std::string_view own_id, int own_port) {
  if (!net::is_ipv4_literal(host) || port < 1 || port > 65535) return false;
  std::optional<net::TcpStream> stream =
      net::TcpStream::connect(host, static_cast<std::uint16_t>(port), kSocketTimeout);
  if (!stream) return false;
  const std::string header =
      std::string(kMagicLine) + "\nhash=" + record.hash + "\nname=" + record.name +
      "\nsize=" + std::to_string(record.size) + "\nplatform=" + record.platform +
      "\narch=" + record.arch + "\ntimestamp=" + std::to_string(record.timestamp) +
      "\nsource=" + record.source + "\nfrom=" + std::string(own_id) +
      "\nlisten_port=" + std::to_string(own_port) +
      "\nchunk-size=" + std::to_string(kArtifactChunkSize) + "\noffset=0\n\n";
  if (!stream->send_all(header, net::Clock::now() + kSocketTimeout).ok()) return false;
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::vector<char> buffer(kArtifactChunkSize);
  while (file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = file.gcount();
    if (got <= 0) break;
    if (!stream->send_all(std::string_view(buffer.data(), static_cast<std::size_t>(got)),
                          net::Clock::now() + kSocketTimeout)
             .ok()) {
      return false;
    }
  }
  stream->shutdown();
  return true;
}

ArtifactExchange::ArtifactExchange(std::function<SteadyTime()> steady_now)
    : steady_now_(std::move(steady_now)) {}

ArtifactExchange::SteadyTime ArtifactExchange::now() const {
  return steady_now_ ? steady_now_() : std::chrono::steady_clock::now();
}

void ArtifactExchange::send_artifact_interest(const ArtifactNode& node, const Peer& peer,
                                              std::string_view hash) {
  log(node, "ARTIFACT_INTEREST node:", peer.node_id + "hash:" + std::string(hash));
  {
    const SteadyTime t = now();
    platform::MutexLock lock(mutex_);
    for (auto it = asked_.begin(); it != asked_.end();) {
      it = t - it->second.at > kArtifactInterestWindow ? asked_.erase(it) : std::next(it);
    }
    asked_.insert_or_assign(ask_key(peer.node_id, hash), Asked{peer.host, t});
  }
  if (node.send_control) node.send_control("ARTIFACT_INTEREST", peer.node_id, std::string(hash));
}

bool ArtifactExchange::take_asked(std::string_view peer_id, std::string_view host,
                                  std::string_view hash) {
  const SteadyTime t = now();
  platform::MutexLock lock(mutex_);
  auto it = asked_.find(ask_key(peer_id, hash));
  if (it == asked_.end()) return false;
  const bool fresh = t - it->second.at <= kArtifactInterestWindow && it->second.host == host;
  if (fresh) asked_.erase(it);
  return fresh;
}

void ArtifactExchange::serve_artifact_request(const ArtifactNode& node, const Peer& peer,
                                              std::string_view hash) {
  std::optional<Artifact> record;
  for (Artifact& a : load_artifacts(node.node_dir)) {
    if (a.hash == hash) {
      record = std::move(a);
      break;
    }
  }
  if (!record) return;
  if (peer.host.empty() || peer.port == 0) {
    log(node, "PACKAGE_FETCH_RESPONSE_FAIL", record->hash + " no_target_route");
    return;
  }
  const bool pushed = push_artifact_stream(peer.host, peer.port, record->local_path, *record,
                                           node.own_id, node.listen_port);
  log(node, pushed ? "PACKAGE_FETCH_STREAM" : "PACKAGE_FETCH_RESPONSE_FAIL", record->hash);
}

void ArtifactExchange::receive_artifact_stream(const ArtifactNode& node, net::TcpStream& stream,
                                               const std::string& host, const std::string& header,
                                               const std::string& early) {
  try {
    if (header.substr(0, header.find('\n')) != kMagicLine) {
      log(node, "STREAM_ERROR", "invalid_magic");
      return;
    }
    const std::map<std::string, std::string> f = parse_stream_fields(header);
    Artifact a;
    a.hash = get(f, "hash");
    a.name = get(f, "name");
    a.size = read_number(get(f, "size"));
    a.platform = get(f, "platform");
    a.arch = get(f, "arch");
    a.timestamp = static_cast<std::int64_t>(read_number(get(f, "timestamp")));
    a.source = get(f, "source");
    const std::string from = get(f, "from");
    const std::uint64_t offset = read_number(get(f, "offset"));
    const std::string chunk_text = get(f, "chunk-size");
    const std::uint64_t chunk = chunk_text.empty() ? kArtifactChunkSize : read_number(chunk_text);
    if (!is_acceptable_record(a)) return;
    // Only what this node asked that peer for, while it keeps a museum.
    if (!node.is_bootstrap_mode || !node.is_bootstrap_mode() || !take_asked(from, host, a.hash)) {
      log(node, "ARTIFACT_PUSH_REJECT", "hash=" + a.hash + " from=" + host);
      return;
    }
    if (a.size < 1 || a.size > kMaxArtifactSize) {
      log(node, "STREAM_ERROR", "invalid_size " + std::to_string(a.size));
      return;
    }
    if (offset != 0) {
      log(node, "STREAM_ERROR", "invalid_offset " + std::to_string(offset));
      return;
    }
    if (chunk < 1 || chunk > kMaxArtifactChunkSize) {
      log(node, "STREAM_ERROR", "invalid_chunk_size");
      return;
    }
    const fs::path museum = node.node_dir / kMuseumFolderName;
    std::error_code ec;
    fs::create_directories(museum, ec);
    if (ec) throw fs::filesystem_error("create_directories", museum, ec);
    const fs::path target = museum / a.hash;
    std::optional<platform::files::DurableWriter> out = platform::files::DurableWriter::create(
        target.string(), (museum / ("." + a.hash + ".receiving")).string());
    if (!out) return;
    platform::crypto::Sha256Stream hasher;
    std::uint64_t received = 0;
    auto take = [&](std::string_view bytes) {
      hasher.update(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      received += bytes.size();
      return out->write(bytes);
    };
    bool written = take(std::string_view(early).substr(
        0, static_cast<std::size_t>(std::min<std::uint64_t>(early.size(), a.size))));
    std::vector<char> buffer(static_cast<std::size_t>(chunk));
    while (written && received < a.size) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(a.size - received, chunk));
      const net::IoResult r = stream.recv_some(std::span<char>(buffer.data(), want), kSocketTimeout);
      if (!r.ok() || r.size == 0) break;
      written = take(std::string_view(buffer.data(), r.size));
    }
    std::string error;
    if (!written || received != a.size || !out->commit(&error)) {
      log(node, "STREAM_ERROR", "incomplete " + a.hash + " " + std::to_string(received) + "/" +
                                    std::to_string(a.size));
      return;
    }
    a.local_path = target.string();
    note_sha256(node.node_dir, a.hash, base::to_hex(hasher.finish()));
    (void)append_artifact_record(node.node_dir, a);
    log(node, "PACKAGE_STREAM_RECEIVED", a.hash + " " + std::to_string(received) + " bytes");
  } catch (const std::exception& e) {
    log(node, "STREAM_ERROR", e.what());
  }
}

void ArtifactExchange::handle_package_fetch_response(const ArtifactNode& node,
                                                     const Packet& packet) {
  log(node, "PACKAGE_FETCH_RESPONSE_REJECT", "from=" + packet.from);
}

ArtifactNode artifact_node(Node& node, const ControlContext& control) {
  Node* n = &node;
  ArtifactNode a;
  a.node_dir = node.node_dir();
  a.own_id = node.node_id();
  a.listen_port = node.tcp_port();
  a.is_bootstrap_mode = [n] { return n->is_bootstrap_mode(); };
  a.log_event = node.event_sink();
  a.send_control = control_sender(control);
  return a;
}

std::function<void(std::string_view type, std::string_view to, std::string payload)> control_sender(
    const ControlContext& control) {
  const ControlContext* c = &control;
  return [c](std::string_view type, std::string_view to, std::string payload) {
    const Packet packet = make_control_packet(*c, "CONTROL", type, to, 2, std::move(payload));
    // A write finds the link busy whenever another thread is on it: a
    // single try would drop a packet that is sent once.
    if (c->queue_contact_packet) {
      c->queue_contact_packet(packet, /*weak=*/false);
    } else if (c->send_packet_to_peer) {
      (void)c->send_packet_to_peer(to, packet, false);
    }
  };
}

}  // namespace node
