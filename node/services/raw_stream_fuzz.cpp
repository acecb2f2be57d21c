// Fuzz target: the raw stream connections ("KIV/1 STREAM-GET" fetches and
// "KIV/1 STREAM" finance streams) as the stream spool serves them: the
// input is every byte a stranger sends on one connection, over loopback,
// to a spool holding one offered archive ("offered") and expecting one
// ("expected", whose archive bytes and hash the seeds know). An archive
// received is removed again, so each input finds the same spool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "node/services/stream_spool.h"
#include "tests/support/fuzz_loopback.h"
#include "tests/support/fuzz_scratch.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPeer = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr std::string_view kArchive = "archive bytes of the fuzz stream";
constexpr std::string_view kArchiveHash =
    "0642ec76e0ed828d5e4f5bc27c52c9b2ca9917218c84dd3d2efa60de1fbcded6";

fs::path spool_dir() { return testing_support::fuzz_scratch_folder() / "spool"; }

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
    return std::make_unique<node::StreamSpool>(std::move(hooks));
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  node::StreamSpool& served = spool();
  testing_support::LoopbackPair pair = testing_support::loopback_pair();
  (void)pair.near.send_all(std::string_view(reinterpret_cast<const char*>(data), size));
  pair.near.shutdown();
  served.serve_stream_connection(pair.far, "127.0.0.1", 40128);
  std::error_code ignored;
  for (const char* name : {"archive.zip", "stream.ready", "archive.receiving"}) {
    fs::remove(spool_dir() / "expected" / name, ignored);
  }
  return 0;
}
