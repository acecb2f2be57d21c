// Fuzz target: the raw stream connections ("KIV/1 STREAM-GET" fetches,
// "KIV/1 STREAM" finance streams and artifact pushes) as the stream spool
// serves them: the input is every byte a stranger sends on one connection,
// over loopback, to a spool holding one offered archive ("offered") and
// expecting one ("expected", whose archive bytes and hash the seeds know).
// Pushes go to the artifact exchange of a bootstrap node whose files lie in
// the scratch folder and which has just asked the stranger (kPeer at
// 127.0.0.1) for the artifact kAskedHash. What an input received (the
// archive, the museum file and its records) is removed again, so each
// input finds the same spool and node.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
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
      exchange().receive_artifact_stream(artifact_node(), stream, host, header, early);
    };
    return std::make_unique<node::StreamSpool>(std::move(hooks));
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  node::StreamSpool& served = spool();
  exchange().send_artifact_interest(artifact_node(),
                                    node::Peer{std::string(kPeer), "127.0.0.1", 40128}, kAskedHash);
  testing_support::LoopbackPair pair = testing_support::loopback_pair();
  (void)pair.near.send_all(std::string_view(reinterpret_cast<const char*>(data), size));
  pair.near.shutdown();
  served.serve_stream_connection(pair.far, "127.0.0.1", 40128);
  std::error_code ignored;
  for (const char* name : {"archive.zip", "stream.ready", "archive.receiving"}) {
    fs::remove(spool_dir() / "expected" / name, ignored);
  }
  fs::remove_all(node_dir() / node::kMuseumFolderName, ignored);
  fs::remove(node_dir() / node::kArtifactsFileName, ignored);
  fs::remove(node_dir() / node::kArtifactHashesFileName, ignored);
  return 0;
}
