// Fuzz target: the LAN datagrams a node reads from strangers on its
// network: the LAN discovery beacon ("<node id>:<port>", UDP 40150) and the
// LAN seed's "7V7|<node id>|<seed url>" (UDP 40228), both as their
// receive loops hand them on (at most the bytes those loops read). A
// beacon that gives a peer must give the same peer again when written out
// by the node's own beacon writer and read back.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "node/routes/lan_discovery.h"
#include "node/services/lan_seed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A new seed now and then, so later inputs also meet one that has heard
  // little; what one keeps is bounded in entries and bytes.
  static std::unique_ptr<node::LanSeed> seed;
  static std::uint64_t runs = 0;
  if (runs++ % 4096 == 0) {
    seed = std::make_unique<node::LanSeed>();
    seed->set_event_sink([](std::string_view, std::string_view) {});
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view beacon = text.substr(0, node::kMaxBeaconBytes);
  if (const auto peer = node::parse_lan_beacon(beacon, "192.168.1.20")) {
    if (peer->node_id.empty() || peer->port == 0 || peer->host != "192.168.1.20") std::abort();
    const auto again =
        node::parse_lan_beacon(node::make_lan_beacon(peer->node_id, peer->port), peer->host);
    if (!again || again->node_id != peer->node_id || again->port != peer->port) {
      std::fprintf(stderr, "LAN beacon: written and read again gives another peer\n");
      std::abort();
    }
  }
  seed->handle_datagram(text.substr(0, node::kLanSeedDatagramLimit), "192.168.1.20:40228");
  (void)seed->status();
  return 0;
}
