// Fuzz target: the SOCKS5 request reader of the relay's local listener
// (greeting, methods, CONNECT with an IPv4 address or a name), as a
// program on this host would send it, over loopback to a relay manager
// listening for sessions through a peer with no active tunnel: a request
// read whole is refused with the SOCKS failure reply. The reader runs on a
// thread of its own; the target closes its end after the input and waits
// for that thread to end before the next one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "node/services/relay_manager.h"
#include "platform/net/net.h"
#include "tests/support/fuzz_scratch.h"

namespace {

constexpr int kSocksPort = 41080;
const std::string kExitPeer(32, 'e');

node::RelayManager& relays() {
  static node::RelayManager* instance = [] {
    auto* made = new node::RelayManager();  // lives until the process ends
    made->set_relay_node_id(std::string(32, 'a'));
    made->set_node_dir(testing_support::fuzz_scratch_folder());
    made->set_relay_sender([](const node::Packet&) {});
    made->enable_relays();
    if (!made->start_socks_listener(kExitPeer, kSocksPort)) std::abort();
    return made;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)relays();
  auto client =
      platform::net::TcpStream::connect("127.0.0.1", kSocksPort, std::chrono::milliseconds(5000));
  if (!client) std::abort();
  (void)client->send_all(std::string_view(reinterpret_cast<const char*>(data), size));
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  client->shutdown();
  // Until the client's reader has ended, so each input's thread and what it
  // holds are gone before the next input (and before a leak check).
  (void)relays().wait_for_threads(std::chrono::seconds(10));
  return 0;
}
