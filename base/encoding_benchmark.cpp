// Base64 of the sizes the envelopes carry.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding.h"

namespace base {
namespace {

void BM_Base64Encode(benchmark::State& state) {
  const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(encode_base64(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Base64Decode(benchmark::State& state) {
  const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5a);
  const std::string text = encode_base64(data);
  for (auto _ : state) benchmark::DoNotOptimize(decode_base64_text(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Base64Encode)->Arg(1 << 10)->Arg(64 << 10);
BENCHMARK(BM_Base64Decode)->Arg(1 << 10)->Arg(64 << 10);

}  // namespace
}  // namespace base
