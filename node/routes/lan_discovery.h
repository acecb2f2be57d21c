#pragma once
// LAN discovery: every running node broadcasts "<node id>:<tcp port>" on UDP
// port 40150 every 5 s and listens there for the beacons of others; each
// beacon heard is handed on as a discovered peer (the sender's address as
// host). On Linux the beacon goes to the directed broadcast address of each
// interface that is up and not loopback, so it never leaves the networks the
// host is on; the listener is bound to 0.0.0.0. A node that cannot have
// the port (another node holds it) runs without the listener.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "node/core/peer.h"
#include "platform/net/net.h"
#include "platform/sync/mutex.h"

namespace node {

inline constexpr std::uint16_t kLanBeaconPort = 40150;
inline constexpr std::string_view kLanStopDatagram = "shutdown:0";
inline constexpr std::size_t kMaxBeaconBytes = 256;
inline constexpr std::chrono::seconds kLanBeaconInterval{5};

// "<node id>:<port>", nothing after it.
std::string make_lan_beacon(std::string_view node_id, int tcp_port);
// The peer a datagram names: the text before the first ":" as id, the
// digits at the start of the rest as port (blanks and a sign allowed).
// nullopt for the stop datagram, no ":", an empty id or port 0.
std::optional<Peer> parse_lan_beacon(std::string_view datagram, std::string_view sender_host);
// The directed broadcast addresses of the interfaces that are up and not
// loopback, each once.
std::vector<std::string> lan_broadcast_addresses();
// The IPv4 address the seed files announce: the first address of the
// host's name that is not 127.x, else its last 127.x one, else 127.0.0.1.
std::string local_addresses();

struct LanDiscoveryOptions {
  std::uint16_t port = kLanBeaconPort;
  // Where beacons go each round; empty: lan_broadcast_addresses().
  std::function<std::vector<std::string>()> beacon_targets;
  // Progress line ("[DISCOVERY] Listening on 40150"); empty: none.
  std::function<void(std::string_view line)> print_line;
};

// Any thread. start() and stop() are called by the node's start and stop;
// the threads touch only their sockets and the flags.
class LanDiscovery {
 public:
  explicit LanDiscovery(LanDiscoveryOptions options = {});
  ~LanDiscovery();
  LanDiscovery(const LanDiscovery&) = delete;
  LanDiscovery& operator=(const LanDiscovery&) = delete;

  // Starts the listener (every beacon heard, the node's own included, goes
  // to `discovered` on the listener thread), then the beacon. Nothing when
  // running.
  void start(std::string node_id, int tcp_port, std::function<void(const Peer& peer)> discovered);
  // Clears both flags, wakes the listener with the stop datagram, closes
  // both sockets and joins both threads.
  void stop();
  bool is_listening() const { return listening_; }
  bool is_beaconing() const { return beaconing_; }

 private:
  void run_listener(std::function<void(const Peer& peer)> discovered);
  void run_beacon(std::string text);

  const LanDiscoveryOptions options_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> beaconing_{false};
  platform::Mutex mutex_;
  std::condition_variable wake_;
  std::unique_ptr<platform::net::UdpSocket> listener_socket_;
  std::unique_ptr<platform::net::UdpSocket> beacon_socket_;
  std::thread listener_thread_;
  std::thread beacon_thread_;
};

}  // namespace node
