// Fuzz target: a received packet through the dispatcher with every layer's
// handlers wired as the node programs wire them (mail, routes, relay,
// custody, crypto control, services, artifacts, program requests), on a
// node of a scratch directory that is never started: nothing listens, and
// only the routes layer is bound (as a start binds it). Replies and
// forwards become stored transactions, or frames on the peer link below.
// The input is a mode byte and a packet text:
//   bit 0: addressed to this node; bit 1: hops 0; bit 2: ttl 3;
//   bits 3-4: the way it came (unknown, a link, a punched route, a relay)
//   bound to the packet's sender; bit 5: from a fixed peer id (kPeer);
//   bit 6: it came on the peer link, a loopback link of this process that
//   the node's link table files under kPeer (in place of bits 3-4);
//   bit 7: it arrives twice, the second copy a duplicate.
// The node's id is fixed (kOwnId, above kPeer) and the node has just asked
// kPeer for a crypto recovery before each input, so kPeer's CRYPTO_REKEY is
// the answer it waits for. The seen-packet table is emptied before each
// input, so no input is a duplicate of an earlier one; the transactions
// and session keys an input stored are removed after it, and so is what
// the node holds keyed by ids it made up itself (the activity log's
// repeat keys, queued contact packets and probes, pending packets and
// greeting times), once the target checked that each table keeps its
// bound. The contact runtime runs no thread: its greetings, packets and
// probes run at the end of the input that queued them. So an input run
// twice (as libFuzzer does to confirm a leak) allocates what the first run
// freed, and libFuzzer keeps its leak check after every input. Should something else pile up and turn that check
// off, the target still asks LeakSanitizer itself every kLeakCheckInputs
// inputs, so a leak shows within that many inputs, not only at exit.
// Relays are on once the node is bound, kPeer is permitted and no exit
// address is allowed, so the relay handlers run and an open is refused
// without leaving the process; each input's relay sessions are closed and
// their threads waited for, and so are the routes layer's short-lived tasks
// an input started (a route recovery, a punch).
// After each input the seen-packet table may hold no id past
// kMaxPacketIdLength: such a packet is refused before any table.
// Run it inside a private network namespace (scripts/fuzz.sh does): a
// relay still resolves the name a packet gives.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "node/console/node_layers.h"
#include "node/core/activity_log.h"
#include "node/core/crypto_control.h"
#include "node/core/crypto_state.h"
#include "node/core/identity.h"
#include "node/core/node.h"
#include "node/core/packet.h"
#include "node/core/packet_dispatcher.h"
#include "node/core/packet_dispatcher_node.h"
#include "node/core/packet_origin.h"
#include "node/core/peer_directory.h"
#include "node/core/persistent_transaction.h"
#include "node/core/test_link_frames.h"
#include "node/routes/contact_runtime.h"
#include "node/routes/node_routes.h"
#include "node/services/relay_manager.h"
#include "node/services/service_poll.h"
#include "platform/net/net.h"
#include "platform/sync/mutex.h"
#include "tests/support/fuzz_node_dir.h"

namespace {

namespace fs = std::filesystem;
namespace net = platform::net;

const std::string kPeer = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kOwnId = "dddddddddddddddddddddddddddddddd";
constexpr net::Millis kWait{5000};
constexpr std::uint64_t kLeakCheckInputs = 2048;

// A link the node dialed to a listener of this process, filed under kPeer
// once kPeer's first packet came in on it. The far end takes the node's
// frames and throws them away.
class PeerLink {
 public:
  // The link's id, filed anew when the node has dropped it; kNoLink when
  // it could not be had.
  node::LinkSocketId file(node::Node& node) {
    if (id_ != node::kNoLink && node::peer_directory().find_peer_link(kPeer) == id_) return id_;
    if (id_ != node::kNoLink) node.links().close_link(id_);
    id_ = node::kNoLink;
    far_.reset();
    // A fresh listener each time: the link table keys links by endpoint.
    listener_ = net::TcpListener::bind("127.0.0.1", 0);
    if (!listener_) return node::kNoLink;
    const node::LinkSocketId id = node.links().open_link("127.0.0.1", listener_->port());
    if (id == node::kNoLink) return node::kNoLink;
    far_ = listener_->accept(kWait);
    if (!far_) return node::kNoLink;
    node.links().start_outbound_reader(id);
    node::Packet hello;
    hello.id = kPeer + "_1_0";
    hello.from = kPeer;
    hello.to = node.node_id();
    hello.category = std::string(node::PacketCategory::kControl);
    hello.type = "REFRESH_RESPONSE";
    hello.ttl = 1;
    hello.hops = 0;
    hello.listen_port = listener_->port();
    if (!node::testing::write_frame(*far_, node::serialize_packet(hello))) return node::kNoLink;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (node::peer_directory().find_peer_link(kPeer) != id) {
      if (std::chrono::steady_clock::now() > deadline) return node::kNoLink;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    id_ = id;
    return id_;
  }

  // At the end of an input that made the node drop the link: waits (a
  // second at most) for the node's links to end, then files a new one, so
  // that an input leaves the next one no link to make.
  void refile_if_dropped(node::Node& node) {
    if (id_ == node::kNoLink || node::peer_directory().find_peer_link(kPeer) == id_) return;
    node.links().close_link(id_);
    id_ = node::kNoLink;
    far_.reset();
    listener_.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (node.links().link_count() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)file(node);
  }

  // Reads away what the node wrote, without waiting.
  void drain() {
    if (!far_) return;
    char buffer[65536];
    while (true) {
      const net::IoResult got = far_->recv_some(std::span<char>(buffer), net::Millis(0));
      if (!got.ok() || got.size == 0) return;
    }
  }

 private:
  std::optional<net::TcpListener> listener_;
  std::optional<net::TcpStream> far_;
  node::LinkSocketId id_ = node::kNoLink;
};

struct WiredNode {
  WiredNode() {
    // The per-user key file goes to the scratch folder too.
    node::NodeOptions options;
    options.node_dir = testing_support::fuzz_node_directory(kOwnId);
    options.bind_address = "127.0.0.1";
    options.hooks.print_line = [](std::string_view) {};
    layers.install(options);
    handle = options.hooks.handle_packet;
    const auto bind_routes = options.hooks.routes.start_contact_runtime;
    if (!handle || !bind_routes) std::abort();
    node = std::make_unique<node::Node>(std::move(options));
    if (node->node_id() != kOwnId) std::abort();
    // The routes layer's handlers work on the state its contact runtime
    // binds. Its threads end at once: each input's greetings, packets and
    // probes are run by the ticks at its end, so nothing of one input runs
    // while another does.
    bind_routes(*node);
    if (node::ContactRuntime* contacts = layers.routes().contact_runtime()) {
      contacts->end_threads();
    }
  }

  // Removes what an input left that would pile up over the run: every
  // stored transaction (the folder holds only the current input's) and the
  // session key archive, which the node only ever writes.
  void clear_input_files() {
    std::error_code ignored;
    fs::remove_all(node->node_dir() / node::kSessionKeyFolder, ignored);
    std::error_code error;
    const fs::path folder = node->transactions().folder();
    std::vector<std::string> ids;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
      if (it->path().extension() == node::kTransactionExtension) {
        ids.push_back(it->path().stem().string());
      }
    }
    for (const std::string& id : ids) (void)node->transactions().remove_transaction(id);
  }

  // Forgets the packet ids earlier inputs left in the seen-packet table.
  void forget_seen_packets() {
    node::DispatcherTables& tables = layers.dispatch().dispatcher_tables();
    const platform::MutexLock lock(tables.seen_mutex);
    tables.seen.clear();
  }

  // Aborts when the seen-packet table holds an id past the id rule.
  void check_seen_packets() {
    node::DispatcherTables& tables = layers.dispatch().dispatcher_tables();
    const platform::MutexLock lock(tables.seen_mutex);
    if (tables.seen.longest_id() > node::kMaxPacketIdLength) {
      std::fprintf(stderr, "node layers: a packet id of %zu bytes reached the seen table\n",
                   tables.seen.longest_id());
      std::abort();
    }
  }

  // Aborts when a table an input can fill is past its bound; then empties
  // what the node keeps keyed by ids it made up (see the top).
  void check_and_forget_made_up_keys() {
    node::ActivityLog& log = node->activity_log();
    if (log.repeat_key_count() > node::kThrottleKeysKept) fail("the log's repeat keys");
    log.forget_repeats();
    if (node::ContactRuntime* contacts = layers.routes().contact_runtime()) {
      // Past every deadline: the greetings run (the second pass also
      // forgets those run), then each queued packet and probe expires
      // untried.
      const auto past = std::chrono::steady_clock::now() + std::chrono::hours(1);
      for (const auto at : {past, past + node::kGreetingMemory}) {
        while (contacts->greeting_tick(at)) {
        }
      }
      if (contacts->queued_greeting_count() != 0) fail("the queued greetings");
      (void)contacts->sender_tick(past);
      for (int worker = 0; worker < node::kContactWorkers; ++worker) {
        (void)contacts->worker_tick(worker, past);
      }
      if (contacts->queued_packet_count() != 0 || contacts->contact_count() != 0) {
        fail("expired contact entries");
      }
    }
    node::NodeDispatch& dispatch = layers.dispatch();
    {
      node::PendingPacketTable& pending = dispatch.pending();
      const platform::MutexLock lock(pending.mutex);
      if (pending.stranger_hellos.size() > node::kMaxStrangerHellos ||
          pending.due.size() > pending.pending.size() ||
          pending.outstanding_hellos.size() > pending.pending.size()) {
        fail("the pending packets");
      }
    }
    dispatch.pending().clear();
    {
      node::ControlTables& tables = dispatch.tables();
      const platform::MutexLock lock(tables.hello_mutex);
      if (tables.hello_times.size() > tables.hello_order.size() ||
          tables.greeted.size() > node::kMaxGreetedPeers) {
        fail("the greeting times");
      }
    }
    dispatch.tables().clear();
    node::ServicePollTable& polls = dispatch.polls();
    const platform::MutexLock lock(polls.mutex);
    if (polls.strangers_seen.size() > node::kMaxStrangerServicePeers ||
        polls.peers_seen.size() != polls.peers.size()) {
      fail("the service peers");
    }
  }

  [[noreturn]] static void fail(const char* table) {
    std::fprintf(stderr, "node layers: %s are past their bound\n", table);
    std::abort();
  }

  // Relays on (see the top); false while the node is not bound yet.
  bool turn_relays_on() {
    node::RelayManager* relays = layers.relay_manager();
    if (relays == nullptr) return false;
    relays->set_address_policy([](const std::string&) { return false; });
    relays->enable_relays();
    if (!relays->allow_relay_peer(kPeer)) std::abort();
    return true;
  }

  // Closes what the input opened and waits until its threads are gone, so
  // nothing an input made outlives it (or meets a leak check).
  void end_relay_sessions() {
    node::RelayManager* relays = layers.relay_manager();
    if (relays == nullptr) return;
    relays->close_all_relay_sessions(false);
    if (!relays->wait_for_threads(kWait)) std::abort();
  }

  node::NodeLayers layers;
  bool relays_on = false;
  std::function<void(node::Node&, const node::Packet&)> handle;
  std::unique_ptr<node::Node> node;
  PeerLink peer_link;
  std::uint64_t inputs = 0;
};

}  // namespace

// LeakSanitizer's check, where the sanitizers are linked in.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static WiredNode* wired = new WiredNode();  // lives until the process ends
  const std::uint8_t mode = data[0];
  node::Packet packet =
      node::parse_packet(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  wired->forget_seen_packets();
  if (mode & 1) packet.to = wired->node->node_id();
  if (mode & 2) packet.hops = 0;
  if (mode & 4) packet.ttl = 3;
  if (mode & 32) packet.from = kPeer;
  packet.remote_host = "127.0.0.1";
  packet.remote_port = 40128;
  node::PacketOrigin arrival{static_cast<node::ArrivalPath>((mode >> 3) & 3), 1, packet.from};
  if (mode & 64) {
    const node::LinkSocketId link = wired->peer_link.file(*wired->node);
    if (link == node::kNoLink) std::abort();
    arrival = node::PacketOrigin{node::ArrivalPath::link, link, kPeer};
  }
  if (!wired->relays_on) wired->relays_on = wired->turn_relays_on();
  const auto& crypto_control = wired->node->hooks().crypto.crypto_control;
  if (node::CryptoControl* control = crypto_control ? crypto_control(*wired->node) : nullptr) {
    control->note_recovery_asked(kPeer);
  }
  {
    const node::ScopedReceiveOrigin origin(arrival);
    wired->handle(*wired->node, packet);
    if (mode & 128) wired->handle(*wired->node, packet);
  }
  wired->check_seen_packets();
  wired->end_relay_sessions();
  wired->layers.routes().wait_for_detached_tasks();
  wired->clear_input_files();
  wired->check_and_forget_made_up_keys();
  wired->peer_link.refile_if_dropped(*wired->node);
  wired->peer_link.drain();
  if (++wired->inputs % kLeakCheckInputs == 0 && __lsan_do_recoverable_leak_check != nullptr &&
      __lsan_do_recoverable_leak_check() != 0) {
    std::fprintf(stderr, "node layers: memory leaked within the last %llu inputs\n",
                 static_cast<unsigned long long>(kLeakCheckInputs));
    std::abort();
  }
  return 0;
}
