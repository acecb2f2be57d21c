// Fuzz target: the LAN datagrams a node reads from strangers on its
// network: the LAN discovery beacon ("<node id>:<port>", UDP 40150) and the
// LAN seed's "7V7|<node id>|<seed url>" (UDP 40228), both as their
// receive loops hand them on (at most the bytes those loops read). A
// beacon that gives a peer must give the same peer again when written out
// by the node's own beacon writer and read back. One LAN seed hears every
// input of the run, so what it keeps reaches its bounds: its count of
// nearby nodes and of datagrams received must match a record of its own
// kept beside it (the distinct "7V7|" datagrams, the oldest leaving first
// past kLanSeedHeardEntries entries or kLanSeedHeardBytes bytes).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "node/routes/lan_discovery.h"
#include "node/services/lan_seed.h"

namespace {

// What the seed may keep of the datagrams it heard.
struct Heard {
  void hear(std::string_view text) {
    if (text.size() < 4 || !text.starts_with(node::kLanSeedTag)) return;
    ++received;
    if (!distinct.insert(std::string(text)).second) return;
    order.emplace_back(text);
    bytes += text.size();
    while (order.size() > node::kLanSeedHeardEntries || bytes > node::kLanSeedHeardBytes) {
      bytes -= order.front().size();
      distinct.erase(order.front());
      order.pop_front();
    }
  }
  std::set<std::string> distinct;
  std::deque<std::string> order;
  std::size_t bytes = 0;
  std::uint64_t received = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static node::LanSeed* seed = [] {
    auto* made = new node::LanSeed();  // lives until the process ends
    made->set_event_sink([](std::string_view, std::string_view) {});
    return made;
  }();
  static Heard* heard = new Heard();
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
  const std::string_view datagram = text.substr(0, node::kLanSeedDatagramLimit);
  seed->handle_datagram(datagram, "192.168.1.20:40228");
  heard->hear(datagram);
  const node::LanSeedStatus status = seed->status();
  if (status.nearby > node::kLanSeedHeardEntries || status.nearby != heard->distinct.size() ||
      status.received != heard->received) {
    std::fprintf(stderr, "LAN seed: %llu nearby of %llu received, expected %zu of %llu\n",
                 static_cast<unsigned long long>(status.nearby),
                 static_cast<unsigned long long>(status.received), heard->distinct.size(),
                 static_cast<unsigned long long>(heard->received));
    std::abort();
  }
  return 0;
}
