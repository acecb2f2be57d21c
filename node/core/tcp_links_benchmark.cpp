// A flood of connections at once against the node's accept loop, beside
// its floor: a bare listener whose accept loop only keeps what it takes,
// with the node's listen queue (and with the 10 it had before). Each client gives its connect
// 1 s, as a peer's first connect does; the counters tell how many made it.
// Run inside a network namespace (tests/netns_exec): it listens on
// 127.0.0.1.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "node/core/peer_directory.h"
#include "node/core/tcp_links.h"
#include "node/core/test_temp_dir.h"
#include "platform/net/net.h"

namespace node {
namespace {

namespace net = platform::net;
using namespace std::chrono_literals;

constexpr char kHost[] = "127.0.0.1";
constexpr auto kClientConnectTimeout = 1000ms;

std::uint16_t free_port() {
  std::optional<net::TcpListener> probe = net::TcpListener::bind(kHost, 0);
  return probe ? probe->port() : 0;
}

// Opens `n` connections at once, each from its own thread; returns how many
// connected and, in `seconds`, how long the whole flood took.
int flood(std::uint16_t port, int n, double& seconds) {
  std::atomic<int> connected{0};
  std::mutex mutex;
  std::vector<net::TcpStream> streams;
  streams.reserve(static_cast<std::size_t>(n));
  std::vector<std::thread> clients;
  clients.reserve(static_cast<std::size_t>(n));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    clients.emplace_back([&] {
      std::optional<net::TcpStream> s = net::TcpStream::connect(kHost, port, kClientConnectTimeout);
      if (!s) return;
      ++connected;
      std::lock_guard<std::mutex> lock(mutex);
      streams.push_back(std::move(*s));
    });
  }
  for (std::thread& t : clients) t.join();
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return connected.load();
}

void report(benchmark::State& state, int n, int connected_total, int rounds) {
  state.counters["connected"] = static_cast<double>(connected_total) / rounds;
  state.counters["timed_out"] = static_cast<double>(n) - state.counters["connected"];
}

void BM_AcceptFloodTransportLinks(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  testing::TempDir dir;
  PeerDirectory peers;
  TransportLinks links(dir.path(), {}, &peers);
  links.set_bind_address(kHost);
  links.set_tcp_port(free_port());
  if (!links.listen_tcp([](const Packet&) {})) {
    state.SkipWithError("no listening port");
    return;
  }
  int connected = 0;
  int rounds = 0;
  for (auto _ : state) {
    double seconds = 0;
    connected += flood(static_cast<std::uint16_t>(links.tcp_port()), n, seconds);
    ++rounds;
    state.SetIterationTime(seconds);
    state.PauseTiming();
    // The clients closed: their links end before the next round.
    while (links.link_count() > 0) std::this_thread::sleep_for(10ms);
    state.ResumeTiming();
  }
  report(state, n, connected, rounds);
  links.stop_transport_links();
}
BENCHMARK(BM_AcceptFloodTransportLinks)
    ->Arg(600)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The floor: accept and keep, nothing else, with a listen queue of the
// second argument (the node's, and the 10 it had before).
void BM_AcceptFloodFloor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::optional<net::TcpListener> listener =
      net::TcpListener::bind(kHost, 0, static_cast<int>(state.range(1)));
  if (!listener) {
    state.SkipWithError("no listening port");
    return;
  }
  std::atomic<bool> running{true};
  std::mutex mutex;
  std::vector<net::TcpStream> accepted;
  std::thread acceptor([&] {
    while (running) {
      std::optional<net::TcpStream> s = listener->accept(100ms);
      if (!s) continue;
      std::lock_guard<std::mutex> lock(mutex);
      accepted.push_back(std::move(*s));
    }
  });
  int connected = 0;
  int rounds = 0;
  for (auto _ : state) {
    double seconds = 0;
    connected += flood(listener->port(), n, seconds);
    ++rounds;
    state.SetIterationTime(seconds);
    state.PauseTiming();
    {
      std::lock_guard<std::mutex> lock(mutex);
      accepted.clear();
    }
    state.ResumeTiming();
  }
  running = false;
  listener->close();
  acceptor.join();
  report(state, n, connected, rounds);
}
BENCHMARK(BM_AcceptFloodFloor)
    ->Args({600, kListenBacklog})
    ->Args({600, 10})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace node
