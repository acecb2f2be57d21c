// Fuzz target: a peer's answer to this node's fetch of a finance archive
// ("KIV/1 STREAM-GET"), as the stream spool takes it from one endpoint: a
// listener of this process plays the peer, reads the request and sends the
// input's answer. The spool expects four archives from kPeer: "small"
// (32 bytes), "large" (1 MiB and 17 bytes, past one receive piece),
// "stale" (the small one, its note expired) and "other" (the small one
// again, never fetched). The first byte is a mode: bits 0-1 the transfer
// fetched (small, large, stale, large); bit 2 set, the large archive's
// bytes follow the rest of the input in the answer, bits 3-4 then cut or
// lengthen them (whole, without the last byte, one byte more, the first
// half). The fetch must be the request line and the id; the answer's
// verdict must agree with a reading of our own: the header up to the
// first empty line within 65,536 bytes (past that and one more receive
// piece it must fail), "KIV/1 STREAM", the fetched id, the expected size,
// hash and sender, then at least that many bytes whose SHA-256 is the
// hash. Where the reader may read bytes past the archive with its header
// (trailing bytes after a small archive) or the header ends within one
// receive piece past the bound, either verdict may come. A kept answer
// leaves exactly the archive's bytes as archive.zip and stream.ready; a
// refused one leaves nothing; no other transfer is touched.
// Run it inside a private network namespace (scripts/fuzz.sh does).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "node/services/stream_spool.h"
#include "platform/net/net.h"
#include "tests/support/fuzz_scratch.h"

namespace {

namespace fs = std::filesystem;
namespace net = platform::net;

constexpr std::string_view kPeer = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr std::int64_t kNow = 1700000000;
constexpr std::size_t kHeaderBound = 65536;
constexpr std::size_t kHeaderReadPiece = 1024;
constexpr std::size_t kLargeSize = (std::size_t{1} << 20) + 17;
constexpr net::Millis kWait{15000};

struct Transfer {
  const char* id;
  const std::string* archive;
  bool is_expired;
};

const std::string& small_archive() {
  static const std::string bytes = "small archive of the fetch fuzz.";  // 32 bytes
  return bytes;
}
const std::string& large_archive() {
  static const std::string bytes = [] {
    std::string made(kLargeSize, '\0');
    for (std::size_t i = 0; i < made.size(); ++i) made[i] = static_cast<char>(i * 131 + i / 4099);
    return made;
  }();
  return bytes;
}

const std::array<Transfer, 4>& transfers() {
  static const std::array<Transfer, 4> all = {{{"small", &small_archive(), false},
                                               {"large", &large_archive(), false},
                                               {"stale", &small_archive(), true},
                                               {"other", &small_archive(), false}}};
  return all;
}
const Transfer& fetched_of(std::uint8_t mode) {
  constexpr int kFetched[] = {0, 1, 2, 1};
  return transfers()[kFetched[mode & 3]];
}

fs::path spool_dir() { return testing_support::fuzz_scratch_folder() / "spool"; }

std::string hash_of(std::string_view bytes) { return base::sha256_hex(bytes); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

node::StreamSpool& spool() {
  static std::unique_ptr<node::StreamSpool> instance = [] {
    for (const Transfer& t : transfers()) {
      fs::create_directories(spool_dir() / t.id);
      std::ofstream(spool_dir() / t.id / "stream.expected", std::ios::binary)
          << "peer=" << kPeer << "\nhash=" << hash_of(*t.archive)
          << "\nsize=" << t.archive->size()
          << "\nexpires=" << (t.is_expired ? kNow - 1 : 4000000000) << "\n";
    }
    node::StreamSpoolHooks hooks;
    hooks.log_event = [](std::string_view, std::string_view) {};
    hooks.spool_dir = [] { return spool_dir(); };
    hooks.peer_endpoints_of = [](std::string_view) { return std::vector<node::PeerEntry>{}; };
    hooks.unix_now = [] { return kNow; };
    return std::make_unique<node::StreamSpool>(std::move(hooks));
  }();
  return *instance;
}

net::TcpListener& peer_listener() {
  static net::TcpListener* listener = [] {
    std::optional<net::TcpListener> bound = net::TcpListener::bind("127.0.0.1", 0);
    if (!bound) std::abort();
    return new net::TcpListener(std::move(*bound));  // lives until the process ends
  }();
  return *listener;
}

[[noreturn]] void differ(const char* what) {
  std::fprintf(stderr, "stream fetch: %s\n", what);
  std::abort();
}

// "key=value" lines of a header, the last of a key kept.
std::map<std::string, std::string, std::less<>> header_fields(std::string_view header) {
  std::map<std::string, std::string, std::less<>> fields;
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t end = header.find('\n', start);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view line = header.substr(start, end - start);
    if (const std::size_t equals = line.find('='); equals != std::string_view::npos) {
      fields[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
    }
    start = end + 1;
  }
  return fields;
}

enum class Verdict { kept, refused, either };

Verdict expected_verdict(std::string_view answer, const Transfer& fetched) {
  const std::size_t end = answer.find("\n\n");
  if (end == std::string_view::npos || end + 2 > kHeaderBound + kHeaderReadPiece) {
    return Verdict::refused;
  }
  const std::string_view header = answer.substr(0, end + 2);
  auto fields = header_fields(header);
  const auto field = [&fields](std::string_view key) {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  const std::string& archive = *fetched.archive;
  const std::string_view body = answer.substr(end + 2);
  if (!header.starts_with("KIV/1 STREAM\n") || field("vedevez-backup-id") != fetched.id ||
      field("size") != std::to_string(archive.size()) || field("hash") != hash_of(archive) ||
      field("from") != kPeer || fetched.is_expired || body.size() < archive.size() ||
      body.substr(0, archive.size()) != archive) {
    return Verdict::refused;
  }
  // The bytes read with the header may hold more than the archive.
  if (end + 2 > kHeaderBound || (body.size() > archive.size() &&
                                 archive.size() < kHeaderReadPiece)) {
    return Verdict::either;
  }
  return Verdict::kept;
}

// What the answer leaves in the spool; the folders are put back as they were.
void check_spool(const Transfer& fetched, bool kept) {
  for (const Transfer& t : transfers()) {
    const fs::path dir = spool_dir() / t.id;
    const bool is_fetched = &t == &fetched;
    if (fs::exists(dir / "archive.receiving")) differ("archive.receiving left behind");
    if (is_fetched && kept) {
      if (read_file(dir / "archive.zip") != *t.archive) differ("the kept archive differs");
      if (read_file(dir / "stream.ready") != hash_of(*t.archive) + "\r\n") {
        differ("stream.ready is not the hash and CR LF");
      }
    } else if (fs::exists(dir / "archive.zip") || fs::exists(dir / "stream.ready")) {
      differ(is_fetched ? "a refused answer left an archive" : "another transfer was filled");
    }
    fs::remove(dir / "archive.zip");
    fs::remove(dir / "stream.ready");
  }
}

std::string answer_of(std::uint8_t mode, std::string_view rest) {
  std::string answer(rest);
  if ((mode & 4) == 0) return answer;
  const std::string& large = large_archive();
  switch ((mode >> 3) & 3) {
    case 0: return answer + large;
    case 1: return answer + large.substr(0, large.size() - 1);
    case 2: return answer + large + "x";
    default: return answer + large.substr(0, large.size() / 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  node::StreamSpool& fetcher = spool();
  const Transfer& fetched = fetched_of(data[0]);
  const std::string answer =
      answer_of(data[0], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

  std::string request;
  std::thread peer([&request, &answer] {
    std::optional<net::TcpStream> stream = peer_listener().accept(kWait);
    if (!stream) return;
    std::array<char, 256> piece{};
    while (request.find("\n\n") == std::string::npos && request.size() < 4096) {
      const net::IoResult got = stream->recv_some(piece, kWait);
      if (!got.ok()) return;
      request.append(piece.data(), got.size);
    }
    (void)stream->send_all(answer);
    stream->shutdown();
  });
  const bool kept = fetcher.stream_vedevez_backup(
      fetched.id, node::StreamDirection::download,
      {node::PeerEntry{std::string(kPeer), "127.0.0.1", peer_listener().port()}});
  peer.join();

  if (request != "KIV/1 STREAM-GET\nid=" + std::string(fetched.id) + "\n\n") {
    differ("the fetch is not the request line and the id");
  }
  const Verdict verdict = expected_verdict(answer, fetched);
  if (verdict != Verdict::either && kept != (verdict == Verdict::kept)) {
    differ(kept ? "an answer a reading of its own refuses was kept"
                : "an answer a reading of its own keeps was refused");
  }
  check_spool(fetched, kept);
  return 0;
}
