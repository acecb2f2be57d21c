#pragma once
// The seed HTTP server of a bootstrap node (TCP 40227): "/" and
// "/seed.html", "/bootstrap.json", a freshly built "/bootstrap.dat" and the
// museum's program files ("/museum/<hash>", bootstrap nodes only). One
// accept thread serves one connection at a time; each request is one
// receive of at most 4095 bytes. Connections wait for their request side
// by side (at most 64, each for 5 s), and the first whose request arrives
// is served, so a connection that sends nothing keeps nobody waiting. A
// full set of waiting connections makes room from the address holding the
// most, its oldest first. `NodeSeeds` keeps the server of the running node
// and writes the seed files.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "node/core/node_handle.h"
#include "node/core/peer.h"
#include "node/services/lan_seed.h"
#include "node/services/seed_files.h"
#include "platform/net/net.h"
#include "platform/sync/mutex.h"

namespace node {

class Node;

inline constexpr std::size_t kSeedRequestLimit = 4095;
inline constexpr std::chrono::milliseconds kSeedRequestTimeout{5000};
inline constexpr std::size_t kSeedWaitingConnections = 64;

// start/stop and the self entry from one thread at a time (the handle's);
// the accept thread reads the self entry and the bootstrap test under
// `self_mutex_`.
class SeedHttpServer {
 public:
  explicit SeedHttpServer(std::filesystem::path node_dir);
  ~SeedHttpServer();
  SeedHttpServer(const SeedHttpServer&) = delete;
  SeedHttpServer& operator=(const SeedHttpServer&) = delete;

  void set_seed_self(std::string node_id, std::string ip, int tcp_port, int http_port);
  void advertise_own_seed();
  bool advertise_other_seed(const std::vector<SeedBootstrapEntry>& entries);
  std::string seed_http_base_url() const;
  void set_seed_bootstrap_test(std::function<bool()> test);

  // Binds `ip` (an IPv4 literal) at `port` (0: a free one) and starts the
  // accept thread; true also when it serves already.
  bool start(const std::string& ip, int port);
  void stop();
  bool is_running() const { return running_.load(); }
  int port() const { return port_; }

  // The answer to one request text (what the accept thread sends).
  std::string answer(std::string_view request);
  std::string build_bootstrap_dat_text();

 private:
  void serve();
  // One request of a connection that has bytes to read, and its answer.
  void serve_request(platform::net::TcpStream& client);

  const std::filesystem::path dir_;
  std::atomic<bool> running_{false};
  std::optional<platform::net::TcpListener> listener_;
  std::thread accept_thread_;
  int port_ = 0;
  std::string advertised_seed_url_;
  mutable platform::Mutex self_mutex_;
  SeedBootstrapEntry self_ GUARDED_BY(self_mutex_);
  bool self_valid_ GUARDED_BY(self_mutex_) = false;
  std::function<bool()> bootstrap_test_ GUARDED_BY(self_mutex_);
};

// The seed server and LAN seed the node handle drives. `recent_peers`
// gives the bootstrap peers seen within 600 s.
class NodeSeeds {
 public:
  explicit NodeSeeds(std::function<std::vector<Peer>()> recent_peers, int http_port = kSeedHttpPort);
  ~NodeSeeds();
  NodeSeeds(const NodeSeeds&) = delete;
  NodeSeeds& operator=(const NodeSeeds&) = delete;

  SeedHooks hooks();
  // Rebuilds seed.html and bootstrap.json of the node, sets the advertised
  // seed URL and, in bootstrap mode when asked, starts the server.
  bool refresh_seed_files(Node* node, bool start_server);
  void stop_seed_http_server();
  std::string seed_base_url();
  // Starts the LAN seed with the advertised seed URL of the node of the
  // last refresh (refreshing with the server first when none is
  // advertised); false as LanSeed::start, or without a node.
  bool start_lan_seed();
  LanSeed& lan_seed() { return lan_seed_; }

 private:
  bool refresh_locked(Node* node, bool start_server) REQUIRES(mutex_);

  const std::function<std::vector<Peer>()> recent_peers_;
  const int http_port_;
  platform::Mutex mutex_;
  Node* node_ GUARDED_BY(mutex_) = nullptr;
  std::unique_ptr<SeedHttpServer> server_ GUARDED_BY(mutex_);
  LanSeed lan_seed_;
};

// The host's first IPv4 address outside 127.0.0.0/8, else "127.0.0.1".
std::string seed_local_address();

}  // namespace node
