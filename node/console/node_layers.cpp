// The wiring of the node's layers, shared by rerur and peerdesk.

#include "node/console/node_layers.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "node/core/packet_dispatcher_node.h"
#include "node/services/program_bus.h"

namespace node {

NodeLayers::NodeLayers() : bus_(std::make_shared<ProgramBus>()) {
  // Until the contact runtime exists, contact packets go straight to the
  // peer's link.
  NodeDispatchOptions dispatch_options;
  dispatch_options.queue_contact_packet = [](Node& node, const Packet& packet, bool weak) {
    (void)node.links().send_packet_to_peer(packet.to, packet, weak);
  };
  dispatch_ = std::make_unique<NodeDispatch>(std::move(dispatch_options));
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
  dispatch_->install(options.hooks);
}

}  // namespace node
