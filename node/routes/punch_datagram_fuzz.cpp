// Fuzz target: what the UDP punch socket reads from strangers: the
// "7V7-PUNCH/1" datagram (as the receiver takes it, at most one UDP
// payload), the PUNCH_REQUEST and PUNCH_READY bodies and the relay circuit
// record. Whatever is accepted is written out by the node's own writer and
// must read again to the same record, and a datagram is taken exactly when
// a reading of its own takes it: the "7V7-PUNCH/1" line, header lines to
// the first empty line, and a payload of exactly the first "payload_size"
// line's decimal count of bytes. The first byte picks the reader
// (mode % 6); mode 4 hands the datagram to a punch transport as its
// receive thread does (DISCOVER, OBSERVED, PROBE, PROBE_ACK, KEEPALIVE,
// DATA), on a transport that was never started: it has no socket, so its
// answers go nowhere. Mode 5 sends it over loopback to a running
// transport's receive loop, then a DISCOVER of the target's own, whose
// OBSERVED must come back: the loop took the input and goes on. Every
// answer the transport sends must be a datagram the reading here takes.
// The running transport's clock moves on a minute with each input, so the
// tickets and answer allowance of an input are gone by the next.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

// The payload of `data` as a reading of its own finds it; nullopt when it
// is no whole datagram.
std::optional<std::string_view> own_payload(std::string_view data) {
  const std::size_t end = data.find("\n\n");
  if (end == std::string_view::npos || !data.starts_with("7V7-PUNCH/1\n") || end < 11) {
    return std::nullopt;
  }
  const std::string_view header = data.substr(0, end);
  const std::string_view payload = data.substr(end + 2);
  for (std::size_t start = 12; start <= header.size();) {
    const std::size_t stop = std::min(header.find('\n', start), header.size());
    const std::string_view line = header.substr(start, stop - start);
    start = stop + 1;
    if (!line.starts_with("payload_size=")) continue;
    std::string_view digits = line.substr(13);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.size() > 18) return std::nullopt;  // past any datagram's size
    std::uint64_t count = 0;
    for (const char c : digits) count = count * 10 + static_cast<std::uint64_t>(c - '0');
    if (count != payload.size()) return std::nullopt;
    return payload;
  }
  return std::nullopt;
}

void check_datagram(std::string_view data) {
  const auto datagram = node::read_punch_datagram(data);
  const std::optional<std::string_view> payload = own_payload(data);
  if (datagram.has_value() != payload.has_value() ||
      (datagram && datagram->payload != *payload)) {
    std::fprintf(stderr, "punch datagram: %s, a reading of its own %s\n",
                 datagram ? "taken" : "refused", payload ? "takes it" : "refuses it");
    std::abort();
  }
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

// The handled datagrams' clock: a second on per input, so that answers,
// the strangers' budget and tickets come and go as the inputs go by.
std::atomic<std::int64_t> handling_clock{1700000000};

node::PunchTransport& transport() {
  static node::PunchTransport* instance = [] {
    node::PunchTransportOptions options;
    options.own_id = std::string(32, 'a');
    options.packet_handler = [](const node::Packet&) {};
    options.unix_now = [] { return handling_clock.load(); };
    options.steady_ms = [] { return handling_clock.load() * 1000; };
    return new node::PunchTransport(std::move(options));  // lives until the process ends
  }();
  return *instance;
}

std::atomic<std::int64_t> running_clock{1700000000};

// A running transport on a free UDP port, and the socket the target sends
// from.
struct Running {
  Running() {
    node::PunchTransportOptions options;
    options.own_id = std::string(32, 'a');
    options.packet_handler = [](const node::Packet&) {};
    options.unix_now = [] { return running_clock.load(); };
    options.steady_ms = [] { return running_clock.load() * 1000; };
    transport = new node::PunchTransport(std::move(options));  // lives until the process ends
    auto bound = platform::net::UdpSocket::bind("127.0.0.1", 0);
    if (!transport->start(0) || transport->port() == 0 || !bound) std::abort();
    sender = std::move(*bound);
  }
  node::PunchTransport* transport = nullptr;
  platform::net::UdpSocket sender;
  std::uint64_t syncs = 0;
};

void check_answer(std::string_view answer) {
  if (!own_payload(answer)) {
    std::fprintf(stderr, "punch transport: an answer that is no whole datagram\n");
    std::abort();
  }
}

void send_to_receiver(std::string_view datagram) {
  static Running* running = new Running();
  running_clock += 60;
  const std::uint16_t port = running->transport->port();
  if (!datagram.empty()) (void)running->sender.send_to("127.0.0.1", port, datagram);
  const std::string nonce = "sync" + std::to_string(1000000000000000 + ++running->syncs);
  node::PunchFields discover{{"kind", "DISCOVER"}, {"node_id", std::string(32, 'c')},
                             {"nonce", nonce}};
  if (!running->sender.send_to("127.0.0.1", port, node::format_punch_datagram(discover, {}))) {
    std::abort();
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    const platform::net::Datagram answer =
        running->sender.recv_from(std::chrono::milliseconds(1000), 65536);
    if (!answer.ok()) continue;
    check_answer(answer.data);
    const auto read = node::read_punch_datagram(answer.data);
    if (read && node::get_punch_field(read->fields, "kind") == "OBSERVED" &&
        node::get_punch_field(read->fields, "nonce") == nonce) {
      return;
    }
  }
  std::fprintf(stderr, "punch transport: the receive loop no longer answers\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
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
      // From one of 1000 addresses in turn, as a flood from many comes.
      static unsigned handled = 0;
      const unsigned source = handled++ % 1000;
      ++handling_clock;
      platform::net::Datagram datagram;
      datagram.status = platform::net::IoStatus::ok;
      datagram.data = std::string(text.substr(0, 65536));
      datagram.host =
          "127.0." + std::to_string(source / 250) + "." + std::to_string(source % 250 + 1);
      datagram.port = 40200;
      transport().handle_datagram(datagram);
      break;
    }
    case 5:
      send_to_receiver(text.substr(0, 65507));
      break;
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
