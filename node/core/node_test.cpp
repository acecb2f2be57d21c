#include "node/core/node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "node/core/bounded_peer_list.h"
#include "node/core/credential_lock.h"
#include "node/core/node_directory_lock.h"
#include "node/core/node_handle.h"
#include "node/core/peer_directory.h"
#include "platform/files/files.h"

namespace node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_text(const fs::path& path) {
  return platform::files::read_file(path.string()).value_or("");
}

// What the node printed and what it stored on its (fake) program bus.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::map<std::string, std::string> runtime;
  bool bus_open = false;

  bool has_line(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool wait_for_line(const std::string& line, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (has_line(line)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return has_line(line);
  }
};

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kiv_node_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  NodeOptions options(bool bootstrap = false) {
    NodeOptions o;
    o.node_dir = dir_;
    o.bootstrap = bootstrap;
    o.bind_address = "127.0.0.1";
    auto rec = recorder_;
    o.hooks.print_line = [rec](std::string_view line) {
      std::lock_guard<std::mutex> lock(rec->mutex);
      rec->lines.emplace_back(line);
    };
    ProgramBusHooks& bus = o.hooks.services.bus;
    bus.open_program_bus = [rec](const std::string&, std::string*) {
      std::lock_guard<std::mutex> lock(rec->mutex);
      return rec->bus_open = true;
    };
    bus.is_program_bus_open = [rec] {
      std::lock_guard<std::mutex> lock(rec->mutex);
      return rec->bus_open;
    };
    bus.close_program_bus = [rec] {
      std::lock_guard<std::mutex> lock(rec->mutex);
      rec->bus_open = false;
    };
    bus.set_program_runtime = [rec](std::string_view key, std::string_view value, std::int64_t,
                                    std::string*) {
      std::lock_guard<std::mutex> lock(rec->mutex);
      rec->runtime[std::string(key)] = std::string(value);
      return true;
    };
    return o;
  }

  std::unique_ptr<Node> started(NodeOptions o) {
    auto node = std::make_unique<Node>(std::move(o));
    std::string error;
    EXPECT_TRUE(node->configure_program_bus(dir_ / "program_bus.sqlite", &error)) << error;
    EXPECT_TRUE(node->start_node());
    return node;
  }

  std::string main_log(const Node& node) { return read_text(dir_ / (node.node_id() + ".log")); }

  fs::path dir_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST_F(NodeTest, StartsOnTheFirstFreePortAndStopsCleanly) {
  auto taken = platform::net::TcpListener::bind("127.0.0.1", 40127);
  ASSERT_TRUE(taken);
  auto node = started(options());
  EXPECT_TRUE(node->is_running());
  EXPECT_EQ(node->tcp_port(), 40128);
  EXPECT_TRUE(recorder_->has_line("[PORT] using 40128"));
  EXPECT_EQ(node->capabilities(),
            (std::vector<std::string>{"chat", "relay", "artifact-store", "node-transport/v1"}));
  EXPECT_EQ(recorder_->runtime["local-node-id"], node->node_id());
  EXPECT_EQ(recorder_->runtime["local_mail_bridge/v1"], "ready");
  EXPECT_EQ(node->vedevez_master_flag_path(), dir_ / "vedevez_master.flag");
  EXPECT_EQ(node->links().stream_spool_path(), dir_ / "Backup" / "network");

  std::string error;
  EXPECT_FALSE(node->configure_program_bus(dir_ / "program_bus.sqlite", &error));
  EXPECT_EQ(error, "program bus must be configured before Node start");

  const auto stop_started = Clock::now();
  node->stop_node();
  EXPECT_LT(Clock::now() - stop_started, 1000ms);
  node->stop_node();  // a second stop does nothing
  EXPECT_FALSE(recorder_->bus_open);
  EXPECT_TRUE(recorder_->has_line("[SHUTDOWN] clean exit"));
  const std::string log = main_log(*node);
  EXPECT_NE(log.find(" START " + node->node_id() + "\r\n"), std::string::npos);
  EXPECT_NE(log.find(" PORT 40128\r\n"), std::string::npos);
  EXPECT_NE(log.find(" SHUTDOWN clean exit\r\n"), std::string::npos);
}

TEST_F(NodeTest, NoFreePortIsReportedAndTheHookDecides) {
  std::vector<platform::net::TcpListener> taken;
  for (std::uint16_t port : {40127, 40128, 40129, 40130}) {
    auto listener = platform::net::TcpListener::bind("127.0.0.1", port);
    ASSERT_TRUE(listener);
    taken.push_back(std::move(*listener));
  }
  NodeOptions o = options();
  bool reported = false;
  o.hooks.on_no_free_ports = [&] { reported = true; };
  Node node(std::move(o));
  EXPECT_FALSE(node.start_node());
  EXPECT_TRUE(reported);
  EXPECT_TRUE(recorder_->has_line("No free ports!"));
  node.stop_node();
  EXPECT_NE(main_log(node).find(" ERROR no_free_ports\r\n"), std::string::npos);
}

TEST_F(NodeTest, WorkerThreadsEndPromptlyAndTheirErrorsAreLogged) {
  NodeOptions o = options();
  std::atomic<int> rounds{0};
  o.hooks.mail.run_mail_maintenance = [&](Node& node) {
    do {
      if (node.take_mail_refresh_request()) ++rounds;
    } while (node.wait_for_stop(10s));
  };
  o.hooks.routes.run_peer_refresh = [](Node&) { throw std::runtime_error("refresh broke"); };
  auto node = started(std::move(o));
  node->request_mail_refresh();
  const auto end = Clock::now() + 2s;
  while (rounds == 0 && Clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rounds, 1);
  const auto stop_started = Clock::now();
  node->stop_node();
  EXPECT_LT(Clock::now() - stop_started, 1000ms);
  const std::string debug_log = read_text(dir_ / (node->node_id() + ".debug.log"));
  EXPECT_NE(debug_log.find(" PEER_REFRESH_ERROR refresh broke\r\n"), std::string::npos);
}

TEST_F(NodeTest, TransactionsAreRestoredByTheNextNode) {
  std::string node_id;
  {
    auto node = started(options());
    node_id = node->node_id();
    PersistentTransaction t;
    t.packet.id = node_id + "_1_1";
    t.packet.category = "MAIL";
    t.packet.to = "cccccccccccccccccccccccccccccccc";
    ASSERT_TRUE(node->transactions().save_transaction(
        node->transactions().make_transaction_path(t.packet.id), t));
    node->stop_node();
  }
  auto node = started(options());
  EXPECT_EQ(node->node_id(), node_id);
  const auto end = Clock::now() + 3s;
  while (!node->is_history_restored() && Clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(node->is_history_restored());
  EXPECT_EQ(node->transactions().pending_ids(), std::vector<std::string>{node_id + "_1_1"});
  node->stop_node();
  EXPECT_NE(read_text(dir_ / (node_id + ".debug.log")).find("TRANSACTION_RESTORE_DONE restored=1"),
            std::string::npos);
}

TEST_F(NodeTest, BootstrapModeWritesTheFlagOnceAndEndsAfterItsTime) {
  auto node = started(options());
  ASSERT_FALSE(fs::exists(dir_ / "vedevez_master.flag"));
  node->enable_bootstrap_mode(300);
  const auto asked = Clock::now();
  node->enable_bootstrap_mode(1);
  EXPECT_TRUE(node->is_bootstrap_mode());
  EXPECT_EQ(read_text(dir_ / "vedevez_master.flag"), std::string(kVedevezMasterFlagText));
  EXPECT_EQ(fs::file_size(dir_ / "vedevez_master.flag"), 30u);
  const auto caps = node->capabilities();
  EXPECT_EQ(std::count(caps.begin(), caps.end(), "vedevez-backup/v1"), 1);
  EXPECT_TRUE(recorder_->has_line("[BOOTSTRAP] ENABLED"));
  ASSERT_TRUE(recorder_->wait_for_line("[BOOTSTRAP] DISABLED", 3000ms));
  EXPECT_GT(Clock::now() - asked, 900ms);
  EXPECT_FALSE(node->is_bootstrap_mode());
  EXPECT_TRUE(fs::exists(dir_ / "vedevez_master.flag"));
  node->stop_node();
}

TEST_F(NodeTest, NodeStoppedBeforeItsBootstrapExpiryPrintsNothing) {
  {
    auto node = started(options());
    node->enable_bootstrap_mode(1);
    node->stop_node();
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(recorder_->has_line("[BOOTSTRAP] DISABLED"));
}

TEST_F(NodeTest, ExistingFlagDoesNotSwitchBootstrapOnButTheOptionDoes) {
  std::ofstream(dir_ / "vedevez_master.flag") << "old";
  {
    auto node = started(options());
    EXPECT_FALSE(node->is_bootstrap_mode());
    node->stop_node();
  }
  fs::remove(dir_ / "vedevez_master.flag");
  auto holder = started(options(/*bootstrap=*/true));
  EXPECT_TRUE(holder->is_bootstrap_mode());
  EXPECT_EQ(fs::file_size(dir_ / "vedevez_master.flag"), 30u);
  holder->stop_node();
}

TEST_F(NodeTest, BootstrapModeKeepsArtifactsInTheMuseum) {
  NodeOptions o = options();
  std::vector<std::string> appended;
  std::vector<std::string> copied;
  o.hooks.services.load_artifacts = [](Node&) {
    std::vector<Artifact> artifacts;
    for (const auto& [hash, path] : std::vector<std::pair<std::string, std::string>>{
             {"ha", "museum/ha"}, {"hb", "/opt/b"}, {"hc", "/opt/c"}, {"hd", "/opt/d"}}) {
      Artifact a;
      a.hash = hash;
      a.local_path = path;
      artifacts.push_back(a);
    }
    return artifacts;
  };
  o.hooks.services.copy_to_museum = [&](Node&, const Artifact& a) {
    copied.push_back(a.hash);
    return a.hash == "hc";
  };
  o.hooks.services.append_artifact_record = [&](Node&, const Artifact& a) {
    appended.push_back(a.hash + "=" + a.local_path);
  };
  fs::create_directories(dir_ / "museum");
  std::ofstream(dir_ / "museum" / "hb") << "kept";
  auto node = started(std::move(o));
  node->enable_bootstrap_mode(60);
  EXPECT_EQ(copied, (std::vector<std::string>{"hc", "hd"}));
  EXPECT_EQ(appended, (std::vector<std::string>{"hb=museum/hb", "hc=museum/hc"}));
  node->stop_node();
}

TEST_F(NodeTest, HandleRefusesWhileTheCredentialIsLockedAndStartsOnce) {
  LocalCredentialState& state = get_local_credential_state();
  const LocalCredentialState saved = state;
  state.state = kCredentialLocked;
  NodeHandle handle(options());
  handle.set_program_bus_path(dir_ / "program_bus.sqlite");
  EXPECT_FALSE(handle.start(false, true));
  EXPECT_FALSE(fs::exists(dir_ / "identity.dat"));
  state.state = kCredentialUnlocked;
  EXPECT_TRUE(handle.start(false, true));
  EXPECT_TRUE(handle.start(false, true));
  EXPECT_EQ(std::count(recorder_->lines.begin(), recorder_->lines.end(), "[PORT] using 40127"), 1);
  EXPECT_FALSE(handle.enable_bootstrap(0));
  EXPECT_TRUE(handle.status().running);
  handle.stop();
  EXPECT_FALSE(handle.is_running());
  handle.stop();
  state = saved;
}

TEST_F(NodeTest, HandleWithTheDirectoryLockHoldsItWhileItsNodeRunsOnly) {
  LocalCredentialState& state = get_local_credential_state();
  const LocalCredentialState saved = state;
  state.state = kCredentialUnlocked;
  NodeHandle handle(options());
  handle.set_program_bus_path(dir_ / "program_bus.sqlite");
  handle.set_directory_lock(true);
  std::string error;
  std::optional<platform::proc::LockFile> other = lock_node_directory(dir_, &error);
  ASSERT_TRUE(other) << error;
  EXPECT_FALSE(handle.start(false, true));
  EXPECT_FALSE(fs::exists(dir_ / "identity.dat"));
  EXPECT_EQ(handle.last_error().rfind(kNodeDirectoryBusy, 0), 0u) << handle.last_error();
  EXPECT_NE(handle.last_error().find("process " + std::to_string(platform::proc::current_pid())),
            std::string::npos)
      << handle.last_error();
  other.reset();
  ASSERT_TRUE(handle.start(false, true));
  EXPECT_FALSE(lock_node_directory(dir_, &error));  // the running node holds it
  handle.stop();
  EXPECT_TRUE(lock_node_directory(dir_, &error)) << error;
  state = saved;
}

// The peer list keeps entries of peers in use past its bound; ids that
// answered this node, however many at one host, share that host's place
// with its strangers.
TEST_F(NodeTest, ThePeerListCountsAnsweredIdsToTheirHostAndKeepsPeersInUse) {
  Node node(options());
  PeerDirectory& directory = peer_directory();
  const auto id = [](char first, std::size_t i) {
    const std::string n = std::to_string(i);
    return std::string(1, first) + std::string(31 - n.size(), '0') + n;
  };
  const std::string in_use = id('b', 0);
  directory.note_in_use(in_use, "10.80.0.2");
  EXPECT_FALSE(node.add_to_peer_list(Peer{in_use, "10.80.0.2", 40127}));
  constexpr std::size_t kFlood = kMaxStrangerListedPeers + 100;
  for (std::size_t i = 0; i < kFlood; ++i) {
    directory.note_answered(id('a', i), "10.80.0.1");
    EXPECT_FALSE(node.add_to_peer_list(Peer{id('a', i), "10.80.0.1", 40127}));
  }
  const std::vector<Peer> list = node.peer_list();
  EXPECT_EQ(list.size(), kMaxStrangerListedPeers + 1);
  EXPECT_EQ(list.front().node_id, in_use);
  EXPECT_EQ(list.back().node_id, id('a', kFlood - 1));
}

TEST_F(NodeTest, HandleStatusIsTheDefaultWithoutANodeAndCountsThePeerList) {
  std::string seed_url;
  SeedHooks seeds;
  seeds.seed_base_url = [&seed_url] { return seed_url; };
  NodeOptions o = options();
  o.hooks.routes.load_route_tables = [](Node& node) {
    node.set_peer_list({Peer{"00112233445566778899aabbccddeeff", "127.0.0.2", 40127},
                        Peer{"ffeeddccbbaa99887766554433221100", "127.0.0.3", 40128}});
  };
  NodeHandle handle(std::move(o), seeds);
  handle.set_program_bus_path(dir_ / "program_bus.sqlite");
  NodeStatus idle = handle.status();
  EXPECT_FALSE(idle.running);
  EXPECT_EQ(idle.node_id, "");
  EXPECT_EQ(idle.tcp_port, 0);
  EXPECT_FALSE(idle.bootstrap_mode);
  EXPECT_EQ(idle.endpoint_count, 0);
  EXPECT_EQ(idle.seed_url, "");
  EXPECT_EQ(handle.get_seed_url(), "");
  seed_url = "http://127.0.0.1:40180/";
  EXPECT_EQ(handle.status().seed_url, seed_url);
  EXPECT_EQ(handle.get_seed_url(), seed_url);

  ASSERT_TRUE(handle.start(false, true));
  const NodeStatus running = handle.status();
  EXPECT_TRUE(running.running);
  EXPECT_EQ(running.node_id, read_text(dir_ / "identity.dat").substr(0, 32));
  EXPECT_EQ(running.tcp_port, 40127);
  EXPECT_EQ(running.endpoint_count, 2);
  handle.stop();
  EXPECT_EQ(handle.status().endpoint_count, 0);
}

TEST_F(NodeTest, HandleRefreshesMailOnlyWhileANodeRuns) {
  int calls = 0;
  NodeOptions o = options();
  o.hooks.mail.refresh_outbox_mail = [&calls](Node&) -> std::uint32_t { return ++calls * 3; };
  NodeHandle handle(std::move(o));
  handle.set_program_bus_path(dir_ / "program_bus.sqlite");
  EXPECT_EQ(handle.refresh_mail(), 0u);
  ASSERT_TRUE(handle.start(false, true));
  EXPECT_EQ(handle.refresh_mail(), 3u);
  handle.stop();
  EXPECT_EQ(handle.refresh_mail(), 0u);
  EXPECT_EQ(calls, 1);
}

TEST_F(NodeTest, FacadeOperationsWithoutANodeGiveTheirNoNodeResults) {
  HandleHooks layers;
  int mail_calls = 0;
  layers.count_soft_peers = [] { return 3; };
  layers.mail_folder_rows = [](std::string_view folder) {
    MailListEntry row;
    row.folder = std::string(folder);
    row.id = "m1";
    return std::vector<MailListEntry>{row};
  };
  layers.send_outbox_mail = [&mail_calls](Node&, std::string_view, std::string_view,
                                          const std::vector<MailAttachment>&) {
    ++mail_calls;
    return true;
  };
  SeedHooks seeds;
  seeds.start_lan_seed = [](Node&, const std::string&) { return true; };
  NodeHandle handle(options(), seeds, layers);
  EXPECT_FALSE(handle.send_chat("00112233445566778899aabbccddeeff", "hi"));
  EXPECT_FALSE(handle.send_mail("00112233445566778899aabbccddeeff", "hi", {}));
  EXPECT_EQ(mail_calls, 0);
  EXPECT_EQ(handle.lookup_node("00112233445566778899aabbccddeeff", "mail"), "");
  EXPECT_EQ(handle.get_seed_url(), "");
  EXPECT_EQ(handle.get_peer_counts().soft, 3);  // the counts need no node
  EXPECT_TRUE(handle.list_node_endpoints().empty());
  EXPECT_EQ(handle.mail_folder_rows("outbox").size(), 1u);
  EXPECT_FALSE(handle.delete_mail(""));
  EXPECT_FALSE(handle.retry_mail("m1"));
  EXPECT_EQ(handle.refresh_mail(), 0u);
  EXPECT_FALSE(handle.enable_bootstrap(300));
  EXPECT_FALSE(handle.refresh_seed());
  EXPECT_FALSE(handle.start_lan_seed());
  EXPECT_FALSE(handle.start_socks_exit("00112233445566778899aabbccddeeff", 1080));
  handle.stop_lan_seed();  // no lock, no node: harmless

  ASSERT_TRUE(handle.start(false, true));
  EXPECT_FALSE(handle.enable_bootstrap(0));
  EXPECT_FALSE(handle.enable_bootstrap(-1));
  EXPECT_FALSE(handle.send_mail("", "hi", {}));
  EXPECT_TRUE(handle.send_mail("00112233445566778899aabbccddeeff", "hi", {}));
  EXPECT_EQ(mail_calls, 1);
  // Outside bootstrap mode no seed server gives a URL: the beacon stays off.
  EXPECT_FALSE(handle.start_lan_seed());
  // No relay layer in these options: the relay operations fail.
  EXPECT_FALSE(handle.start_socks_exit("", 1080));
  EXPECT_FALSE(handle.start_socks_exit("00112233445566778899aabbccddeeff", 1080));
  EXPECT_FALSE(handle.block_crypto_peer("00112233445566778899aabbccddeeff", 0));
  EXPECT_FALSE(handle.close_relay_tunnel("00112233445566778899aabbccddeeff"));
  EXPECT_TRUE(handle.relay_rows().empty());
  EXPECT_EQ(handle.pick_exit_peer(), "");
  EXPECT_FALSE(handle.relay_service_running());
  handle.stop();
}

// Fake relay hooks: tunnels, permissions, the switch and the SOCKS
// listener as the relay manager would report them.
TEST_F(NodeTest, RelayRowsJoinLinksRoutesTunnelsAndPermissionsInTheirOrder) {
  const std::string b(32, 'b'), c(32, 'c'), d(32, 'd'), e(32, 'e'), f(32, 'f'), g(32, '9');
  std::vector<std::int32_t> closed;
  std::vector<std::string> allowed;
  NodeOptions o = options();
  RelayHooks& r = o.hooks.relay;
  const auto tunnel = [](std::string peer, std::int32_t direction, TunnelState state) {
    RelayTunnel t;
    t.peer = std::move(peer);
    t.direction = direction;
    t.state = state;
    return t;
  };
  r.relay_tunnels_snapshot = [=](Node&) {
    return std::vector<RelayTunnel>{tunnel(f, kUsePeerAsExit, TunnelState::tunnel_active),
                                    tunnel(b, kUsePeerAsExit, TunnelState::tunnel_active),
                                    tunnel(b, kPeerUsesUs, TunnelState::request_received),
                                    tunnel(c, kUsePeerAsExit, TunnelState::request_sent),
                                    tunnel(d, kPeerUsesUs, TunnelState::tunnel_approved),
                                    tunnel(g, kUsePeerAsExit, TunnelState::tunnel_approved),
                                    tunnel("", kUsePeerAsExit, TunnelState::tunnel_active)};
  };
  std::string own;
  r.relay_permitted_peers = [&own, b](Node&) { return std::vector<std::string>{b, own}; };
  r.relay_service_state = [f](Node&) { return RelayServiceState{true, true, f, 1080}; };
  r.relay_traffic_of_peer = [f](Node&, std::string_view peer) {
    return peer == f ? RelayTraffic{2, 5120, 880} : RelayTraffic{};
  };
  r.close_relay_tunnel = [&closed](Node&, std::string_view, std::int32_t direction) {
    closed.push_back(direction);
    return direction == kPeerUsesUs;
  };
  r.send_relay_approve = [](Node&, std::string_view) { return false; };
  r.allow_relay_peer = [&allowed](Node&, std::string_view peer) {
    allowed.emplace_back(peer);
    return true;
  };
  NodeHandle handle(std::move(o));
  handle.set_program_bus_path(dir_ / "program_bus.sqlite");
  ASSERT_TRUE(handle.start(false, true));
  own = handle.status().node_id;
  // g has a route without a link; e is seen on a live link.
  peer_directory().set_known_peers({Peer{g, "127.0.0.1", 40001}});
  peer_directory().note_runtime_peer(e, "127.0.0.1", 40002, kNoLink);

  // Other tests of this process may have left entries in the directory.
  const std::set<std::string> mine{b, c, d, e, f, g};
  std::vector<RelayRow> rows;
  for (const RelayRow& row : handle.relay_rows()) {
    EXPECT_NE(row.peer, own);
    if (mine.contains(row.peer)) rows.push_back(row);
  }
  std::vector<std::string> order;
  for (const RelayRow& row : rows) order.push_back(row.peer);
  // SOCKS first, then use (g before b: g has a route), then online, route, id.
  // The SOCKS state only fills rows: a SOCKS exit has its tunnel.
  ASSERT_EQ(order, (std::vector<std::string>{f, g, b, e, c, d}));
  const RelayRow& socks = rows[0];
  EXPECT_TRUE(socks.socks);
  EXPECT_EQ(socks.socks_port, 1080);
  EXPECT_EQ(socks.sessions, 2u);
  EXPECT_EQ(socks.bytes_in, 5120u);
  EXPECT_EQ(socks.bytes_out, 880u);
  EXPECT_TRUE(socks.use);
  // Permitted and used as exit: use, allow and peer exit approved.
  const RelayRow& both = rows[2];
  EXPECT_TRUE(both.use && both.allow && both.peer_exit_approved);
  EXPECT_FALSE(both.route || both.online || both.socks);
  EXPECT_EQ(both.socks_port, 0);
  EXPECT_TRUE(rows[1].route && !rows[1].online);
  EXPECT_TRUE(rows[3].online && rows[3].route && !rows[3].use);
  EXPECT_FALSE(rows[4].use || rows[4].allow);  // a request sent is no permission
  EXPECT_TRUE(rows[5].allow);
  for (const RelayRow& row : rows) EXPECT_TRUE(row.local_exit_enabled);
  // Only g is usable with a route (it has no link): the fallback picks it.
  EXPECT_EQ(handle.pick_exit_peer(), g);
  EXPECT_TRUE(handle.relay_service_running());

  // Close tries the tunnel in which this node is the client first.
  EXPECT_TRUE(handle.close_relay_tunnel(b));
  EXPECT_EQ(closed, (std::vector<std::int32_t>{kUsePeerAsExit, kPeerUsesUs}));
  // Approve without a request to answer permits the peer instead.
  EXPECT_TRUE(handle.approve_relay_request(c));
  EXPECT_EQ(allowed, (std::vector<std::string>{c}));
  handle.stop();
  peer_directory().set_known_peers({});
  EXPECT_TRUE(handle.relay_rows().empty());
}

}  // namespace
}  // namespace node
