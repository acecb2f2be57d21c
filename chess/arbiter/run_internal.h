#pragma once
// Pieces the runs of this folder share. Included only by chess/arbiter.

#include <cstdint>
#include <string>
#include <string_view>

#include "chess/arbiter/run_context.h"
#include "chess/model/chess_bus.h"
#include "chess/model/chess_store.h"

namespace chess {

// The store's clock for one run: the run's start time.
inline ChessStore::Clock fixed_clock(const RunContext& run) {
  return [now_ms = run.now_ms] { return now_ms; };
}

// Opens both stores; on failure prints "database open failed: " and the
// error text and returns false.
bool open_run_stores(const RunContext& run, std::string_view chess_database_path,
                     std::string_view bus_path, ChessStore& store, ChessBusStore& bus);

}  // namespace chess
