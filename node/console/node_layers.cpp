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
#include "node/core/peer_directory.h"
#include "node/routes/bt_seed_beacon.h"
#include "node/routes/node_routes.h"
#include "node/routes/route_files.h"
#include "node/services/artifact_exchange.h"
#include "node/services/artifacts.h"
#include "node/services/chess_arbiter.h"
#include "node/services/program_bus.h"
#include "node/services/relay_manager.h"
#include "node/services/seed_server.h"
#include "node/services/service_lookup.h"
#include "node/services/service_poll.h"
#include "node/services/stream_spool.h"
#include "node/services/vedevez_custody.h"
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
      artifacts_(std::make_unique<ArtifactExchange>()),
      relay_(std::make_unique<RelayManager>()) {
  seeds_ = std::make_unique<NodeSeeds>([this] { return routes_->collect_recent_peers(); });
  RouteServices services = route_services();
  services.enqueue_transaction = [](Node& node, const Packet& packet, bool weak, bool priority) {
    return node.transactions().enqueue_transaction(packet, weak, priority, system_unix_seconds());
  };
  services.try_mail_custody = [this](Node& node, const Packet& packet, bool) {
    if (MailSender* sender = mail_->sender()) (void)sender->try_mail_custody(node, packet, 0);
  };
  // Finance mail queued by the routes layer is offered to finance custody.
  services.is_vedevez_mail_packet = [this](Node&, const Packet& packet) {
    VedevezCustody* custody = mail_->custody();
    return custody != nullptr && custody->is_vedevez_mail_packet(packet);
  };
  services.enqueue_vedevez_custody = [this](Node& node, const Packet& packet, bool final) {
    VedevezCustody* custody = mail_->custody();
    if (custody == nullptr) return;
    try {
      custody->enqueue_vedevez_custody(node, packet, final ? 1 : 0);
    } catch (const std::exception& e) {
      node.log_event("VEDEVEZ_CUSTODY_ERROR", e.what());
    }
  };
  services.collect_service_providers = [this](Node& node, const ServiceLookupRequest& request) {
    return collect_service_providers(
        node_service_lookup_context(node, *dispatch_, *routes_, *bus_), request);
  };
  routes_ = std::make_unique<NodeRoutes>(std::move(services));
  NodeDispatchOptions dispatch_options;
  dispatch_options.describe_self_artifact = describe_running_program;
  routes_->install(dispatch_options);
  mail_->fill_dispatch_handlers(dispatch_options.handlers);
  fill_program_request_handlers(dispatch_options.handlers, bus_);
  dispatch_options.handlers.record_peer_capabilities =
      [this](std::string_view peer, std::string_view list, SteadyTime now) {
        record_peer_capabilities(dispatch_->polls(), peer, list, now, &peer_directory());
      };
  // Service polls note the client's marker on the bus.
  dispatch_options.handlers.set_program_runtime = [bus = bus_](std::string_view key,
                                                               std::string_view value,
                                                               std::int64_t now) {
    return bus->set_program_runtime(key, value, now, nullptr);
  };
  fill_service_lookup_handlers(dispatch_options.handlers);
  fill_artifact_handlers(dispatch_options.handlers);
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
  // A full tunnel table makes room from the requests of peers not in use
  // first.
  relay_->set_in_use_check([this](const Packet& request) {
    return dispatch_->standing_of(Peer{request.from, request.remote_host, 0}) ==
           Standing::in_use;
  });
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
  stream_spool_->set_artifact_push([this](Node& node, platform::net::TcpStream& stream,
                                          const std::string& header, const std::string& early,
                                          const std::string& host, int) {
    artifacts_->receive_artifact_stream(artifact_node(node, dispatch_->control()), stream, host,
                                        header, early);
  });
  stream_spool_->install(options.hooks.services);
  ServiceHooks& services = options.hooks.services;
  services.load_artifacts = [](Node& node) { return load_artifacts(node.node_dir()); };
  services.copy_to_museum = [](Node& node, const Artifact& artifact) {
    Artifact copy = artifact;
    return copy_to_museum(node.node_dir(), copy, node.event_sink());
  };
  services.append_artifact_record = [](Node& node, const Artifact& artifact) {
    (void)append_artifact_record(node.node_dir(), artifact);
  };
  options.hooks.services.run_chess_arbiter_cycle = [bus](Node& node) {
    run_chess_arbiter_cycle(node, *bus);
  };
  options.hooks.services.run_service_poll = [this, bus](Node& node) {
    run_service_poll(node, *dispatch_, *bus);
  };
  dispatch_->install(options.hooks);
  routes_->install(options.hooks, *dispatch_);
  mail_->install(*dispatch_, routes_.get(), options.node_dir, options.hooks);
  node_dir_ = options.node_dir;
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

HandleHooks NodeLayers::handle_hooks() {
  HandleHooks hooks;
  mail_->fill_handle_hooks(hooks);
  hooks.count_soft_peers = [dir = node_dir_] { return count_soft_peers(dir); };
  return hooks;
}

void NodeLayers::fill_service_lookup_handlers(DispatchHandlers& h) {
  h.handle_service_lookup_request = [this](const Packet& packet, const Peer& sender) {
    if (Node* n = dispatch_->bound_node()) {
      handle_service_lookup_request(node_service_lookup_context(*n, *dispatch_, *routes_, *bus_),
                                    packet, sender);
    }
  };
  // The routes' peer lists take the providers found.
  h.handle_service_lookup_response = [this, peers = h.handle_peers](const Packet& packet,
                                                                     const Peer& sender) {
    if (Node* n = dispatch_->bound_node()) {
      ServiceLookupContext c = node_service_lookup_context(*n, *dispatch_, *routes_, *bus_);
      c.handle_peers = peers;
      handle_service_lookup_response(c, packet, sender);
    }
  };
  if (!h.record_program_service) {
    h.record_program_service = [bus = bus_](std::string_view capability, std::string_view id,
                                            std::string_view host, int port, std::int64_t now) {
      if (port > 0 && port <= 65535) {
        (void)bus->record_program_service(capability, id, host, static_cast<std::uint16_t>(port),
                                          now, nullptr);
      }
    };
  }
}

void NodeLayers::fill_artifact_handlers(DispatchHandlers& h) {
  h.museum_has_artifact = [this](const Artifact& artifact) {
    Node* n = dispatch_->bound_node();
    return n != nullptr && museum_has_artifact(n->node_dir(), artifact);
  };
  h.send_artifact_interest = [this](const Peer& peer, const Artifact& artifact) {
    if (Node* n = dispatch_->bound_node()) {
      artifacts_->send_artifact_interest(artifact_node(*n, dispatch_->control()), peer,
                                         artifact.hash);
    }
  };
  h.serve_artifact_request = [this](const Peer& peer, std::string_view hash) {
    if (Node* n = dispatch_->bound_node()) {
      artifacts_->serve_artifact_request(artifact_node(*n, dispatch_->control()), peer, hash);
    }
  };
  h.handle_package_fetch_response = [this](const Packet& packet) {
    if (Node* n = dispatch_->bound_node()) {
      artifacts_->handle_package_fetch_response(artifact_node(*n, dispatch_->control()), packet);
    }
  };
}

NodeSeeds& NodeLayers::seeds() { return *seeds_; }

SeedHooks NodeLayers::seed_hooks() const {
  SeedHooks seeds = seeds_->hooks();
  seeds.stop_bt_seed_beacon = [] { stop_bt_seed_beacon({}); };
  seeds.start_bt_seed_beacon = [](Node& node, const std::string& seed_url) {
    start_bt_seed_beacon(node.node_dir(), seed_url, [&node](std::string_view kind, std::string_view text) {
      node.log_event(kind, text);
    });
    return bt_seed_beacon_status().active;
  };
  return seeds;
}

}  // namespace node
