// An engine's start on a node directory whose operation log holds a
// million current lines: the log is scanned at every start.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vedevez/core/temp_folder_internal.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

constexpr char kNode[] = "0123456789abcdef0123456789abcdef";

void BM_StartWithLongOperationLog(benchmark::State& state) {
  TempFolder folder;
  std::ofstream(folder.path() / "local_credential.json") << "{\"node_id\":\"" << kNode << "\"}";
  {
    std::ofstream log(folder.path() / (std::string(kNode) + ".vedevez.operation.log"),
                      std::ios::binary);
    const std::string tail = "\tkind\t" + std::string(kNode) + "\t" + std::string(kNode) +
                             "\t\t0.00000000\t\t\t0\t0\tactive\tkind%3Dexternal\n";
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      log << 1700000000 + i << "\top-" << i << tail;
    }
  }
  { VedevezEngine first(folder.path(), nullptr, EngineStartup{}); }
  for (auto _ : state) {
    VedevezEngine engine(folder.path(), nullptr, EngineStartup{});
    benchmark::DoNotOptimize(engine.db());
  }
}
BENCHMARK(BM_StartWithLongOperationLog)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vedevez
