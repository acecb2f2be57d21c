// The arbiter run: its steps in order, the dispatch of the one claimed
// request, and the replies every handler uses.
//
// A request row moves pending -> claimed (claim_next_chess_message) ->
// completed (complete_chess_request, on every ordinary path of a handler,
// rejections included). A handler that fails before completing, or an
// exception, leaves it claimed; a run at least 30 s later puts it back to
// pending (recover_stale_claims) and it is handled again.

#include "chess/arbiter/arbiter_run.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "chess/arbiter/arbiter_internal.h"
#include "chess/arbiter/arbiter_lock.h"
#include "chess/arbiter/chess_messages.h"
#include "chess/arbiter/game_aborts.h"
#include "chess/arbiter/run_internal.h"
#include "chess/arbiter/stake_ledger.h"
#include "chess/model/message_codec.h"

namespace chess {
namespace {

// A node asking about a game this arbiter cancelled gets the cancellation
// again. No value when there is none and the dispatch goes on.
std::optional<int> resend_cancellation(RequestContext& context) {
  ArbiterEnv& env = context.env;
  const ProgramMessage& message = context.message;
  std::string error;
  const std::string arbiter = env.bus.read_runtime_value(kRuntimeLocalNodeId).value_or("");
  std::optional<std::string> payload =
      env.store.load_cancellation_payload(message.game_id, context.sender(), &error, arbiter);
  if (!error.empty()) {
    complete_chess_request(context);
    return 1;
  }
  if (!payload) {
    const std::optional<GameContract> contract =
        env.store.load_game_contract(message.game_id, &error);
    if (!error.empty()) {
      complete_chess_request(context);
      return 1;
    }
    if (!contract) {
      payload = env.bus.load_sent_cancellation(message.game_id, context.sender(), &error);
    }
  }
  if (!payload) return std::nullopt;
  const bool queued =
      queue_chess_reply(context, "event", context.sender(), message.game_id, *payload);
  complete_chess_request(context);
  return queued ? 0 : 1;
}

int dispatch(RequestContext& context) {
  const ProgramMessage& message = context.message;
  const std::string& payload = message.payload;
  if (message.kind == "event" && starts_with(payload, kFinishedAckPrefix)) {
    return handle_finish_ack(context);
  }
  if ((message.kind == "event" || message.kind == "request") && message.command == kChessCommand &&
      starts_with(payload, kClockAckPrefix)) {
    return handle_clock_receipt(context);
  }
  if (message.kind != "request" || message.command != kChessCommand) {
    context.env.run.err << "invalid Chess request envelope\n";
    complete_chess_request(context);
    return 1;
  }
  if (starts_with(payload, kProfilePrefix)) return handle_profile(context);
  if (starts_with(payload, kStakeOfferPrefix) || starts_with(payload, kOfferPrefix1) ||
      starts_with(payload, kOfferPrefix2)) {
    return handle_offer(context);
  }
  if (starts_with(payload, kWithdrawPrefix)) return handle_offer_withdraw(context);
  if (starts_with(payload, kArchiveListPrefix2) || starts_with(payload, kArchiveListPrefix1)) {
    return handle_archive_list(context);
  }
  if (starts_with(payload, kArchiveGamePrefix)) return handle_archive_game(context);
  if (!message.game_id.empty() && message.game_id != "-") {
    if (const std::optional<int> code = resend_cancellation(context)) return *code;
  }
  if (starts_with(payload, kGameCancelPrefix)) return handle_game_cancel(context);
  bool is_service_poll = false;
  if (const std::optional<int> code = send_due_finish_notices(context, &is_service_poll)) {
    return *code;
  }
  if (is_service_poll) return handle_service_poll(context);
  if (starts_with(payload, kOfferListPrefix)) return handle_offer_list(context);
  if (starts_with(payload, kLiveGamesPrefix)) return handle_live_games(context);
  if (starts_with(payload, kSyncPrefix)) return handle_sync(context);
  if (starts_with(payload, kWatchPrefix)) return handle_watch(context);
  if (starts_with(payload, kStakeAcceptPrefix) || starts_with(payload, kOfferAcceptPrefix)) {
    return handle_offer_accept(context);
  }
  return handle_action_proposal(context);
}

// Both scans in order: -1 failed, 0 nothing done, 1 one game handled.
int scan_timeouts(ArbiterEnv& env) {
  const int first = scan_first_move_timeouts(env);
  if (first != 0) return first;
  return scan_clock_timeouts(env);
}

// Settles paid games with the ledger, or refuses to go on without one
// while a live game has a stake.
void settle_paid_games(ArbiterEnv& env, StakeLedger* ledger, const std::string& ledger_error) {
  if (ledger) {
    technical_abort_game(env.store, env.bus, *ledger, env.now_ms());
    return;
  }
  std::string error;
  for (const std::string& game_id : env.store.list_game_ids(&error)) {
    std::string contract_error;
    const std::optional<GameContract> contract =
        env.store.load_game_contract(game_id, &contract_error);
    if (contract && contract->stake_coins >= 1) {
      throw std::runtime_error("paid games paused: " + ledger_error);
    }
  }
}

}  // namespace

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool queue_chess_reply(RequestContext& context, std::string_view kind,
                       std::string_view peer_node_id, std::string_view game_id, std::string payload,
                       std::int64_t created_at) {
  const ProgramMessage& claimed = context.message;
  std::string id_text = claimed.message_id;
  id_text += kind;
  id_text += peer_node_id;
  id_text += payload;
  ProgramMessage reply = make_outgoing_chess_message(
      make_message_id("chess", id_text), kind, peer_node_id, game_id, std::move(payload),
      created_at != 0 ? created_at : context.env.now());
  reply.correlation_id = claimed.message_id;
  return send_chess_message(context.env.store, context.env.bus, reply, &context.error);
}

int reject_chess_request(RequestContext& context, std::string_view code) {
  std::string payload = "REJECT|";
  payload += code;
  if (!queue_chess_reply(context, "response", context.sender(), context.message.game_id,
                         std::move(payload))) {
    context.env.run.err << "lobby rejection enqueue failed: " << context.error << '\n';
  }
  complete_chess_request(context);
  return 0;
}

bool queue_public_profile(RequestContext& context, std::string_view recipient,
                          std::string_view player_id) {
  const std::optional<PlayerProfile> profile =
      context.env.store.load_player_profile(player_id, &context.error);
  if (!profile) return true;
  return queue_chess_reply(context, "event", recipient, "-", build_public_profile_message(*profile),
                           context.env.now());
}

void complete_chess_request(RequestContext& context) {
  std::string error;
  if (!context.env.bus.complete_bus_message(context.message.message_id, context.env.now(),
                                            &error)) {
    context.env.run.err << "incoming completion failed: " << error << '\n';
  }
}

int fail_chess_request(RequestContext& context, std::string_view line, std::string_view error) {
  context.env.run.err << line << error << '\n';
  complete_chess_request(context);
  return 1;
}

int run_arbiter_once(const RunContext& run, std::string_view chess_database_path,
                     std::string_view bus_path, std::function<std::int64_t()> clock_ms) {
  const ArbiterLock lock(chess_database_path);
  ChessStore store(clock_ms);
  ChessBusStore bus;
  if (!open_run_stores(run, chess_database_path, bus_path, store, bus)) return 1;
  ArbiterEnv env{run, std::move(clock_ms), store, bus};

  std::string error;
  const std::optional<std::string> local_node_id = bus.read_runtime_value(kRuntimeLocalNodeId);
  std::unique_ptr<StakeLedger> ledger;
  std::string ledger_error;
  if (local_node_id) {
    const std::filesystem::path finance =
        std::filesystem::path(std::string(chess_database_path)).parent_path() /
        std::string(kVedevezDatabaseFile);
    try {
      ledger = open_stake_ledger(finance.string(), *local_node_id);
    } catch (const std::exception& e) {
      ledger_error = e.what();
    }
  }
  settle_paid_games(env, ledger.get(), ledger_error);

  if (!bus.recover_stale_claims(BusDirection::node_to_program, kChessProgramId,
                                env.now() - kStaleClaimSeconds, &error)) {
    run.err << "stale Chess claim recovery failed: " << error << '\n';
    return 1;
  }
  std::int64_t removed = 0;
  if (!bus.run_chess_housekeeping(env.now(), &removed, &error)) {
    run.err << "Chess maintenance failed: " << error << '\n';
    return 1;
  }
  if (removed > 0) run.out << "Chess maintenance removed transient messages=" << removed << '\n';

  const int scanned = scan_timeouts(env);
  if (scanned != 0) return scanned < 0 ? 1 : 0;

  std::optional<ProgramMessage> message = bus.claim_next_chess_message(
      BusDirection::node_to_program, kChessProgramId, kArbiterConsumerId, env.now(), &error);
  if (!message) {
    if (!error.empty()) {
      run.err << error << '\n';
      return 1;
    }
    // A deadline may have passed while this run worked.
    return scan_timeouts(env) < 0 ? 1 : 0;
  }
  RequestContext context{env, std::move(*message), error, ledger.get(), ledger_error};
  return dispatch(context);
}

}  // namespace chess
