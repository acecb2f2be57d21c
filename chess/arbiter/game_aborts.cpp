// Technical aborts: the stake finalisation pass and the operator's abort.
//
// What one pass does with each unsettled stake:
//   reserved, offer open and not expired      kept
//   reserved, offer gone, closed or expired   creator refunded, open offer withdrawn
//   game missing: accepting, or offer cancelled  both refunded (open offer withdrawn)
//   game missing otherwise                    the pass stops
//   accepting or aborting, game running       technical abort, then as finished
//   active, game running                      kept
//   game finished                             both players told, then payout or refunds
// Each settlement is its own transaction in the finance database, so a
// stake settled before a later stake stops the pass stays settled, and the
// next pass takes up the rest.

#include "chess/arbiter/game_aborts.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "chess/arbiter/arbiter_lock.h"
#include "chess/arbiter/chess_messages.h"
#include "chess/arbiter/run_internal.h"
#include "chess/model/canonical_text.h"
#include "chess/model/chess_defaults.h"
#include "chess/model/decision_exchange.h"
#include "chess/model/event_codec.h"
#include "chess/model/rules_engine.h"

namespace chess {
namespace {

constexpr std::string_view kTechnicalFailure = "arbiter_technical_failure";

[[noreturn]] void fail(std::string text) { throw std::runtime_error(text); }

enum class AbortFailure { none, rejected, snapshot_load, no_snapshot, store };

struct AbortOutcome {
  AbortFailure failure = AbortFailure::none;
  std::string text;  // the rejection code or the store's error text
};

// Ends the running `game` with a technical abort and stores the event with
// the clocks of the latest snapshot; without one, the contract's start
// times unless `requires_snapshot`. `game` then holds the finished state.
AbortOutcome commit_technical_abort(ChessStore& store, GameState& game, std::string event_id,
                                    bool requires_snapshot, std::int64_t now_ms) {
  GameAction action;
  action.action_type = ActionType::technical_abort;
  action.game_id = game.contract.game_id;
  action.event_id = std::move(event_id);
  action.sequence = game_event_sequence(game) + 1;
  action.actor_node_id = game.contract.white_node_id;
  action.color = Colour::white;
  action.base_state_hash = game_state_hash(game);

  GameEvent event;
  const ActionResult result = apply_arbiter_action(game, action, &event);
  if (!result.accepted) return {AbortFailure::rejected, result.code};

  std::string error;
  const std::optional<GameSnapshot> latest = store.load_game_snapshot(action.game_id, &error);
  if (!error.empty()) return {AbortFailure::snapshot_load, error};
  if (!latest && requires_snapshot) return {AbortFailure::no_snapshot, {}};
  event.white_remaining_ms = latest ? latest->white_time_ms : game.contract.initial_time_ms;
  event.black_remaining_ms = latest ? latest->black_time_ms : game.contract.initial_time_ms;
  event.created_at = now_ms;
  game.history.back() = event;
  if (!store.store_committed_event(event, make_game_snapshot(game, event, now_ms), &error)) {
    return {AbortFailure::store, error};
  }
  return {};
}

// Who takes both stakes of a finished game; empty for refunds.
std::string winner_by_result(const GameState& game) {
  const std::string& result = game_result(game);
  if (result == kResultWhiteWins) return game.contract.white_node_id;
  if (result == kResultBlackWins) return game.contract.black_node_id;
  if (result == kResultDraw) return {};
  if (result == kResultNone && game_termination_reason(game) == kTechnicalFailure) return {};
  fail("unsupported stake result");
}

// Tells both players of a finished paid game its end again and settles its
// stake by the result.
void finish_paid_game(ChessStore& store, ChessBusStore& bus, StakeLedger& ledger,
                      const StakeRow& stake, const GameState& game, std::int64_t now) {
  std::string error;
  const std::vector<GameEvent> events = store.load_game_events(stake.game, &error);
  if (!error.empty() || events.empty()) fail("missing stake terminal event");
  const std::string payload = build_event(events.back());
  for (const std::string& player : {game.contract.white_node_id, game.contract.black_node_id}) {
    const ProgramMessage message =
        make_outgoing_chess_message("stake-final-" + stable_hash(stake.game + player), "event",
                                    player, stake.game, payload, now);
    if (!send_chess_message(store, bus, message, &error)) fail(error);
  }
  const std::string winner = winner_by_result(game);
  const std::string proof = contract_hash(game.contract) + ":" +
                            std::to_string(game_event_sequence(game)) + ":" +
                            game_state_hash(game) + ":" + game_result(game);
  settle_stake(ledger, stake.offer, winner, proof, now);
}

void finalize_stake(ChessStore& store, ChessBusStore& bus, StakeLedger& ledger,
                    const StakeRow& stake, std::int64_t now_ms) {
  const std::int64_t now = now_ms / 1000;
  std::string error;
  const std::optional<GameOffer> offer = store.load_game_offer(stake.offer, &error);
  if (!error.empty()) fail(error);
  const bool is_offer_open = offer && offer->status == "open";

  if (stake.state == kStakeReserved) {
    if (is_offer_open && offer->expires_at >= now) return;
    settle_stake(ledger, stake.offer, "", "arbiter-cancel-offer:" + stake.offer, now);
    // The coins are back either way; a failed withdrawal leaves an offer
    // that the next acceptance will find without its stake.
    if (is_offer_open) (void)store.withdraw_offer(stake.offer, offer->creator_player_id);
    return;
  }

  std::optional<GameState> game = replay_stored_events(store, stake.game, &error);
  if (!game) {
    const bool may_cancel =
        stake.state == kStakeAccepting || (offer && offer->status == "cancelled");
    if (error != "game not found" || !may_cancel) fail("stake game unavailable: " + error);
    if (is_offer_open) {
      std::string withdraw_error;
      if (!store.withdraw_offer(stake.offer, offer->creator_player_id, &withdraw_error)) {
        fail(withdraw_error);
      }
    }
    settle_stake(ledger, stake.offer, "", "arbiter-cancel-game:" + stake.game, now);
    return;
  }
  if (contract_hash(game->contract) != stake.contract ||
      game->contract.stake_coins != stake.coins) {
    fail("stake contract mismatch");
  }
  const bool must_end = stake.state == kStakeAccepting || stake.state == kStakeAborting;
  if (must_end && game_phase(*game) != GamePhase::finished) {
    const AbortOutcome outcome = commit_technical_abort(
        store, *game, "technical-" + stable_hash(stake.game + stake.contract),
        /*requires_snapshot=*/false, now_ms);
    switch (outcome.failure) {
      case AbortFailure::none:
        break;
      case AbortFailure::rejected:
        fail("technical abort rejected");
      case AbortFailure::snapshot_load:
      case AbortFailure::no_snapshot:
      case AbortFailure::store:
        fail("technical abort failed: " + outcome.text);
    }
  }
  if (game_phase(*game) == GamePhase::finished) {
    finish_paid_game(store, bus, ledger, stake, *game, now);
  }
}

}  // namespace

void technical_abort_game(ChessStore& store, ChessBusStore& bus, StakeLedger& ledger,
                          std::int64_t now_ms) {
  (void)stake_heartbeat(ledger, now_ms / 1000);
  for (const StakeRow& stake : list_unsettled_stakes(ledger)) {
    finalize_stake(store, bus, ledger, stake, now_ms);
  }
}

int abort_game(const RunContext& run, std::string_view chess_database_path,
               std::string_view bus_path, std::string_view game_id) {
  const ArbiterLock lock(chess_database_path);
  ChessStore store(fixed_clock(run));
  ChessBusStore bus;
  std::string error;
  if (!store.open_chess_database(chess_database_path, &error) ||
      !bus.open_bus_database(bus_path, &error)) {
    fail(error);
  }

  const std::optional<GameReplica> replica = store.load_game_replica(game_id, &error);
  std::optional<GameState> game;
  std::optional<std::string> local_node_id;
  if (error.empty()) game = replay_stored_events(store, game_id, &error);
  if (error.empty()) local_node_id = bus.read_runtime_value(kRuntimeLocalNodeId, &error);
  if (!error.empty() || !replica || !game || !local_node_id ||
      replica->local_role != GameRole::arbiter ||
      game->contract.arbiter_node_id != *local_node_id) {
    fail("game must belong to this arbiter");
  }
  const GameContract contract = game->contract;
  const bool is_paid = contract.stake_coins >= 1;
  const bool was_finished = game_phase(*game) == GamePhase::finished;

  std::unique_ptr<StakeLedger> ledger;
  if (is_paid) {
    const std::filesystem::path finance =
        std::filesystem::path(std::string(chess_database_path)).parent_path() /
        std::string(kVedevezDatabaseFile);
    if (!std::filesystem::exists(finance)) fail("paid game requires its Vedevez ledger");
    ledger = open_stake_ledger(finance.string(), *local_node_id);
    if (!was_finished) {
      const std::vector<StakeRow> stakes = list_unsettled_stakes(*ledger);
      const std::string hash = contract_hash(contract);
      const bool has_stake = std::any_of(stakes.begin(), stakes.end(), [&](const StakeRow& stake) {
        return stake.game == game_id && stake.contract == hash &&
               stake.coins == contract.stake_coins;
      });
      if (!has_stake) fail("paid game stake record is missing or mismatched");
    }
  }

  std::vector<std::string> recipients = store.list_watching_spectators(game_id, &error);
  if (!error.empty()) fail(error);
  recipients.push_back(contract.white_node_id);
  recipients.push_back(contract.black_node_id);
  std::sort(recipients.begin(), recipients.end());
  recipients.erase(std::unique(recipients.begin(), recipients.end()), recipients.end());

  if (!was_finished) {
    const AbortOutcome outcome =
        commit_technical_abort(store, *game, make_message_id("operator-abort", game_id),
                               /*requires_snapshot=*/true, run.now_ms);
    switch (outcome.failure) {
      case AbortFailure::none:
        break;
      case AbortFailure::snapshot_load:
      case AbortFailure::no_snapshot:
        fail("missing game snapshot");
      case AbortFailure::rejected:
      case AbortFailure::store:
        fail(outcome.text);
    }
  }
  (void)store.load_game_events(game_id, &error);
  if (!error.empty()) fail(error);
  for (const std::string& recipient : recipients) {
    if (!export_decision(store, bus, game_id, recipient, run.now(), &error)) fail(error);
  }
  if (ledger) technical_abort_game(store, bus, *ledger, run.now_ms);

  run.out << "Game archived; game=" << game_id << " result=" << game_result(*game)
          << " history queued to " << recipients.size() << " recipients\n";
  return 0;
}

}  // namespace chess
