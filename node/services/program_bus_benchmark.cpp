// Claim-and-complete throughput of the program bus, beside a plain
// insert-and-update loop on a table of the same shape with the same pragmas.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "base/store_connection.h"
#include "node/services/program_bus.h"

namespace node {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() /
              ("program_bus_bench_" + std::to_string(std::random_device{}()))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Inserts `count` pending program_to_node rows in one transaction, created
// in the last minute or (when `is_stale`) long ago; four a second, or (when
// `is_burst`) all in one second with 1 KiB payloads, as a program's burst.
void fill_bus(base::StoreConnection& writer, std::int64_t first, std::int64_t count, bool is_stale,
              bool is_burst) {
  base::StoreLock lock(writer);
  base::StoreTransaction tx(lock.handle(), nullptr);
  base::StoreStatement insert(lock.handle(),
                              "INSERT INTO bus_messages (message_id, direction, kind, program_id, "
                              "command, peer_node_id, payload, created_at) VALUES "
                              "(?1, 'program_to_node', 'request', 'org.kivnodes.vedevez', "
                              "'vedevez', 'peer-node', ?3, ?2);",
                              nullptr);
  const std::string payload =
      is_burst ? std::string(1024, 'p') : std::string("payload text of a finance container");
  for (std::int64_t i = first; i < first + count; ++i) {
    insert.reset();
    insert.bind_text(1, "msg-" + std::to_string(i));
    insert.bind_int64(2, (is_stale ? kNow - 100000 : kNow - 50) + (is_burst ? first : i) / 4);
    insert.bind_text(3, payload);
    (void)insert.run(nullptr);
  }
  (void)tx.commit(nullptr);
}

// Each iteration claims one row and completes it. range(0) pending rows wait
// behind the claimed one, refilled outside the timing; with range(1) they are
// older than the refresh expiry, which then looks at each of them per claim;
// with range(2) each refill shares one second.
void BM_BusClaimAndComplete(benchmark::State& state) {
  const std::int64_t backlog = state.range(0);
  const bool is_stale = state.range(1) != 0;
  const bool is_burst = state.range(2) != 0;
  TempDir dir;
  ProgramBus bus;
  if (!bus.open_program_bus(dir.file("program_bus.sqlite"))) {
    state.SkipWithError("open failed");
    return;
  }
  base::StoreConnection writer;
  (void)writer.open(dir.file("program_bus.sqlite"), "open", {"PRAGMA busy_timeout=5000;"}, nullptr);
  std::int64_t next_id = 0;
  std::int64_t available = 0;
  for (auto _ : state) {
    if (available <= backlog) {
      state.PauseTiming();
      fill_bus(writer, next_id, backlog + 1000, is_stale, is_burst);
      next_id += backlog + 1000;
      available += backlog + 1000;
      state.ResumeTiming();
    }
    ClaimedProgramMessage claimed = bus.claim_next_program_message("node-bench", kNow);
    if (!claimed.found || !bus.complete_program_message(claimed.message.message_id, kNow)) {
      state.SkipWithError("claim or complete failed");
      break;
    }
    --available;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BusClaimAndComplete)
    ->Args({0, 0, 0})
    ->Args({10000, 0, 0})
    ->Args({10000, 1, 0})
    ->Args({1000, 0, 1})
    ->ArgNames({"backlog", "stale", "burst"})
    ->Unit(benchmark::kMicrosecond);

// The same pragmas and row shape: one INSERT and one UPDATE per row, each in
// its own implicit transaction, as the bus's settle step is.
void BM_PlainInsertAndUpdate(benchmark::State& state) {
  TempDir dir;
  base::StoreConnection db;
  if (!db.open(
          dir.file("plain.sqlite"), "open",
          {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=NORMAL;", "PRAGMA busy_timeout=5000;",
           "CREATE TABLE rows (id TEXT PRIMARY KEY, status TEXT NOT NULL, payload TEXT NOT "
           "NULL, created_at INTEGER NOT NULL, completed_at INTEGER);"},
          nullptr)) {
    state.SkipWithError("open failed");
    return;
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    base::StoreLock lock(db);
    const std::string id = "msg-" + std::to_string(i++);
    base::StoreStatement insert(lock.handle(),
                                "INSERT INTO rows (id, status, payload, created_at) VALUES "
                                "(?1, 'pending', 'payload text of a finance container', ?2);",
                                nullptr);
    insert.bind_text(1, id);
    insert.bind_int64(2, kNow);
    base::StoreStatement update(lock.handle(),
                                "UPDATE rows SET status = 'completed', completed_at = ?2 "
                                "WHERE id = ?1 AND status = 'pending';",
                                nullptr);
    update.bind_text(1, id);
    update.bind_int64(2, kNow);
    if (!insert.run(nullptr) || !update.run(nullptr)) {
      state.SkipWithError("statement failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainInsertAndUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace node
