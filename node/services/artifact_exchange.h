#pragma once
// Program files between nodes: a bootstrap node asks a peer for a program
// file its museum lacks (ARTIFACT_INTEREST), the peer pushes it over a raw
// "KIV/1 STREAM" connection, and the bootstrap node stores it in its
// museum. A push is taken only in bootstrap mode, only from the peer and
// address that were asked for that hash within the last 120 s, only from
// offset 0; its SHA-256 is listed beside the record in artifacts.sha256.
// PACKAGE_FETCH_RESPONSE is refused: this node never asks for one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "node/core/activity_log.h"
#include "node/core/artifact.h"
#include "node/core/packet.h"
#include "node/core/peer.h"
#include "platform/sync/mutex.h"

namespace platform::net {
class TcpStream;
}

namespace node {

class Node;
struct ControlContext;

inline constexpr char kArtifactHashesFileName[] = "artifacts.sha256";
inline constexpr std::uint64_t kMaxArtifactSize = 1073741824;
inline constexpr std::uint64_t kArtifactChunkSize = 8192;
inline constexpr std::uint64_t kMaxArtifactChunkSize = 1048576;
inline constexpr std::chrono::seconds kArtifactInterestWindow{120};

// What the exchange needs of the running node.
struct ArtifactNode {
  std::filesystem::path node_dir;  // artifacts.dat and museum/
  std::string own_id;
  int listen_port = 0;
  std::function<bool()> is_bootstrap_mode;
  EventSink log_event;
  // Sends a CONTROL packet of `type` with `payload` to the peer (ttl 2).
  std::function<void(std::string_view type, std::string_view to, std::string payload)>
      send_control;
};

// A name or hash a peer gave that may stand in a file name and in a
// header's quoted value: not empty, no quote, semicolon, path separator,
// colon or control byte.
bool is_safe_artifact_name(std::string_view text);

// The SHA-256 listed for a museum file, or empty.
std::string artifact_sha256(const std::filesystem::path& node_dir, std::string_view hash);

// Connects to `host` (an IPv4 literal) and sends the push header and the
// file at `path`; true when every byte went out. Each wait is bounded by
// 15 s.
bool push_artifact_stream(const std::string& host, int port, const std::string& path,
                          const Artifact& record, std::string_view own_id, int own_port);

// Any thread; the table of asked hashes has its own mutex, never held
// during I/O.
class ArtifactExchange {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  explicit ArtifactExchange(std::function<SteadyTime()> steady_now = {});

  // Logs "ARTIFACT_INTEREST node:", notes the ask and sends the packet.
  void send_artifact_interest(const ArtifactNode& node, const Peer& peer, std::string_view hash);
  // ARTIFACT_INTEREST / PACKAGE_FETCH_REQUEST: pushes the listed file of
  // `hash` to the peer's address.
  void serve_artifact_request(const ArtifactNode& node, const Peer& peer, std::string_view hash);
  // A "KIV/1 STREAM" connection that is no finance stream. Never throws.
  void receive_artifact_stream(const ArtifactNode& node, platform::net::TcpStream& stream,
                               const std::string& host, const std::string& header,
                               const std::string& early);
  // Refused with PACKAGE_FETCH_RESPONSE_REJECT.
  void handle_package_fetch_response(const ArtifactNode& node, const Packet& packet);

 private:
  SteadyTime now() const;
  // True (and the ask is used up) when `peer_id` at `host` was asked for
  // `hash` within the window.
  bool take_asked(std::string_view peer_id, std::string_view host, std::string_view hash);

  struct Asked {
    std::string host;
    SteadyTime at;
  };
  const std::function<SteadyTime()> steady_now_;
  platform::Mutex mutex_;
  std::map<std::string, Asked, std::less<>> asked_ GUARDED_BY(mutex_);
};

// The facts of a running node for the exchange.
ArtifactNode artifact_node(Node& node, const ControlContext& control);
// The exchange's sender over `control`: the packet waits in the contact
// queue, which retries it each second, so a link another writer holds at
// that moment does not lose it; without a queue, one send to the peer.
// `control` outlives the sender.
std::function<void(std::string_view type, std::string_view to, std::string payload)> control_sender(
    const ControlContext& control);

}  // namespace node
