// The wiring of the node's layers, shared by rerur and peerdesk.

#include "node/console/node_layers.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "node/console/mail_layer.h"
#include "node/core/packet_dispatcher_node.h"
#include "node/routes/bt_seed_beacon.h"
#include "node/routes/node_routes.h"
#include "node/services/artifacts.h"
#include "node/services/chess_arbiter.h"
#include "node/services/program_bus.h"
#include "node/services/relay_manager.h"
#include "node/services/service_poll.h"
#include "node/services/stream_spool.h"
#include "platform/proc/proc.h"

namespace node {
namespace {

SelfArtifactSource self_artifact_source(Node& node) {
  SelfArtifactSource source;
  source.node_dir = node.node_dir();
  source.program_path = platform::proc::executable_path().value_or("");
  source.platform = node.identity().platform;
  source.arch = node.identity().arch;
  source.node_id = node.node_id();
  source.log_event = node.event_sink();
  return source;
}

// The artifact line of every HELLO; a stopping node greets no one.
std::optional<Artifact> describe_running_program(Node& node) {
  if (!node.is_running()) return std::nullopt;
  try {
    return describe_self_artifact(self_artifact_source(node), system_unix_seconds());
  } catch (const std::exception& e) {
    node.log_event("ARTIFACT_ERROR", e.what());
    return std::nullopt;
  }
}

RouteServices route_services() {
  RouteServices services;
  services.register_self_artifact = [](Node& node) {
    register_self_artifact(self_artifact_source(node), system_unix_seconds());
  };
  return services;
}

}  // namespace

NodeLayers::NodeLayers()
    : bus_(std::make_shared<ProgramBus>()),
      mail_(std::make_unique<MailLayer>(bus_)),
      stream_spool_(std::make_unique<NodeStreamSpool>()),
      relay_(std::make_unique<RelayManager>()) {
  RouteServices services = route_services();
  services.enqueue_transaction = [](Node& node, const Packet& packet, bool weak, bool priority) {
    return node.transactions().enqueue_transaction(packet, weak, priority, system_unix_seconds());
  };
  services.try_mail_custody = [this](Node& node, const Packet& packet, bool) {
    if (MailSender* sender = mail_->sender()) (void)sender->try_mail_custody(node, packet, 0);
  };
  routes_ = std::make_unique<NodeRoutes>(std::move(services));
  NodeDispatchOptions dispatch_options;
  dispatch_options.describe_self_artifact = describe_running_program;
  routes_->install(dispatch_options);
  mail_->fill_dispatch_handlers(dispatch_options.handlers);
  fill_program_request_handlers(dispatch_options.handlers, bus_);
  dispatch_options.handlers.record_peer_capabilities = [this](std::string_view peer,
                                                              std::string_view list,
                                                              SteadyTime now) {
    record_peer_capabilities(dispatch_->polls(), peer, list, now);
  };
  // Service polls note the client's marker on the bus.
  dispatch_options.handlers.set_program_runtime = [bus = bus_](std::string_view key,
                                                               std::string_view value,
                                                               std::int64_t now) {
    return bus->set_program_runtime(key, value, now, nullptr);
  };
  forward_data_packet_ = dispatch_options.handlers.forward_data_packet;
  dispatch_options.handlers.on_relay_packet = [this](const Packet& packet) {
    if (Node* node = dispatch_->bound_node()) bind_relays(*node);
    relay_->on_relay_packet(packet);
  };
  dispatch_ = std::make_unique<NodeDispatch>(std::move(dispatch_options));
}

void NodeLayers::bind_relays(Node& node) {
  if (relay_node_.exchange(&node) == &node) return;
  relay_->set_relay_node_id(node.node_id());
  relay_->set_node_dir(node.node_dir());
  Node* n = &node;
  relay_->set_relay_sender([this, n](const Packet& packet) {
    Packet copy = packet;
    copy.listen_port = n->tcp_port();
    if (is_relay_session_packet(copy)) {
      // Session traffic is sent at once or lost.
      if (forward_data_packet_) (void)forward_data_packet_(copy, Peer{});
    } else {
      routes_->queue_outbound_packet(*n, copy, false);
    }
  });
}

NodeLayers::~NodeLayers() = default;

void NodeLayers::install(NodeOptions& options) {
  ProgramBusHooks& bus_hooks = options.hooks.services.bus;
  auto bus = bus_;
  bus_hooks.open_program_bus = [bus](const std::string& path, std::string* error) {
    return bus->open_program_bus(path, error);
  };
  bus_hooks.is_program_bus_open = [bus] { return bus->is_program_bus_open(); };
  bus_hooks.close_program_bus = [bus] { bus->close_program_bus(); };
  bus_hooks.set_program_runtime = [bus](std::string_view key, std::string_view value,
                                        std::int64_t now, std::string* error) {
    return bus->set_program_runtime(key, value, now, error);
  };
  stream_spool_->install(options.hooks.services);
  options.hooks.services.run_chess_arbiter_cycle = [bus](Node& node) {
    run_chess_arbiter_cycle(node, *bus);
  };
  options.hooks.services.run_service_poll = [this, bus](Node& node) {
    run_service_poll(node, *dispatch_, *bus);
  };
  dispatch_->install(options.hooks);
  routes_->install(options.hooks, *dispatch_);
  mail_->install(*dispatch_, routes_.get(), options.node_dir, options.hooks);
  fill_relay_hooks(options.hooks.relay, *relay_, [this](Node& node) { bind_relays(node); });
  options.hooks.routes.stop_relays = [this, before = options.hooks.routes.stop_relays](Node& node) {
    if (before) before(node);
    relay_->disable_relays();
    relay_->set_relay_sender({});  // the node goes; the next one binds afresh
    relay_node_ = nullptr;
  };
}

RelayManager* NodeLayers::relay_manager() {
  Node* node = dispatch_->bound_node();
  if (node == nullptr) return nullptr;
  bind_relays(*node);
  return relay_.get();
}

SeedHooks NodeLayers::seed_hooks() const {
  SeedHooks seeds;
  seeds.stop_bt_seed_beacon = [] { stop_bt_seed_beacon({}); };
  return seeds;
}

}  // namespace node
