// Writing and reading the packet text form, with a small and a 64 KiB payload.

#include <benchmark/benchmark.h>

#include <string>

#include "node/core/packet.h"

namespace node {
namespace {

Packet bench_packet(std::size_t payload_size) {
  Packet p;
  p.id = "0123456789abcdef0123456789abcdef_123456789012_42";
  p.from = "0123456789abcdef0123456789abcdef";
  p.to = "fedcba9876543210fedcba9876543210";
  p.category = "DATA";
  p.type = "CHAT";
  p.timestamp = 1700000000;
  p.ttl = 8;
  p.listen_port = 40127;
  p.payload.assign(payload_size, 'x');
  return p;
}

void BM_SerializePacket(benchmark::State& state) {
  const Packet p = bench_packet(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = serialize_packet(p);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SerializePacket)->Arg(64)->Arg(64 * 1024);

void BM_ParsePacket(benchmark::State& state) {
  const std::string text = serialize_packet(bench_packet(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    Packet p = parse_packet(text);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ParsePacket)->Arg(64)->Arg(64 * 1024);

}  // namespace
}  // namespace node
