#pragma once
// Canonical contract and state texts, the stable hash that names them, and
// the display texts of a game (numbered move list, game record).
//
// Lines end in a bare "\n". Number lines are key=decimal, word lines
// key=word, length-prefixed lines key=<byte length>:<bytes unchanged>.
// Contract text "kiv-chess-contract-v1"; state text "kiv-chess-state-v2",
// or "kiv-chess-state-v3" with the position FEN for rules_version above 2.

#include <string>
#include <string_view>
#include <vector>

#include "chess/model/game_records.h"

namespace chess {

// 64-bit FNV-1a of the bytes as 16 lowercase hex digits. A checksum for
// agreement and naming, not a cryptographic digest.
std::string stable_hash(std::string_view bytes);

std::string serialize_contract(const GameContract& contract);
std::string contract_hash(const GameContract& contract);

// The state text; the history, start label, last notation, position keys
// and the stored state hash are not part of it.
std::string serialize_game_state(const GameStateCore& state);
// stable_hash of the state text: the value to keep in state.state_hash.
std::string compute_state_hash(const GameStateCore& state);

// "1.pe2-e4 pe7-e5 2.Ng1-f3 drawoffer drawagree 1/2-1/2".
std::string format_move_list(const std::vector<GameEvent>& history);
// start_label, "\n", move list; only the one that is not empty when the
// other is.
std::string format_game_record(const GameStateCore& state, const std::vector<GameEvent>& history);

}  // namespace chess
