// Records that strangers' offers make: 1,024 and 4,096 of them added
// through the record gate (15 from each source address, as a flood from
// many addresses sends them). The time of the adds (what the packets' own
// threads pay, under the lock every envelope takes) should not grow with the
// number held; `write_ms_per_record` is the write that follows (the state
// file and one durable key archive file per record, off that lock). The
// memory a record leaves should be what it holds: the second benchmark adds
// them from 64 threads, as link readers do, and reports the resident bytes
// per record.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node/core/crypto_state.h"
#include "node/core/test_temp_dir.h"
#include "platform/files/files.h"
#include "platform/proc/proc.h"

namespace node {
namespace {

// Under the heap settings of the node's programs.
const bool kHeapKept = (platform::proc::keep_heap_for_packets(), true);

constexpr std::size_t kRecordsPerSource = 15;
const std::string kLocal = "00000000000000000000000000000001";
const std::string kOffer(64, 'a');

std::string stranger_id(std::size_t i) {
  char text[33];
  std::snprintf(text, sizeof text, "f%031zx", i);
  return text;
}

std::string source_of(std::size_t i) {
  const std::size_t source = i / kRecordsPerSource;
  return "10." + std::to_string(source / 65536) + "." + std::to_string(source / 256 % 256) + "." +
         std::to_string(source % 256);
}

// Resident bytes of this process; 0 when they cannot be read.
std::int64_t resident_bytes() {
  const std::optional<std::string> statm = platform::files::read_file("/proc/self/statm");
  if (!statm) return 0;
  std::int64_t size = 0;
  std::int64_t resident = 0;
  if (std::sscanf(statm->c_str(), "%ld %ld", &size, &resident) != 2) return 0;
  return resident * 4096;
}

// The records [from, to) from their sources; false when one was refused.
bool add_strangers(CryptoState& crypto, PacketRecordGate& gate, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (!crypto.accept_offer(stranger_id(i), kOffer, kLocal, &gate, source_of(i)).ok) return false;
  }
  return true;
}

// A fresh state in a folder of its own, and the resident bytes before it
// was filled.
struct Fill {
  Fill()
      : dir(std::make_unique<testing::TempDir>()),
        crypto(
            std::make_unique<CryptoState>(CryptoStateOptions{dir->path(), *dir / "user.key", {}})),
        before(resident_bytes()) {}
  // Resident bytes per record that the `count` records added.
  std::int64_t resident_per_record(std::size_t count) const {
    return (resident_bytes() - before) / static_cast<std::int64_t>(count);
  }

  std::unique_ptr<testing::TempDir> dir;
  std::unique_ptr<CryptoState> crypto;
  PacketRecordGate gate;
  std::int64_t before = 0;
};

void BM_AddStrangerRecords(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::int64_t resident_per_record = 0;
  double write_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Fill fill;
    state.ResumeTiming();
    if (!add_strangers(*fill.crypto, fill.gate, 0, count)) {
      state.SkipWithError("a record was refused");
    }
    state.PauseTiming();
    if (resident_per_record == 0) resident_per_record = fill.resident_per_record(count);
    const auto start = std::chrono::steady_clock::now();
    fill.crypto.reset();  // writes what waits for the batch
    write_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fill.dir.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(state.range(0));
  state.counters["us_per_record"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  state.counters["write_ms_per_record"] =
      write_seconds * 1000 / static_cast<double>(count * state.iterations());
  state.counters["rss_bytes_per_record"] = static_cast<double>(resident_per_record);
}

void BM_AddStrangerRecordsOnThreads(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kThreads = 64;
  std::int64_t resident_per_record = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Fill fill;
    state.ResumeTiming();
    std::vector<std::thread> readers;
    std::vector<char> refusals(kThreads, 0);
    for (std::size_t t = 0; t < kThreads; ++t) {
      readers.emplace_back([&, t] {
        const std::size_t share = count / kThreads;
        refusals[t] = !add_strangers(*fill.crypto, fill.gate, t * share, (t + 1) * share);
      });
    }
    for (std::thread& reader : readers) reader.join();
    bool refused = false;
    for (char r : refusals) refused = refused || r != 0;
    if (refused) state.SkipWithError("a record was refused");
    state.PauseTiming();
    if (resident_per_record == 0) resident_per_record = fill.resident_per_record(count);
    fill.crypto.reset();
    fill.dir.reset();
    state.ResumeTiming();
  }
  state.counters["rss_bytes_per_record"] = static_cast<double>(resident_per_record);
}

// Each iteration ends with a write of a durable file per record: a few
// iterations are enough.
BENCHMARK(BM_AddStrangerRecords)
    ->Arg(1024)
    ->Arg(4096)
    ->Iterations(3)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddStrangerRecordsOnThreads)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace node
