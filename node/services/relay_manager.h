#pragma once
// Relay tunnels and sessions: a node offers itself as an internet exit to
// chosen peers and uses a peer that agreed as its own exit. A tunnel is the
// agreement (RELAY_REQUEST, approve, reject, cancel, close, revoke); over an
// active tunnel each session is one TCP connection or UDP flow from the
// exit to a destination, its bytes carried as RELAY packets. The client
// side of sessions is the local SOCKS5 listener on 127.0.0.1. Peers the
// owner allowed are listed in relay_permissions.dat (one node id a line).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "node/core/packet.h"
#include "node/core/relay_tunnel.h"
#include "node/core/source_shares.h"
#include "platform/sync/mutex.h"

namespace platform::net {
class TcpStream;
class TcpListener;
class UdpSocket;
}  // namespace platform::net

namespace node {

class Node;
struct RelayHooks;

inline constexpr char kRelayPermissionsFileName[] = "relay_permissions.dat";
inline constexpr std::uint32_t kRelaySessionLimit = 64;
inline constexpr std::size_t kRelayTcpChunk = 4096;
inline constexpr std::size_t kRelayUdpChunk = 65507;

// "<own node id>_<Unix seconds>_<counter>", the counter process-wide.
std::string new_relay_id(std::string_view own_id);
// 25, 465 and 587 (mail submission) are never relayed.
bool is_refused_relay_port(std::int32_t port);
// Loopback, "this network", link-local, private, multicast and broadcast
// IPv4 addresses: an exit never connects there.
bool is_refused_exit_address(std::string_view ipv4);
// RELAY_OPEN, _OPEN_OK, _OPEN_FAIL, _DATA, _UDP_DATA, and RELAY_CLOSE with a
// session id: sent once, never stored.
bool is_relay_session_packet(const Packet& packet);

// One relayed connection, shared by the table and its pump threads.
struct RelaySession {
  std::string session_id;
  std::string relay_id;
  std::string client_node_id;
  std::string exit_node_id;
  std::string destination_host;
  std::int32_t destination_port = 0;
  bool is_client = false;
  bool is_exit = false;
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  bool udp = false;
  bool udp_pump_started = false;
  bool closed = false;
  bool open_ok = false;  // client: the exit connected
  // Client: the local SOCKS connection; exit: the destination connection
  // or UDP socket. Shut down at close; released with the last reference.
  std::unique_ptr<platform::net::TcpStream> stream;
  std::unique_ptr<platform::net::UdpSocket> datagrams;
};

// Members guarded by `mutex_`; any thread. No lock is held while a packet
// is handed to the send callback, a name is resolved or a socket is read,
// written or connected. The destructor stops everything and waits for the
// threads it started.
class RelayManager {
 public:
  // Which resolved exit addresses may be reached (tests widen it); the
  // default refuses is_refused_exit_address and the node's own addresses.
  using AddressPolicy = std::function<bool(const std::string& ipv4)>;

  RelayManager();
  ~RelayManager();
  RelayManager(const RelayManager&) = delete;
  RelayManager& operator=(const RelayManager&) = delete;

  // Set-up by the node wiring: own id, node directory (for the permission
  // file) and the send callback.
  void set_relay_node_id(std::string id);
  void set_node_dir(std::filesystem::path dir);
  void set_relay_sender(std::function<void(const Packet& packet)> send);
  void set_address_policy(AddressPolicy policy);
  // Whether the sender of a RELAY_REQUEST is a peer in use at the address
  // the request came from; called without the manager's lock. Unset: no
  // requester is.
  void set_in_use_check(std::function<bool(const Packet& request)> check);
  std::string own_id() const;

  void enable_relays();
  void disable_relays();
  bool is_enabled() const;

  bool request_relay_exit(std::string_view peer);
  bool send_relay_approve(std::string_view peer);
  bool send_relay_reject(std::string_view peer, std::string_view reason);
  bool send_relay_cancel(std::string_view peer);
  bool close_relay_tunnel(std::string_view peer, std::int32_t direction);
  bool allow_relay_peer(std::string_view peer);
  bool revoke_relay_peer(std::string_view peer);

  std::vector<std::string> relay_permitted_peers() const;
  std::vector<RelayTunnel> relay_tunnels_snapshot() const;
  RelayTraffic relay_traffic_of_peer(std::string_view peer) const;
  std::vector<RelayTunnel> describe_relay_permissions() const;
  std::size_t session_count() const;

  // Every RELAY packet addressed to this node (the link reader's thread).
  void on_relay_packet(const Packet& packet);

  // The client side of a session over the active tunnel to `exit_peer`
  // (RELAY_OPEN sent); nullopt when refused.
  std::optional<std::string> open_relay_session(std::string_view exit_peer,
                                                std::string_view host, std::int32_t port);
  void relay_send_data(std::string_view session_id, std::string_view bytes);
  void close_relay_session(std::string_view session_id, bool notify);
  void close_all_relay_sessions(bool notify);

  // The SOCKS5 listener on 127.0.0.1:port for sessions through `exit_peer`.
  bool start_socks_listener(std::string_view exit_peer, int port);
  void stop_socks_listener();
  std::string socks_exit_peer() const;
  int socks_listen_port() const;
  bool is_socks_listening() const;
  // Waits until no session or SOCKS client thread of this manager runs;
  // false when some still runs after `timeout`. For tests.
  bool wait_for_threads(std::chrono::milliseconds timeout) const;
  // The facade's start: relays on when off, then the listener, asking the
  // peer for an exit when no tunnel to it is active.
  bool start_socks_exit(std::string_view exit_peer, int port);

  // The permission file: read (replacing the set; a missing file is
  // empty) and written whole by a durable replace.
  void load_relay_permissions();
  bool save_relay_permissions();

 private:
  using SessionPtr = std::shared_ptr<RelaySession>;

  void send_relay_packet(Packet packet);
  void send_relay_control(std::string_view peer, std::string_view type,
                          const std::string& relay_id, std::string payload);
  void send_session_packet(const RelaySession& session, std::string_view type,
                           std::string payload, std::string reason);
  // The first tunnel with that peer, direction and state `from` moves to
  // `to` (note replaced when given); its relay id, nullopt when relays are
  // off or there is no such tunnel.
  std::optional<std::string> move_tunnel(std::string_view peer, std::int32_t direction,
                                         TunnelState from, TunnelState to,
                                         const std::string* note);
  RelayTunnel* find_tunnel_locked(std::string_view peer, std::int32_t direction,
                                  TunnelState state) REQUIRES(mutex_);
  // Room for one more tunnel that a peer's request makes: the tunnels that
  // requests of ids not in use made give way first (the address holding
  // the most, its oldest), then the oldest one that is over. False when
  // the table is full of live tunnels (active, or our own request waiting)
  // and of the waiting requests of peers in use.
  bool make_room_for_tunnel_locked() REQUIRES(mutex_);
  void erase_tunnel_locked(const std::string& relay_id) REQUIRES(mutex_);
  bool is_exit_request_allowed_locked(const Packet& packet, const std::string& key) const
      REQUIRES(mutex_);
  std::function<void()> on_control_locked(const Packet& packet, const std::string& key,
                                          bool from_peer_in_use) REQUIRES(mutex_);
  std::function<void()> on_session_locked(const Packet& packet, const std::string& key)
      REQUIRES(mutex_);
  SessionPtr prepare_client_session(std::string_view exit_peer, std::string_view host,
                                    std::int32_t port);
  void send_open(const RelaySession& session);
  void refuse_open(const Packet& packet, std::string reason);
  void open_exit_tcp(Packet packet, std::string key);
  void exit_udp_datagram(const Packet& packet, const std::string& key);
  bool is_address_allowed(const std::string& address) const;
  SessionPtr find_session(std::string_view id) const;
  void start_thread(std::function<void()> body);
  void pump_exit_tcp(SessionPtr session);
  void pump_exit_udp(SessionPtr session);
  void pump_client(SessionPtr session);
  void socks_accept_loop();
  void serve_socks_client(std::shared_ptr<platform::net::TcpStream> client,
                          std::string exit_peer);

  mutable platform::Mutex mutex_;
  std::string own_id_ GUARDED_BY(mutex_);
  std::filesystem::path node_dir_ GUARDED_BY(mutex_);
  std::function<void(const Packet&)> sender_ GUARDED_BY(mutex_);
  AddressPolicy policy_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, RelayTunnel> tunnels_ GUARDED_BY(mutex_);
  std::vector<std::string> tunnel_order_ GUARDED_BY(mutex_);  // relay ids, first seen first
  std::function<bool(const Packet&)> in_use_check_ GUARDED_BY(mutex_);
  // The tunnels that requests of ids not in use made, answered or not, by
  // the address each request came from (a tunnel that became live is
  // passed over when its turn comes).
  SourceShares counted_tunnels_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, SessionPtr> sessions_ GUARDED_BY(mutex_);
  std::unordered_set<std::string> permissions_ GUARDED_BY(mutex_);
  std::shared_ptr<platform::net::TcpListener> listener_ GUARDED_BY(mutex_);
  std::thread accept_thread_;  // started and joined under control_mutex_
  std::mutex control_mutex_;   // serialises start and stop of the listener
  std::string socks_exit_peer_ GUARDED_BY(mutex_);
  // Connections in their SOCKS exchange, shut down by the stop.
  std::unordered_set<platform::net::TcpStream*> handshaking_ GUARDED_BY(mutex_);
  int socks_port_ GUARDED_BY(mutex_) = 0;
  bool relays_enabled_ GUARDED_BY(mutex_) = false;
  bool exit_enabled_ GUARDED_BY(mutex_) = false;
  std::uint32_t session_limit_ GUARDED_BY(mutex_) = kRelaySessionLimit;

  // Threads started by this object and still running.
  mutable std::mutex threads_mutex_;
  mutable std::condition_variable threads_done_;
  std::size_t running_threads_ = 0;
};

// Fills `hooks` so that the node facade drives `manager`; `bind` sets the
// manager up for the node it is called with.
void fill_relay_hooks(RelayHooks& hooks, RelayManager& manager,
                      std::function<void(Node& node)> bind);

}  // namespace node
