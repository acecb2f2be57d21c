#pragma once
// One arbiter run (--arbiter-once): under the arbiter lock it opens the
// chess store and the program bus, settles paid games, returns stale
// claims, does the daily upkeep, ends at most one game whose time ran out
// or else handles at most one request a player's node sent, and exits.

#include <cstdint>
#include <functional>
#include <string_view>

#include "chess/arbiter/run_context.h"

namespace chess {

// Exit code 0 when the run ended normally (also after a rejected request),
// 1 when it failed with a line on the error stream. Throws
// std::runtime_error when the lock is held ("arbiter is already
// processing"), when paid games must pause ("paid games paused: " and the
// ledger's error) or when the stake pass fails. `clock_ms` gives Unix
// milliseconds and is read again at every use.
int run_arbiter_once(const RunContext& run, std::string_view chess_database_path,
                     std::string_view bus_path, std::function<std::int64_t()> clock_ms);

}  // namespace chess
