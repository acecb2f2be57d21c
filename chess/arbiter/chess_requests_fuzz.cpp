// Fuzz target: the program bus rows the chess program claims, as another
// node's chess program sends them, through one arbiter run or one replica
// run. Input: a selector byte, the game id, a line feed, the payload. The
// selector picks the run (bit 0: arbiter, else the white player's replica),
// the row's kind (bits 1-2) and, for the arbiter, which player sent it
// (bit 3). One chess.sqlite and program_bus.sqlite serve every input, so
// what an input stores stays for the next ones.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "chess/arbiter/arbiter_run.h"
#include "chess/arbiter/replica_run.h"
#include "chess/model/chess_bus.h"
#include "tests/support/fuzz_scratch.h"

namespace {

constexpr std::string_view kArbiter = "node-arbiter";
constexpr std::string_view kWhite = "node-white";
constexpr std::string_view kBlack = "node-black";
constexpr std::array<std::string_view, 4> kKinds = {"request", "event", "response", "ack"};
constexpr std::int64_t kStartMs = 1700000000000;

struct Stores {
  std::string chess_path;
  std::string bus_path;
  std::int64_t rows = 0;
};

// Each run keeps its own node's id in its bus, as the node writes it.
Stores& stores(bool is_arbiter) {
  static std::array<Stores, 2> made = [] {
    std::array<Stores, 2> all;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto folder = testing_support::fuzz_scratch_folder() / (i == 0 ? "arbiter" : "white");
      std::filesystem::create_directories(folder);
      all[i].chess_path = (folder / "chess.sqlite").string();
      all[i].bus_path = (folder / "program_bus.sqlite").string();
      chess::ChessBusStore bus;
      if (!bus.open_bus_database(all[i].bus_path) ||
          !bus.publish_runtime_value(chess::kRuntimeLocalNodeId, i == 0 ? kArbiter : kWhite,
                                     kStartMs / 1000)) {
        throw std::runtime_error("cannot make the fuzz bus");
      }
    }
    return all;
  }();
  return made[is_arbiter ? 0 : 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t line = rest.find('\n');
  if (line == std::string_view::npos) return 0;
  const bool is_arbiter = (selector & 1) != 0;
  Stores& run_stores = stores(is_arbiter);
  const std::int64_t now_ms = kStartMs + 1000 * ++run_stores.rows;

  chess::ProgramMessage message = chess::init_chess_bus_message();
  message.message_id = "fuzz-" + std::to_string(run_stores.rows);
  message.kind = std::string(kKinds[(selector >> 1) & 3]);
  message.command = std::string(chess::kChessCommand);
  message.peer_node_id = std::string(!is_arbiter           ? kArbiter
                                     : (selector & 8) != 0 ? kBlack
                                                           : kWhite);
  message.game_id = std::string(rest.substr(0, line));
  message.payload = std::string(rest.substr(line + 1));
  message.created_at = now_ms / 1000;
  {
    chess::ChessBusStore bus;
    if (!bus.open_bus_database(run_stores.bus_path) || !bus.enqueue_bus_message(message)) return 0;
  }
  std::ostringstream out;
  std::ostringstream err;
  const chess::RunContext run{out, err, now_ms};
  try {
    if (is_arbiter) {
      (void)chess::run_arbiter_once(run, run_stores.chess_path, run_stores.bus_path,
                                    [now_ms] { return now_ms; });
    } else {
      (void)chess::run_replica_once(run, run_stores.chess_path, run_stores.bus_path, kWhite);
    }
  } catch (const std::runtime_error&) {  // the lock, or paused paid games
  }
  return 0;
}
