// Fuzz target: the link frame reader. Each input is the byte stream of one
// inbound connection (4-byte lengths and packet texts) to a listening
// TransportLinks on loopback; the run ends when the link has closed. Run it
// inside a private network namespace (scripts/fuzz.sh does). The links
// must read what a reading of the same bytes of its own finds: the frames
// one after another while each has a length from 1 to kMaxReadFrameBytes
// and all its bytes; each such frame goes to the envelope opening as its
// packet text reads (but a strong envelope for another node, dropped
// before), and what opens to a packet that is no envelope goes to the
// handler. A connection whose first byte is "K" is a stream: its header
// is the bytes to the first empty line, taken when that ends within the
// 65,536 bytes a header may hold and refused when none ends within that
// bound and one more receive.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "node/core/crypto_envelope.h"
#include "node/core/crypto_state.h"
#include "node/core/packet.h"
#include "node/core/packet_sender.h"
#include "node/core/peer_directory.h"
#include "node/core/tcp_links.h"
#include "platform/net/net.h"
#include "tests/support/fuzz_scratch.h"

namespace {

constexpr int kPort = 40199;
const std::string kLocal = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::size_t kHeaderBound = 65536;
constexpr std::size_t kHeaderReadPiece = 1024;

// What the links handed on for one connection, in order.
struct Seen {
  std::vector<std::string> opened;     // the packet text of each frame opened
  std::vector<std::string> delivered;  // each packet the handler got
  std::optional<std::string> header;   // a stream's header, when read
  bool stream = false;
};

[[noreturn]] void differ(const std::string& what) {
  std::fprintf(stderr, "link frames: %s\n", what.c_str());
  std::abort();
}

std::string text_of(node::Packet packet) {
  packet.remote_host.clear();
  packet.remote_port = 0;
  return node::serialize_packet(packet);
}

void check_stream(std::string_view input, const Seen& seen) {
  if (!seen.stream) differ("a connection starting with K was not a stream");
  const std::size_t end = input.find("\n\n");
  if (end == std::string_view::npos || end + 2 > kHeaderBound + kHeaderReadPiece) {
    if (seen.header) differ("a stream header past its bound was taken");
    return;
  }
  if (!seen.header) {
    if (end + 2 <= kHeaderBound) differ("a stream header within its bound was refused");
    return;
  }
  if (*seen.header != input.substr(0, end + 2)) differ("another stream header was taken");
}

void check_frames(std::string_view input, const Seen& seen) {
  if (seen.stream) differ("a connection of frames was taken as a stream");
  std::vector<std::string> opened;
  for (std::size_t at = 0; at + 4 <= input.size();) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(input[at + i]);
    if (length == 0 || length > node::kMaxReadFrameBytes || input.size() - at - 4 < length) break;
    const node::Packet packet = node::parse_packet(input.substr(at + 4, length));
    at += 4 + length;
    if (packet.category == node::PacketCategory::kCrypto && packet.type == "ENVELOPE" &&
        packet.to != kLocal && node::header_value(packet.payload, "level") == "strong") {
      continue;
    }
    opened.push_back(text_of(packet));
  }
  if (seen.opened.size() != opened.size()) {
    differ(std::to_string(seen.opened.size()) + " frames read, the bytes hold " +
           std::to_string(opened.size()));
  }
  for (std::size_t i = 0; i < opened.size(); ++i) {
    if (seen.opened[i] != opened[i]) differ("frame " + std::to_string(i) + " read as another");
  }
}

struct Listener {
  Listener()
      : dir(make_dir()),
        crypto(node::CryptoStateOptions{dir, dir / "user.key", {}}),
        links(
            dir,
            [this](std::string_view kind, std::string_view) {
              if (kind == "CONNECTION_IN") ++connections;
            },
            &peers) {
    links.set_bind_address("127.0.0.1");
    links.set_tcp_port(kPort);
    node::LinkCrypto hooks;
    hooks.open = [this](const node::Packet& packet) {
      node::OpenedEnvelope opened = node::open_crypto_envelope(crypto, packet, kLocal);
      const std::lock_guard<std::mutex> lock(mutex);
      seen.opened.push_back(text_of(packet));
      if (!opened.strong_failed && !(opened.packet.category == node::PacketCategory::kCrypto &&
                                     opened.packet.type == "ENVELOPE")) {
        expected_delivered.push_back(text_of(opened.packet));
      }
      return opened;
    };
    links.set_crypto(hooks);
    links.set_stream_handoff([this](platform::net::TcpStream& stream, const std::string&, int) {
      std::string header;
      std::string rest;
      const bool read = node::TransportLinks::read_stream_header(stream, header, rest);
      {
        const std::lock_guard<std::mutex> lock(mutex);
        seen.stream = true;
        if (read) seen.header = header;
      }
      ++connections;
    });
    if (!links.listen_tcp([this](const node::Packet& packet) {
          const std::lock_guard<std::mutex> lock(mutex);
          seen.delivered.push_back(text_of(packet));
        })) {
      std::abort();
    }
  }
  static std::filesystem::path make_dir() {
    const std::filesystem::path dir = testing_support::fuzz_scratch_folder() / "links";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "identity.dat") << kLocal;
    return dir;
  }
  std::filesystem::path dir;
  node::CryptoState crypto;
  node::PeerDirectory peers;
  std::atomic<std::uint64_t> connections{0};  // that reached a reader or the stream code
  std::mutex mutex;
  Seen seen;                                    // guarded by mutex
  std::vector<std::string> expected_delivered;  // guarded by mutex
  node::TransportLinks links;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Listener* listener = new Listener();  // lives until the process ends
  static std::uint64_t runs = 0;
  if (size == 0) return 0;  // the link never starts
  ++runs;
  {
    const std::lock_guard<std::mutex> lock(listener->mutex);
    listener->seen = Seen{};
    listener->expected_delivered.clear();
  }
  auto stream =
      platform::net::TcpStream::connect("127.0.0.1", kPort, std::chrono::milliseconds(5000));
  if (!stream) std::abort();
  (void)stream->send_all(std::string_view(reinterpret_cast<const char*>(data), size));
  stream->shutdown();
  // The reader ends on the close or earlier on a bad frame.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (listener->connections < runs || listener->links.link_count() != 0) {
    if (std::chrono::steady_clock::now() > until) std::abort();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  // Nothing of the reader outlives the input (or meets a leak check).
  listener->links.wait_for_threads();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::lock_guard<std::mutex> lock(listener->mutex);
  if (data[0] == 'K') {
    check_stream(input, listener->seen);
  } else {
    check_frames(input, listener->seen);
    if (listener->seen.delivered != listener->expected_delivered) {
      differ("the handler got other packets than the frames opened to");
    }
  }
  return 0;
}
