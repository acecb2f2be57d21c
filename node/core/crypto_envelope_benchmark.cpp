// Sealing and opening one envelope of a 1 KiB and a 64 KiB payload.

#include <benchmark/benchmark.h>

#include <string>

#include "node/core/crypto_envelope.h"
#include "node/core/crypto_state.h"
#include "node/core/test_temp_dir.h"
#include "platform/proc/proc.h"

namespace node {
namespace {

// Under the heap settings of the node's programs.
const bool kHeapKept = (platform::proc::keep_heap_for_packets(), true);

const std::string kFrom = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kTo = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

Packet payload_packet(std::size_t size) {
  Packet p = init_packet();
  p.id = kFrom + "_1_1";
  p.from = kFrom;
  p.to = kTo;
  p.category = "DATA";
  p.type = "CHAT";
  p.timestamp = 1700000000;
  p.ttl = 5;
  p.payload.assign(size, 'x');
  p.payload_size = static_cast<std::int32_t>(size);
  return p;
}

void BM_SealEnvelope(benchmark::State& state) {
  testing::TempDir dir;
  CryptoState crypto(CryptoStateOptions{dir.path(), dir / "user.key", {}});
  const Packet packet = payload_packet(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(seal_packet(crypto, packet, {}));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealEnvelope)->Arg(1024)->Arg(65536);

void BM_OpenEnvelope(benchmark::State& state) {
  testing::TempDir dir;
  CryptoState crypto(CryptoStateOptions{dir.path(), dir / "user.key", {}});
  const Packet sealed =
      *seal_packet(crypto, payload_packet(static_cast<std::size_t>(state.range(0))), {});
  for (auto _ : state) {
    benchmark::DoNotOptimize(open_crypto_envelope(crypto, sealed, kTo));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenEnvelope)->Arg(1024)->Arg(65536);

}  // namespace
}  // namespace node
