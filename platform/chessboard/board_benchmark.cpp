// Perft speed of the move generator, in leaf nodes per second.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "platform/chessboard/board.h"

namespace platform::chessboard {
namespace {

void run_perft(benchmark::State& state, const char* fen, bool chess960) {
  const Board board(fen, chess960);
  const int depth = static_cast<int>(state.range(0));
  std::uint64_t nodes = 0;
  for (auto _ : state) {
    const std::uint64_t count = board.perft(depth);
    benchmark::DoNotOptimize(count);
    nodes += count;
  }
  state.counters["nodes_per_second"] =
      benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsRate);
}

void BM_PerftStart(benchmark::State& state) {
  run_perft(state, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", false);
}
BENCHMARK(BM_PerftStart)->Arg(5)->Arg(6)->Unit(benchmark::kMillisecond);

void BM_PerftKiwipete(benchmark::State& state) {
  run_perft(state, "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", false);
}
BENCHMARK(BM_PerftKiwipete)->Arg(4)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_PerftChess960(benchmark::State& state) {
  run_perft(state, "bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w HFhf - 2 9", true);
}
BENCHMARK(BM_PerftChess960)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace platform::chessboard
