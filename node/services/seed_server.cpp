// The seed HTTP server and the seed files of the running node.

#include "node/services/seed_server.h"

#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "node/core/node.h"
#include "node/core/source_shares.h"
#include "platform/files/files.h"

namespace node {
namespace fs = std::filesystem;
namespace net = platform::net;

namespace {

constexpr char kPlainText[] = "text/plain; charset=utf-8";

std::string read_file_or_empty(const fs::path& path) {
  return platform::files::read_file(path.string()).value_or("");
}

std::string not_found() { return http_response(404, "Not Found", kPlainText, "Not Found\n"); }

}  // namespace

std::string seed_local_address() {
  for (const net::InterfaceAddress& i : net::ipv4_interfaces()) {
    if (!i.address.starts_with("127.")) return i.address;
  }
  return net::kLoopbackAddress;
}

SeedHttpServer::SeedHttpServer(fs::path node_dir) : dir_(std::move(node_dir)) {
  self_.http_port = kSeedHttpPort;
}

SeedHttpServer::~SeedHttpServer() { stop(); }

void SeedHttpServer::set_seed_self(std::string node_id, std::string ip, int tcp_port,
                                   int http_port) {
  platform::MutexLock lock(self_mutex_);
  self_.node_id = std::move(node_id);
  self_.ip = std::move(ip);
  self_.port = tcp_port;
  self_.http_port = http_port > 0 ? http_port : kSeedHttpPort;
  self_.seed_url = effective_seed_url(self_);
  self_.bootstrap_json_url = effective_bootstrap_json_url(self_);
  self_valid_ = is_usable_seed_entry(self_);
}

void SeedHttpServer::advertise_own_seed() {
  platform::MutexLock lock(self_mutex_);
  advertised_seed_url_ = self_valid_ ? effective_seed_url(self_) : std::string();
}

bool SeedHttpServer::advertise_other_seed(const std::vector<SeedBootstrapEntry>& entries) {
  std::string self_id;
  {
    platform::MutexLock lock(self_mutex_);
    if (self_valid_) self_id = self_.node_id;
  }
  advertised_seed_url_.clear();
  for (const SeedBootstrapEntry& e : entries) {
    if (!is_usable_seed_entry(e) || (!self_id.empty() && e.node_id == self_id)) continue;
    advertised_seed_url_ = effective_seed_url(e);
    return true;
  }
  return false;
}

std::string SeedHttpServer::seed_http_base_url() const { return advertised_seed_url_; }

void SeedHttpServer::set_seed_bootstrap_test(std::function<bool()> test) {
  platform::MutexLock lock(self_mutex_);
  bootstrap_test_ = std::move(test);
}

bool SeedHttpServer::start(const std::string& ip, int port) {
  if (running_.load()) return true;
  if (!net::is_ipv4_literal(ip) || port < 0 || port > 65535) return false;
  std::optional<net::TcpListener> listener =
      net::TcpListener::bind(ip, static_cast<std::uint16_t>(port), 16);
  if (!listener) return false;
  port_ = listener->port();
  listener_ = std::move(listener);
  running_.store(true);
  advertised_seed_url_ = "http://" + ip + ":" + std::to_string(port_) + "/";
  accept_thread_ = std::thread([this] { serve(); });
  return true;
}

void SeedHttpServer::stop() {
  if (!running_.exchange(false)) return;
  if (listener_) listener_->close();  // wakes the accept
  if (accept_thread_.joinable()) accept_thread_.join();
  listener_.reset();
}

void SeedHttpServer::serve() {
  struct Waiting {
    net::TcpStream stream;
    net::Clock::time_point deadline;
  };
  // By accept order; `shares` charges each to its address.
  std::map<std::uint64_t, Waiting> waiting;
  SourceShares shares;
  std::uint64_t accepted = 0;
  const auto forget = [&](std::uint64_t id) {
    (void)shares.remove(std::to_string(id));
    waiting.erase(id);
  };
  while (running_.load()) {
    const net::Clock::time_point now = net::Clock::now();
    std::vector<std::uint64_t> ids;
    std::vector<const net::TcpStream*> streams;
    net::Millis timeout = net::kNoTimeout;
    for (auto it = waiting.begin(); it != waiting.end();) {
      const std::uint64_t id = it->first;
      if (it->second.deadline <= now) {
        ++it;
        forget(id);
        continue;
      }
      ids.push_back(id);
      streams.push_back(&it->second.stream);
      const auto left = std::chrono::ceil<net::Millis>(it->second.deadline - now);
      if (timeout == net::kNoTimeout || left < timeout) timeout = left;
      ++it;
    }
    const net::TcpListener::Readiness ready = listener_->wait_any(streams, timeout);
    if (!running_.load() || listener_->is_closed()) return;
    for (const std::size_t index : ready.readable) {
      if (!running_.load()) return;
      serve_request(waiting.at(ids[index]).stream);
      forget(ids[index]);
    }
    if (!ready.has_connection) continue;
    // Those that wait now, a bounded number a round so that requests
    // that arrived meanwhile are not held behind a burst of connects.
    for (std::size_t n = 0; n < kSeedWaitingConnections && running_.load(); ++n) {
      std::optional<net::TcpStream> client = listener_->accept(net::Millis(0));
      if (!client) break;
      if (waiting.size() >= kSeedWaitingConnections) {
        if (const std::optional<std::string> oldest = shares.next_to_give_way()) {
          forget(std::stoull(*oldest));
        }
      }
      const std::uint64_t id = accepted++;
      shares.add(client->peer_host(), std::to_string(id));
      waiting.emplace(id, Waiting{std::move(*client), net::Clock::now() + kSeedRequestTimeout});
    }
  }
}

void SeedHttpServer::serve_request(net::TcpStream& client) {
  std::vector<char> buffer(kSeedRequestLimit);
  // The connection has bytes (or has hung up): the receive does not wait.
  const net::IoResult got = client.recv_some(buffer, kSeedRequestTimeout);
  if (!got.ok() || got.size == 0) return;
  std::string request(buffer.data(), got.size);
  request = request.substr(0, request.find('\0'));
  // Each piece within the time-out, so a large program file may take longer in all.
  const std::string reply = answer(request);
  constexpr std::size_t kPiece = 65536;
  for (std::size_t at = 0; at < reply.size() && running_.load(); at += kPiece) {
    const std::string_view piece = std::string_view(reply).substr(at, kPiece);
    if (!client.send_all(piece, net::Clock::now() + kSeedRequestTimeout).ok()) break;
  }
  client.shutdown();
}

std::string SeedHttpServer::build_bootstrap_dat_text() {
  std::vector<SeedBootstrapEntry> entries = load_seed_bootstrap_entries(dir_ / "bootstrap.dat");
  std::function<bool()> test;
  SeedBootstrapEntry self;
  bool valid = false;
  {
    platform::MutexLock lock(self_mutex_);
    test = bootstrap_test_;
    self = self_;
    valid = self_valid_;
  }
  if (valid && (!test || test())) upsert_seed_entry(entries, self);
  return bootstrap_dat_text(entries);
}

std::string SeedHttpServer::answer(std::string_view request) {
  std::istringstream words{std::string(request)};
  std::string method, target;
  words >> method >> target;
  const std::string path = target.substr(0, target.find_first_of("?#"));
  if (method != "GET") {
    return http_response(405, "Method Not Allowed", kPlainText, "Method Not Allowed\n");
  }
  if (path == "/bootstrap.dat") {
    const std::string text = build_bootstrap_dat_text();
    return text.empty() ? not_found() : http_file_response("bootstrap.dat", text);
  }
  const std::string artifact = museum_artifact_name(target);
  if (!artifact.empty()) {
    std::function<bool()> test;
    {
      platform::MutexLock lock(self_mutex_);
      test = bootstrap_test_;
    }
    if (test && !test()) {
      return http_response(403, "Forbidden", kPlainText,
                           "Artifact distribution is available through bootstrap nodes only.\n");
    }
    const std::string bytes = read_file_or_empty(dir_ / "museum" / artifact);
    if (bytes.empty()) return not_found();
    return http_file_response(artifact_download_name(dir_ / "artifacts.dat", artifact), bytes);
  }
  if (target == "/" || target == "/seed.html") {
    const std::string page = read_file_or_empty(dir_ / kSeedHtmlFileName);
    return page.empty() ? not_found() : http_response(200, "OK", "text/html; charset=utf-8", page);
  }
  if (target == "/bootstrap.json") {
    const std::string json = read_file_or_empty(dir_ / kBootstrapJsonFileName);
    return json.empty() ? not_found()
                        : http_response(200, "OK", "application/json; charset=utf-8", json);
  }
  return not_found();
}

NodeSeeds::NodeSeeds(std::function<std::vector<Peer>()> recent_peers, int http_port)
    : recent_peers_(std::move(recent_peers)), http_port_(http_port) {}

NodeSeeds::~NodeSeeds() {
  lan_seed_.stop();
  stop_seed_http_server();
}

SeedHooks NodeSeeds::hooks() {
  SeedHooks h;
  h.refresh_seed_files = [this](Node* node, bool start_server) {
    return refresh_seed_files(node, start_server);
  };
  h.stop_seed_http_server = [this] { stop_seed_http_server(); };
  h.stop_lan_seed = [this] { lan_seed_.stop(); };
  h.seed_base_url = [this] { return seed_base_url(); };
  h.start_lan_seed = [this](Node&, const std::string&) { return start_lan_seed(); };
  return h;
}

bool NodeSeeds::refresh_seed_files(Node* node, bool start_server) {
  if (node == nullptr) return false;
  platform::MutexLock lock(mutex_);
  return refresh_locked(node, start_server);
}

bool NodeSeeds::start_lan_seed() {
  std::string url;
  std::filesystem::path dir;
  {
    platform::MutexLock lock(mutex_);
    if (node_ == nullptr || !server_) return false;
    if (server_->seed_http_base_url().empty()) (void)refresh_locked(node_, true);
    url = server_->seed_http_base_url();
    dir = node_->node_dir();
    lan_seed_.stop();  // before its sink changes
    lan_seed_.set_event_sink(node_->event_sink());
  }
  return lan_seed_.start(url, dir);
}

bool NodeSeeds::refresh_locked(Node* node, bool start_server) {
  if (node_ != node || !server_) {
    server_.reset();
    server_ = std::make_unique<SeedHttpServer>(node->node_dir());
    server_->set_seed_bootstrap_test([node] { return node->is_bootstrap_mode(); });
    node_ = node;
  }
  SeedHttpServer& server = *server_;
  const fs::path dir = node->node_dir();
  const EventSink sink = node->event_sink();
  const std::string ip = seed_local_address();
  server.set_seed_self(node->node_id(), ip, node->tcp_port(), kSeedHttpPort);
  std::vector<SeedBootstrapEntry> entries = load_seed_bootstrap_entries(dir / "bootstrap.dat");
  if (recent_peers_) {
    for (const Peer& p : recent_peers_()) {
      upsert_seed_entry(entries, SeedBootstrapEntry{p.node_id, p.host, p.port, kSeedHttpPort, "", ""});
    }
  }
  std::vector<SeedArtifactEntry> artifacts;
  const bool bootstrap = node->is_bootstrap_mode();
  if (bootstrap) {
    upsert_seed_entry(entries,
                      SeedBootstrapEntry{node->node_id(), ip, node->tcp_port(), kSeedHttpPort, "", ""});
    server.advertise_own_seed();
    artifacts = load_seed_artifacts(dir / "artifacts.dat");
  } else {
    (void)server.advertise_other_seed(entries);
  }
  const bool html_ok = write_seed_file_if_changed(dir / kSeedHtmlFileName,
                                                  build_seed_html_text(entries, artifacts), sink);
  const bool json_ok = write_seed_file_if_changed(dir / kBootstrapJsonFileName,
                                                  build_bootstrap_json(entries, artifacts), sink);
  if (!html_ok || !json_ok) return false;
  if (start_server && bootstrap) return server.start(ip, http_port_);
  return true;
}

void NodeSeeds::stop_seed_http_server() {
  std::unique_ptr<SeedHttpServer> server;
  {
    platform::MutexLock lock(mutex_);
    server = std::move(server_);
    node_ = nullptr;
  }
  server.reset();
}

std::string NodeSeeds::seed_base_url() {
  platform::MutexLock lock(mutex_);
  return server_ ? server_->seed_http_base_url() : std::string();
}

}  // namespace node
