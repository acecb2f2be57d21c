// Fuzz target: a received packet through the dispatcher with every layer's
// handlers wired as the node programs wire them (mail, routes, relay,
// custody, crypto control, services, artifacts, program requests), on a
// node of a scratch directory that is never started: nothing listens, and
// only the routes layer is bound (as a start binds it). Replies and
// forwards become stored transactions.
// The input is a mode byte and a packet text:
//   bit 0: addressed to this node; bit 1: hops 0; bit 2: ttl 3;
//   bits 3-4: the way it came (unknown, a link, a punched route, a relay)
//   bound to the packet's sender; bit 5: from a fixed peer id.
// Run it inside a private network namespace (scripts/fuzz.sh does): a
// relay may try to reach the address a packet names.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "node/console/node_layers.h"
#include "node/core/node.h"
#include "node/core/packet.h"
#include "node/core/packet_origin.h"
#include "tests/support/fuzz_scratch.h"

namespace {

const std::string kPeer = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

struct WiredNode {
  WiredNode() {
    const auto home = testing_support::fuzz_scratch_folder() / "home";
    const auto dir = testing_support::fuzz_scratch_folder() / "node";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(dir);
    // The per-user key file goes to the scratch folder.
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    node::NodeOptions options;
    options.node_dir = dir;
    options.bind_address = "127.0.0.1";
    options.hooks.print_line = [](std::string_view) {};
    layers.install(options);
    handle = options.hooks.handle_packet;
    const auto bind_routes = options.hooks.routes.start_contact_runtime;
    if (!handle || !bind_routes) std::abort();
    node = std::make_unique<node::Node>(std::move(options));
    // The routes layer's handlers work on the state its contact runtime
    // binds; on a node that is not running the runtime's thread ends at
    // once.
    bind_routes(*node);
  }
  node::NodeLayers layers;
  std::function<void(node::Node&, const node::Packet&)> handle;
  std::unique_ptr<node::Node> node;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static WiredNode* wired = new WiredNode();  // lives until the process ends
  const std::uint8_t mode = data[0];
  node::Packet packet =
      node::parse_packet(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (mode & 1) packet.to = wired->node->node_id();
  if (mode & 2) packet.hops = 0;
  if (mode & 4) packet.ttl = 3;
  if (mode & 32) packet.from = kPeer;
  packet.remote_host = "127.0.0.1";
  packet.remote_port = 40128;
  const auto path = static_cast<node::ArrivalPath>((mode >> 3) & 3);
  const node::ScopedReceiveOrigin origin(node::PacketOrigin{path, 1, packet.from});
  wired->handle(*wired->node, packet);
  return 0;
}
