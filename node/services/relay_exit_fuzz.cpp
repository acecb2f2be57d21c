// Fuzz target: the exit's pump of a relayed TCP session, which reads what
// the destination (a stranger's server) sends and carries it to the client
// as RELAY_DATA. The exit permits kClient, whose tunnel is active, and may
// reach 127.0.0.1 only; each input opens a session to a listener of this
// process, which plays the destination. The first byte is a mode: bit 0
// clear, the rest after the second byte is sent at once; set, its first
// 64 pieces of (second byte + 1) bytes go one by one, each once the one
// before has come out, and what is left after them at once; bit 1 set, the
// client closes the session once every byte has come out, otherwise the
// destination closes its end. Every byte the destination sent must come
// out once and in order, in RELAY_DATA of 1 to 4096 bytes each addressed
// to the client for this session, counted as the session's bytes out; a
// close by the destination ends in one RELAY_CLOSE, one by the client in
// none. Each input's session is gone and its thread waited for after it.
// Run it inside a private network namespace (scripts/fuzz.sh does).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/packet.h"
#include "node/services/relay_manager.h"
#include "platform/net/net.h"
#include "tests/support/fuzz_scratch.h"

namespace {

namespace net = platform::net;

const std::string kClient = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kExit = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
const std::string kRelayId = kClient + "_1_0";
constexpr std::chrono::seconds kWait{10};
constexpr std::size_t kPieces = 64;

// What the exit sent, in order.
class Sent {
 public:
  void add(const node::Packet& packet) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      packets_.push_back(packet);
    }
    changed_.notify_all();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.clear();
  }
  // Waits until `done` holds for the packets; false after kWait.
  template <class Done>
  bool wait(Done done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return done(packets_); });
  }
  std::vector<node::Packet> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<node::Packet> packets_;
};

Sent& sent() {
  static Sent* instance = new Sent();  // lives until the process ends
  return *instance;
}

node::Packet from_client(std::string_view type) {
  node::Packet p = node::init_packet();
  p.id = "fuzz";
  p.from = kClient;
  p.to = kExit;
  p.category = std::string(node::PacketCategory::kRelay);
  p.type = std::string(type);
  p.relay_id = kRelayId;
  p.reply_to = kRelayId;
  p.client_node_id = kClient;
  p.exit_node_id = kExit;
  return p;
}

struct Exit {
  node::RelayManager relays;
  net::TcpListener destination;
};

Exit& exit_node() {
  static Exit* instance = [] {
    // The pump's lines on the console would drown the fuzzer's own.
    std::cout.setstate(std::ios::badbit);
    auto* made = new Exit();  // lives until the process ends
    made->relays.set_relay_node_id(kExit);
    made->relays.set_node_dir(testing_support::fuzz_scratch_folder());
    made->relays.set_relay_sender([](const node::Packet& p) { sent().add(p); });
    made->relays.set_address_policy([](const std::string& address) {
      return address == "127.0.0.1";
    });
    made->relays.enable_relays();
    std::optional<net::TcpListener> listener = net::TcpListener::bind("127.0.0.1", 0);
    if (!listener || !made->relays.allow_relay_peer(kClient)) std::abort();
    made->destination = std::move(*listener);
    made->relays.on_relay_packet(from_client("RELAY_REQUEST"));
    if (!sent().wait([](const std::vector<node::Packet>& p) {
          return !p.empty() && p.back().type == "RELAY_APPROVE";
        })) {
      std::abort();
    }
    return made;
  }();
  return *instance;
}

[[noreturn]] void differ(const char* what) {
  std::fprintf(stderr, "relay exit: %s\n", what);
  std::abort();
}

bool is_data(const node::Packet& p) { return p.type == "RELAY_DATA"; }

std::size_t data_bytes(const std::vector<node::Packet>& packets) {
  std::size_t total = 0;
  for (const node::Packet& p : packets) total += is_data(p) ? p.payload.size() : 0;
  return total;
}

// Every packet the session sent after its RELAY_OPEN_OK, checked; the
// bytes of its RELAY_DATA joined.
std::string check_session(const std::vector<node::Packet>& packets, const std::string& session,
                          bool closed_by_destination) {
  std::string carried;
  std::size_t closes = 0;
  for (const node::Packet& p : packets) {
    if (p.to != kClient || p.category != node::PacketCategory::kRelay ||
        p.session_id != session || p.relay_id != kRelayId || p.client_node_id != kClient ||
        p.exit_node_id != kExit || p.ttl != 1 || p.hop_count != 0) {
      differ("a packet not addressed as the session's");
    }
    if (p.type == "RELAY_OPEN_OK") continue;
    if (closes != 0) differ("a packet after the close");
    if (p.type == "RELAY_CLOSE") {
      ++closes;
    } else if (!is_data(p) || p.payload.empty() || p.payload.size() > node::kRelayTcpChunk) {
      differ("a packet that is no RELAY_DATA of 1 to 4096 bytes");
    } else {
      carried += p.payload;
    }
  }
  if (closes != (closed_by_destination ? 1u : 0u)) differ("the close is not the end it had");
  return carried;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static std::uint64_t inputs = 0;
  Exit& exit = exit_node();
  const bool in_pieces = (data[0] & 1) != 0;
  const bool closed_by_destination = (data[0] & 2) == 0;
  const std::size_t piece = in_pieces ? std::size_t{data[1]} + 1 : size;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string session = kClient + "_2_" + std::to_string(++inputs);

  sent().clear();
  node::Packet open = from_client("RELAY_OPEN");
  open.ttl = 1;
  open.session_id = session;
  open.destination_host = "127.0.0.1";
  open.destination_port = exit.destination.port();
  exit.relays.on_relay_packet(open);
  std::optional<net::TcpStream> far = exit.destination.accept(kWait);
  if (!far || !sent().wait([](const std::vector<node::Packet>& p) {
        return !p.empty() && p.front().type == "RELAY_OPEN_OK";
      })) {
    differ("the session did not open");
  }
  for (std::size_t at = 0, count = 1; at < bytes.size(); ++count) {
    const std::string_view part = bytes.substr(at, count <= kPieces ? piece : bytes.size());
    at += part.size();
    if (!far->send_all(part).ok()) differ("the exit stopped reading");
    if (!sent().wait([at](const std::vector<node::Packet>& p) {
          return data_bytes(p) >= at;
        })) {
      differ("bytes the destination sent did not come out");
    }
  }
  if (exit.relays.relay_traffic_of_peer(kClient).bytes_out !=
      static_cast<std::int64_t>(bytes.size())) {
    differ("the session's bytes out are not the bytes it carried");
  }
  if (closed_by_destination) {
    far->shutdown();
    if (!sent().wait([](const std::vector<node::Packet>& p) {
          return !p.empty() && p.back().type == "RELAY_CLOSE";
        })) {
      differ("the destination's close was not carried");
    }
  } else {
    node::Packet close = from_client("RELAY_CLOSE");
    close.ttl = 1;
    close.session_id = session;
    exit.relays.on_relay_packet(close);
  }
  if (!exit.relays.wait_for_threads(kWait) || exit.relays.session_count() != 0) {
    differ("the session outlived its close");
  }
  if (check_session(sent().packets(), session, closed_by_destination) != bytes) {
    differ("the bytes carried are not the destination's");
  }
  sent().clear();  // nothing of the input outlives it
  return 0;
}
