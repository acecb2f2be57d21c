// Fuzz target: the SOCKS5 request reader of the relay's local listener
// (greeting, methods, CONNECT with an IPv4 address or a name), as a
// program on this host would send it, over loopback to a relay manager
// with an active tunnel to its exit peer. The exit approved the tunnel and
// was then cut off: what the client sends afterwards is only recorded, so
// a CONNECT becomes a RELAY_OPEN that goes nowhere. The input is every
// byte the program sends before it ends its sending side; the target
// reads every answer until the connection ends and compares answers and
// opens with a reading of the same bytes of its own: the method answer
// once the methods are whole, then for a whole CONNECT the success answer
// and one open naming exactly its host and port, or the failure answer
// for a host or port the relay refuses, and nothing for anything shorter.
// Each input's sessions are closed and its threads waited for before the
// next one. A reader that waits for a byte past the request gets the end
// of the input, so it ends without the answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/packet.h"
#include "node/services/relay_manager.h"
#include "platform/net/net.h"
#include "tests/support/fuzz_scratch.h"

namespace {

using namespace std::string_literals;

constexpr int kSocksPort = 41080;
const std::string kClient(32, 'a');
const std::string kExitPeer(32, 'e');
constexpr std::chrono::milliseconds kWait{10000};
const std::string kMethodAnswer = "\x05\x00"s;
const std::string kSuccess = "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;
const std::string kFailure = "\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00"s;

// The client's relay manager and the exit's; the exit hears the client
// only while `wired`.
struct Relays {
  Relays() {
    const auto dir = testing_support::fuzz_scratch_folder();
    std::filesystem::create_directories(dir / "client");
    std::filesystem::create_directories(dir / "exit");
    client.set_relay_node_id(kClient);
    client.set_node_dir(dir / "client");
    exit.set_relay_node_id(kExitPeer);
    exit.set_node_dir(dir / "exit");
    exit.set_address_policy([](const std::string&) { return false; });
    client.set_relay_sender([this](const node::Packet& packet) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(packet);
      }
      if (wired && packet.to == kExitPeer) exit.on_relay_packet(packet);
    });
    exit.set_relay_sender([this](const node::Packet& packet) {
      if (packet.to == kClient) client.on_relay_packet(packet);
    });
    client.enable_relays();
    exit.enable_relays();
    if (!exit.allow_relay_peer(kClient) || !client.request_relay_exit(kExitPeer)) std::abort();
    bool active = false;
    for (const node::RelayTunnel& tunnel : client.relay_tunnels_snapshot()) {
      active = active || (tunnel.peer == kExitPeer && tunnel.state == node::TunnelState::tunnel_active);
    }
    if (!active) std::abort();
    wired = false;
    if (!client.start_socks_listener(kExitPeer, kSocksPort)) std::abort();
  }

  std::vector<node::Packet> take_opens() {
    const std::lock_guard<std::mutex> lock(mutex);
    std::vector<node::Packet> opens;
    for (node::Packet& packet : sent) {
      if (packet.type == "RELAY_OPEN") opens.push_back(std::move(packet));
    }
    sent.clear();
    return opens;
  }

  node::RelayManager client;
  node::RelayManager exit;
  bool wired = true;  // set once, before the listener starts
  std::mutex mutex;
  std::vector<node::Packet> sent;  // guarded by mutex
};

// What a SOCKS5 server must answer to `bytes`, and the destination of a
// whole CONNECT.
struct Expected {
  std::string answers;
  std::optional<std::string> host;
  int port = 0;
};

Expected read_request(std::string_view bytes) {
  Expected expected;
  if (bytes.size() < 2 || bytes[0] != 5 || bytes[1] == 0) return expected;
  const std::size_t methods = static_cast<unsigned char>(bytes[1]);
  if (bytes.size() < 2 + methods) return expected;
  expected.answers = kMethodAnswer;
  const std::string_view request = bytes.substr(2 + methods);
  if (request.size() < 4 || request[0] != 5 || request[1] != 1) return expected;
  std::string host;
  std::string_view port;
  if (request[3] == 1) {
    if (request.size() < 10) return expected;
    for (int i = 0; i < 4; ++i) {
      host += (i == 0 ? "" : ".") + std::to_string(static_cast<unsigned char>(request[4 + i]));
    }
    port = request.substr(8, 2);
  } else if (request[3] == 3) {
    if (request.size() < 5 || request[4] == 0) return expected;
    const std::size_t length = static_cast<unsigned char>(request[4]);
    if (request.size() < 5 + length + 2) return expected;
    host = std::string(request.substr(5, length));
    port = request.substr(5 + length, 2);
  } else {
    return expected;
  }
  expected.host = host;
  expected.port = static_cast<unsigned char>(port[0]) * 256 + static_cast<unsigned char>(port[1]);
  bool usable = expected.port != 0 && !node::is_refused_relay_port(expected.port);
  for (const char c : host) usable = usable && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
  expected.answers += usable ? kSuccess : kFailure;
  if (!usable) expected.host.reset();
  return expected;
}

[[noreturn]] void differ(const std::string& what) {
  std::fprintf(stderr, "SOCKS request: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Relays* relays = new Relays();  // lives until the process ends
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto client = platform::net::TcpStream::connect("127.0.0.1", kSocksPort, kWait);
  if (!client) std::abort();
  (void)client->send_all(bytes);
  client->shutdown_send();
  const Expected expected = read_request(bytes);
  // The answers the request asks for, then (once the reader has ended and
  // the sessions are closed) nothing more before the connection ends.
  std::string answers(expected.answers.size(), '\0');
  if (!answers.empty() && !client->recv_exact(std::span<char>(answers), kWait).ok()) {
    differ("fewer answers than the request asks for");
  }
  if (answers != expected.answers) differ("answered other bytes than the request asks for");
  if (!relays->client.wait_for_threads(kWait)) differ("the reader did not end");
  relays->client.close_all_relay_sessions(false);
  if (!relays->client.wait_for_threads(kWait)) differ("the sessions did not end");
  char extra = 0;
  const platform::net::IoResult more = client->recv_some(std::span<char>(&extra, 1), kWait);
  if (more.ok()) differ("answered more than the request asks for");
  if (more.status == platform::net::IoStatus::timed_out) differ("the connection stayed open");
  const std::vector<node::Packet> opens = relays->take_opens();
  if (opens.size() != (expected.host ? 1u : 0u)) {
    differ(std::to_string(opens.size()) + " opens for one request");
  }
  if (expected.host && (opens[0].destination_host != *expected.host ||
                        opens[0].destination_port != expected.port ||
                        opens[0].exit_node_id != kExitPeer)) {
    differ("the open names " + opens[0].destination_host + ":" +
           std::to_string(opens[0].destination_port) + ", the request " + *expected.host + ":" +
           std::to_string(expected.port));
  }
  return 0;
}
