#pragma once
// Games and stakes ended outside the players' own actions: the stake
// finalisation pass that every arbiter run makes while its finance
// database is open, and the operator's abort of one game.

#include <cstdint>
#include <string_view>

#include "chess/arbiter/run_context.h"
#include "chess/arbiter/stake_ledger.h"
#include "chess/model/chess_bus.h"
#include "chess/model/chess_store.h"

namespace chess {

// Keeps the arbiter's heartbeat, then brings every unsettled stake to its
// end: stakes of offers that closed or expired and of games that never
// came to be are refunded, games whose stake is "accepting" or "aborting"
// are ended by a technical abort, and every finished paid game sends both
// players its end again and pays out or refunds by its result. Running
// games with an "active" stake are left alone. Throws StakeError or
// std::runtime_error on the first failure; stakes settled before it stay
// settled. `now_ms` is Unix milliseconds.
void technical_abort_game(ChessStore& store, ChessBusStore& bus, StakeLedger& ledger,
                          std::int64_t now_ms);

// The operator ends one game of this arbiter by a technical abort (a
// finished game is not aborted again), archives it, queues its decision to
// both players and every watching spectator, and settles a paid game's
// stake. Holds the arbiter lock throughout. Prints "Game archived; ..." and
// returns 0; throws std::runtime_error on failure (the command line prints
// "abort: " and the text).
int abort_game(const RunContext& run, std::string_view chess_database_path,
               std::string_view bus_path, std::string_view game_id);

}  // namespace chess
