// Fuzz target: what the UDP punch socket reads from strangers: the
// "7V7-PUNCH/1" datagram (as the receiver takes it, at most one UDP
// payload), the PUNCH_REQUEST and PUNCH_READY bodies and the relay circuit
// record. Whatever is accepted is written out by the node's own writer and
// must read again to the same record. The first byte picks the reader
// (mode % 5); mode 4 hands the datagram to a punch transport as its
// receive thread does (DISCOVER, OBSERVED, PROBE, PROBE_ACK, KEEPALIVE,
// DATA), on a transport that was never started: it has no socket, so its
// answers go nowhere.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "node/routes/punch_records.h"
#include "node/routes/punch_transport.h"
#include "platform/net/net.h"

namespace {

[[noreturn]] void differ(const char* what) {
  std::fprintf(stderr, "punch records: %s changed when written and read again\n", what);
  std::abort();
}

bool same(const node::PunchRecord& a, const node::PunchRecord& b) {
  return a.punch_id == b.punch_id && a.origin == b.origin && a.target == b.target &&
         a.host == b.host && a.ticket == b.ticket && a.port == b.port &&
         a.created_at == b.created_at;
}

void check_datagram(std::string_view data) {
  const auto datagram = node::read_punch_datagram(data);
  for (const std::string_view name : {"type", "punch_id", "node_id", "host", "port"}) {
    if (datagram) (void)node::get_punch_field(datagram->fields, name);
  }
  (void)node::parse_punch_datagram(data.substr(0, data.find("\n\n")));
  if (!datagram) return;
  if (datagram->fields.count("payload_size") != 0) {
    // Read as a field, written once as the real size.
    node::PunchFields fields = datagram->fields;
    fields.erase("payload_size");
    const auto again =
        node::read_punch_datagram(node::format_punch_datagram(fields, datagram->payload));
    if (!again || again->payload != datagram->payload) differ("the datagram");
    node::PunchFields read = again->fields;
    read.erase("payload_size");
    if (read != fields) differ("the datagram's fields");
  }
  if (const auto port = node::parse_port_text(node::get_punch_field(datagram->fields, "port"))) {
    if (*port < 1 || *port > 65535) std::abort();
  }
}

node::PunchTransport& transport() {
  static node::PunchTransport* instance = [] {
    node::PunchTransportOptions options;
    options.own_id = std::string(32, 'a');
    options.packet_handler = [](const node::Packet&) {};
    options.unix_now = [] { return std::int64_t{1700000000}; };
    options.steady_ms = [] { return std::int64_t{5000000}; };
    return new node::PunchTransport(std::move(options));  // lives until the process ends
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      check_datagram(text.substr(0, 65507));
      break;
    case 1: {
      node::PunchRecord request;
      if (!node::parse_punch_request(text, request)) break;
      node::PunchRecord again;
      if (!node::parse_punch_request(node::format_punch_request(request), again) ||
          !same(request, again)) {
        differ("PUNCH_REQUEST");
      }
      break;
    }
    case 2: {
      node::PunchRecord ready;
      if (!node::parse_punch_ready(text, ready)) break;
      node::PunchRecord again;
      if (!node::parse_punch_ready(node::format_punch_ready(ready), again) || !same(ready, again)) {
        differ("PUNCH_READY");
      }
      break;
    }
    case 4: {
      platform::net::Datagram datagram;
      datagram.status = platform::net::IoStatus::ok;
      datagram.data = std::string(text.substr(0, 65536));
      datagram.host = "127.0.0.1";
      datagram.port = 40200;
      transport().handle_datagram(datagram);
      break;
    }
    default: {
      node::CircuitRecord circuit;
      if (!node::parse_circuit_record(text, circuit)) break;
      node::CircuitRecord again;
      if (!node::parse_circuit_record(node::format_circuit_record(circuit), again) ||
          again.circuit_id != circuit.circuit_id || again.origin != circuit.origin ||
          again.target != circuit.target || again.created_at != circuit.created_at) {
        differ("the circuit record");
      }
      break;
    }
  }
  return 0;
}
