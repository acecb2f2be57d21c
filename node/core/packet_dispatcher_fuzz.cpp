// Fuzz target: the dispatcher and the control message payloads it reads
// (HELLO artifact and role lines, bootstrap and refresh bodies, service
// polls, ACKs, crypto control). The input is a packet text; the first byte
// picks whether it is addressed to this node and its hops and ttl.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "node/core/control_messages.h"
#include "node/core/packet.h"
#include "node/core/packet_dispatcher.h"

namespace {

const std::string kLocal = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

struct Dispatcher {
  Dispatcher() : control{.tables = tables, .pending = pending} {
    control.local_id = kLocal;
    control.listen_port = [] { return 40127; };
    control.unix_now = [] { return std::int64_t{1700000000}; };
    control.sleep = [](std::chrono::milliseconds) {};
    control.queue_contact_packet = [](const node::Packet& packet, bool) {
      (void)node::serialize_packet(packet);
    };
    control.node_capabilities_text = [] { return std::string("node-transport/v1,mail/v1"); };
    control.is_bootstrap_mode = [] { return true; };
  }
  node::ControlTables tables;
  node::PendingPacketTable pending;
  node::ControlContext control;
  node::DispatcherTables dispatcher_tables;
  node::ServicePollTable polls;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static Dispatcher d;
  node::DispatcherContext context{d.control, d.dispatcher_tables, d.polls, {}};
  context.handlers.is_bus_identifier = [](std::string_view text, std::size_t limit) {
    return !text.empty() && text.size() <= limit;
  };
  context.handlers.is_program_bus_open = [] { return true; };
  context.handlers.set_program_runtime = [](std::string_view, std::string_view, std::int64_t) {
    return true;
  };
  const std::uint8_t mode = data[0];
  node::Packet packet =
      node::parse_packet(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (mode & 1) packet.to = kLocal;
  if (mode & 2) packet.hops = 0;
  if (mode & 4) packet.ttl = 3;
  packet.remote_host = "127.0.0.1";
  packet.remote_port = 40128;
  const node::PacketOrigin origin{node::ArrivalPath::link, 1, packet.from};
  node::handle_packet(context, packet, origin);
  return 0;
}
