// What a stranger's packet costs the route store: each packet from a new
// made-up id at one of 700 addresses, on a full soft-peer table, from one
// thread and from several at once (the readers of a flood).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "node/core/peer_directory.h"
#include "node/core/test_temp_dir.h"
#include "node/routes/route_store.h"

namespace node {
namespace {

std::string made_up_id(std::uint64_t n) {
  char id[33];
  std::snprintf(id, sizeof id, "%032llx", static_cast<unsigned long long>(n + 1));
  return id;
}

Peer stranger(std::uint64_t n) {
  const std::uint64_t at = n % 700;
  return Peer{made_up_id(n),
              "10.1." + std::to_string(at / 250) + "." + std::to_string(at % 250 + 1), 40127};
}

// One node directory, its lock and directory, shared by the threads of a run.
struct Store {
  Store() {
    directory.set_own_node_id(std::string(32, '0'));
    RouteStoreOptions options;
    options.dir = dir.path();
    options.own_id = std::string(32, '0');
    options.route_file_mutex = &mutex;
    options.directory = &directory;
    store = std::make_unique<RouteStore>(std::move(options));
    for (std::uint64_t n = 0; n < kMaxSoftPeers; ++n) store->refresh_peer_entry(stranger(n));
    store->flush();
  }
  testing::TempDir dir;
  platform::Mutex mutex;
  PeerDirectory directory;
  std::unique_ptr<RouteStore> store;
};

Store* shared_store = nullptr;
std::atomic<std::uint64_t> next_id{1'000'000};

void StrangerPacket(benchmark::State& state) {
  if (state.thread_index() == 0) shared_store = new Store;
  for (auto _ : state) {
    shared_store->store->refresh_peer_entry(stranger(next_id++));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    shared_store->store->flush();
    delete shared_store;
    shared_store = nullptr;
  }
}
BENCHMARK(StrangerPacket)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace node
