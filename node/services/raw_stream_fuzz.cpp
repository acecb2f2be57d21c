// Fuzz target: the raw stream connections ("KIV/1 STREAM-GET" fetches,
// "KIV/1 STREAM" finance streams and artifact pushes) as the stream spool
// serves them: the input is every byte a stranger sends on one connection,
// over loopback, to a spool holding one offered archive ("offered") and
// expecting one ("expected", whose archive bytes and hash the seeds know).
// Pushes go to the artifact exchange of a bootstrap node whose files lie in
// the scratch folder and which has just asked the stranger (kPeer at
// 127.0.0.1) for the artifact kAskedHash. What an input received (the
// archive, the museum file and its records) is removed again, so each
// input finds the same spool and node. A header for the push (neither a
// fetch nor a finance stream) must reach the push as a reading of its own
// finds it: the bytes up to and with the first empty line, and the bytes
// read with it after that line; it must when it ends within the 65,536
// bytes a header may hold, and must not once no header ends within that
// bound and one more receive (66,560 bytes).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "node/services/artifact_exchange.h"
#include "node/services/artifacts.h"
#include "node/services/stream_spool.h"
#include "tests/support/fuzz_loopback.h"
#include "tests/support/fuzz_scratch.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPeer = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr std::string_view kArchive = "archive bytes of the fuzz stream";
constexpr std::string_view kArchiveHash =
    "0642ec76e0ed828d5e4f5bc27c52c9b2ca9917218c84dd3d2efa60de1fbcded6";

constexpr std::string_view kAskedHash = "linux_x64_kiv-fuzz-tool_32";

constexpr std::size_t kHeaderBound = 65536;
constexpr std::size_t kHeaderReadPiece = 1024;

// What the push was handed for the current input.
struct Pushed {
  std::string header;
  std::string early;
};
std::optional<Pushed>& pushed() {
  static std::optional<Pushed> last;
  return last;
}

[[noreturn]] void differ(const char* what) {
  std::fprintf(stderr, "raw stream header: %s\n", what);
  std::abort();
}

void check_push_header(std::string_view input) {
  const std::size_t end = input.find("\n\n");
  const std::string_view header = input.substr(0, end == std::string_view::npos ? 0 : end + 2);
  const bool for_push = end != std::string_view::npos &&
                        !header.starts_with("KIV/1 STREAM-GET\n") &&
                        header.find("\nvedevez-backup-id=") == std::string_view::npos;
  const std::optional<Pushed>& got = pushed();
  if (end == std::string_view::npos || end + 2 > kHeaderBound + kHeaderReadPiece) {
    if (got) differ("a header past its bound was taken");
    return;
  }
  if (!for_push) return;
  if (!got) {
    if (end + 2 <= kHeaderBound) differ("a header within its bound was not taken");
    return;
  }
  if (got->header != header) differ("the header taken is not the bytes up to the empty line");
  if (!input.substr(end + 2).starts_with(got->early)) {
    differ("the bytes after the header are not the input's");
  }
}

fs::path spool_dir() { return testing_support::fuzz_scratch_folder() / "spool"; }
fs::path node_dir() { return testing_support::fuzz_scratch_folder() / "node"; }

// The exchange's clock stands still, so an ask never ages out.
node::ArtifactExchange& exchange() {
  static node::ArtifactExchange instance(
      [] { return node::ArtifactExchange::SteadyTime(std::chrono::hours(1)); });
  return instance;
}

const node::ArtifactNode& artifact_node() {
  static const node::ArtifactNode instance = [] {
    fs::create_directories(node_dir());
    node::ArtifactNode n;
    n.node_dir = node_dir();
    n.own_id = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    n.listen_port = 40127;
    n.is_bootstrap_mode = [] { return true; };
    n.log_event = [](std::string_view, std::string_view) {};
    // No send_control: the interest is noted and nothing leaves.
    return n;
  }();
  return instance;
}

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

node::StreamSpool& spool() {
  static std::unique_ptr<node::StreamSpool> instance = [] {
    const std::string marker = "hash=" + std::string(kArchiveHash) +
                               "\nsize=" + std::to_string(kArchive.size()) +
                               "\nexpires=4000000000\n";
    write(spool_dir() / "offered" / "archive.zip", kArchive);
    write(spool_dir() / "offered" / "stream.offer", marker + "from=" + std::string(kPeer) + "\n");
    write(spool_dir() / "expected" / "stream.expected",
          marker + "peer=" + std::string(kPeer) + "\n");
    node::StreamSpoolHooks hooks;
    hooks.log_event = [](std::string_view, std::string_view) {};
    hooks.spool_dir = [] { return spool_dir(); };
    hooks.peer_endpoints_of = [](std::string_view) { return std::vector<node::PeerEntry>{}; };
    hooks.unix_now = [] { return std::int64_t{1700000000}; };
    hooks.serve_artifact_push = [](platform::net::TcpStream& stream, const std::string& header,
                                   const std::string& early, const std::string& host, int) {
      pushed() = Pushed{header, early};
      exchange().receive_artifact_stream(artifact_node(), stream, host, header, early);
    };
    return std::make_unique<node::StreamSpool>(std::move(hooks));
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  node::StreamSpool& served = spool();
  pushed().reset();
  exchange().send_artifact_interest(artifact_node(),
                                    node::Peer{std::string(kPeer), "127.0.0.1", 40128}, kAskedHash);
  testing_support::LoopbackPair pair = testing_support::loopback_pair();
  (void)pair.near.send_all(std::string_view(reinterpret_cast<const char*>(data), size));
  pair.near.shutdown();
  served.serve_stream_connection(pair.far, "127.0.0.1", 40128);
  check_push_header(std::string_view(reinterpret_cast<const char*>(data), size));
  std::error_code ignored;
  for (const char* name : {"archive.zip", "stream.ready", "archive.receiving"}) {
    fs::remove(spool_dir() / "expected" / name, ignored);
  }
  fs::remove_all(node_dir() / node::kMuseumFolderName, ignored);
  fs::remove(node_dir() / node::kArtifactsFileName, ignored);
  fs::remove(node_dir() / node::kArtifactHashesFileName, ignored);
  return 0;
}
