// Fuzz target: the link frame reader. Each input is the byte stream of one
// inbound connection (4-byte lengths and packet texts) to a listening
// TransportLinks on loopback; the run ends when the link has closed. Run it
// inside a private network namespace (scripts/fuzz.sh does).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "node/core/crypto_envelope.h"
#include "node/core/crypto_state.h"
#include "node/core/peer_directory.h"
#include "node/core/tcp_links.h"
#include "platform/net/net.h"
#include "tests/support/fuzz_scratch.h"

namespace {

constexpr int kPort = 40199;
const std::string kLocal = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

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
      return node::open_crypto_envelope(crypto, packet, kLocal);
    };
    links.set_crypto(hooks);
    links.set_stream_handoff([this](platform::net::TcpStream& stream, const std::string&, int) {
      std::string header;
      std::string rest;
      (void)node::TransportLinks::read_stream_header(stream, header, rest);
      ++connections;
    });
    if (!links.listen_tcp(
            [](const node::Packet& packet) { (void)node::serialize_packet(packet); })) {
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
  node::TransportLinks links;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Listener* listener = new Listener();  // lives until the process ends
  static std::uint64_t runs = 0;
  if (size == 0) return 0;  // the link never starts
  ++runs;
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
  return 0;
}
