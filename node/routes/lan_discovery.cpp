// LAN beacons and their listener.

#include "node/routes/lan_discovery.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "node/core/text_util.h"

namespace node {

std::string make_lan_beacon(std::string_view node_id, int tcp_port) {
  return std::string(node_id) + ":" + std::to_string(tcp_port);
}

std::optional<Peer> parse_lan_beacon(std::string_view datagram, std::string_view sender_host) {
  if (datagram.empty() || datagram == kLanStopDatagram) return std::nullopt;
  const std::size_t colon = datagram.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::int32_t port = parse_header_int(datagram.substr(colon + 1));
  if (port == 0) return std::nullopt;
  return Peer{std::string(datagram.substr(0, colon)), std::string(sender_host), port};
}

std::vector<std::string> lan_broadcast_addresses() {
  std::vector<std::string> targets;
  for (const platform::net::InterfaceAddress& a : platform::net::ipv4_interfaces()) {
    if (a.is_loopback || a.broadcast.empty()) continue;
    if (std::find(targets.begin(), targets.end(), a.broadcast) == targets.end()) {
      targets.push_back(a.broadcast);
    }
  }
  return targets;
}

std::string local_addresses() {
  const std::optional<std::string> name = platform::net::host_name();
  if (!name) return platform::net::kLoopbackAddress;
  std::string fallback = platform::net::kLoopbackAddress;
  for (const std::string& address : platform::net::resolve_ipv4(*name)) {
    if (address.rfind("127.", 0) != 0) return address;
    fallback = address;
  }
  return fallback;
}

LanDiscovery::LanDiscovery(LanDiscoveryOptions options) : options_(std::move(options)) {}

LanDiscovery::~LanDiscovery() { stop(); }

void LanDiscovery::start(std::string node_id, int tcp_port,
                         std::function<void(const Peer& peer)> discovered) {
  if (listening_ || beaconing_ || listener_thread_.joinable() || beacon_thread_.joinable()) return;
  std::optional<platform::net::UdpSocket> listener =
      platform::net::UdpSocket::bind(platform::net::kAnyAddress, options_.port);
  if (listener) {
    listener_socket_ = std::make_unique<platform::net::UdpSocket>(std::move(*listener));
    listening_ = true;
    if (options_.print_line) {
      options_.print_line("[DISCOVERY] Listening on " + std::to_string(options_.port));
    }
    listener_thread_ =
        std::thread([this, discovered = std::move(discovered)] { run_listener(discovered); });
  }
  platform::net::UdpOptions beacon_options;
  beacon_options.broadcast = true;
  std::optional<platform::net::UdpSocket> beacon = platform::net::UdpSocket::open(beacon_options);
  if (beacon) {
    beacon_socket_ = std::make_unique<platform::net::UdpSocket>(std::move(*beacon));
    beaconing_ = true;
    beacon_thread_ =
        std::thread([this, text = make_lan_beacon(node_id, tcp_port)] { run_beacon(text); });
  }
}

void LanDiscovery::stop() {
  const bool was_listening = listening_.exchange(false);
  beaconing_ = false;
  {
    platform::MutexLock lock(mutex_);
    wake_.notify_all();
  }
  if (was_listening) (void)platform::net::send_loopback_datagram(options_.port, kLanStopDatagram);
  if (listener_socket_) listener_socket_->close();
  if (beacon_socket_) beacon_socket_->close();
  if (listener_thread_.joinable()) listener_thread_.join();
  if (beacon_thread_.joinable()) beacon_thread_.join();
  listener_socket_.reset();
  beacon_socket_.reset();
}

void LanDiscovery::run_listener(std::function<void(const Peer& peer)> discovered) {
  while (listening_) {
    platform::net::Datagram datagram =
        listener_socket_->recv_from(std::chrono::milliseconds(1000), kMaxBeaconBytes);
    if (!listening_ || datagram.status == platform::net::IoStatus::closed) break;
    if (!datagram.ok() || datagram.data.empty()) continue;
    std::optional<Peer> peer = parse_lan_beacon(datagram.data, datagram.host);
    if (!peer || !discovered) continue;
    try {
      discovered(*peer);
    } catch (const std::exception&) {
      // The callback reports its own failures; the listener goes on.
    }
  }
  listening_ = false;
}

void LanDiscovery::run_beacon(std::string text) {
  while (beaconing_) {
    const std::vector<std::string> targets =
        options_.beacon_targets ? options_.beacon_targets() : lan_broadcast_addresses();
    for (const std::string& target : targets) {
      // A failed send is retried with the next beacon.
      (void)beacon_socket_->send_to(target, options_.port, text);
    }
    platform::MutexLock lock(mutex_);
    wake_.wait_for(lock.native(), kLanBeaconInterval, [this] { return !beaconing_; });
  }
  beaconing_ = false;
}

}  // namespace node
