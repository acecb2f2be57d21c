#pragma once
// The pieces one arbiter run shares between its frame, its request
// handlers and its timeout scans. Included only by chess/arbiter.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chess/arbiter/run_context.h"
#include "chess/arbiter/stake_ledger.h"
#include "chess/model/chess_bus.h"
#include "chess/model/chess_store.h"

namespace chess {

// The run's streams, clock and open stores. One thread.
struct ArbiterEnv {
  const RunContext& run;
  std::function<std::int64_t()> clock;  // Unix ms, read again at each use
  ChessStore& store;
  ChessBusStore& bus;

  std::int64_t now_ms() const { return clock(); }
  std::int64_t now() const { return clock() / 1000; }
};

// One claimed request and what its handler needs.
struct RequestContext {
  ArbiterEnv& env;
  ProgramMessage message;  // the claimed row; its id correlates every reply
  std::string& error;      // the run's error text
  StakeLedger* ledger = nullptr;
  std::string ledger_error;  // why there is no ledger, empty otherwise

  const std::string& sender() const { return message.peer_node_id; }
};

// Request tags and the "|" after them.
inline constexpr std::string_view kFinishedAckPrefix = "VOZUZARU-FINISHED-ACK/1|";
inline constexpr std::string_view kClockAckPrefix = "VOZUZARU-CLOCK-ACK/1|";
inline constexpr std::string_view kProfilePrefix = "VOZUZARU-PROFILE/1|";
inline constexpr std::string_view kStakeOfferPrefix = "VOZUZARU-STAKE-OFFER/1|";
inline constexpr std::string_view kOfferPrefix1 = "VOZUZARU-OFFER/1|";
inline constexpr std::string_view kOfferPrefix2 = "VOZUZARU-OFFER/2|";
inline constexpr std::string_view kWithdrawPrefix = "VOZUZARU-OFFER-WITHDRAW/1|";
inline constexpr std::string_view kArchiveListPrefix2 = "VOZUZARU-ARCHIVE-LIST/2|";
inline constexpr std::string_view kArchiveListPrefix1 = "VOZUZARU-ARCHIVE-LIST/1|";
inline constexpr std::string_view kArchiveGamePrefix = "VOZUZARU-ARCHIVE-GAME/1|";
inline constexpr std::string_view kGameCancelPrefix = "VOZUZARU-GAME-CANCEL/1|";
inline constexpr std::string_view kOfferListPrefix = "VOZUZARU-OFFER-LIST/1|";
inline constexpr std::string_view kLiveGamesPrefix = "VOZUZARU-LIVE-GAMES/1|";
inline constexpr std::string_view kSyncPrefix = "VOZUZARU-SYNC/1|";
inline constexpr std::string_view kWatchPrefix = "VOZUZARU-WATCH/1|";
inline constexpr std::string_view kStakeAcceptPrefix = "VOZUZARU-STAKE-ACCEPT/1|";
inline constexpr std::string_view kOfferAcceptPrefix = "VOZUZARU-OFFER-ACCEPT/1|";
inline constexpr std::string_view kServicePollPrefix = "VOZUZARU-SERVICE-POLL/1|";

// "VOZUZARU-GAME-CANCELLED/1": game, offer, "1" when the offer was
// re-opened else "0", the offer's creator, the player concerned, reason.
std::string cancellation_payload(std::string_view game_id, std::string_view offer_id,
                                 bool is_reopened, std::string_view creator,
                                 std::string_view player, std::string_view reason);

// Replies to the sender or to another node. created_at 0 means now.
[[nodiscard]] bool queue_chess_reply(RequestContext& context, std::string_view kind,
                                     std::string_view peer_node_id, std::string_view game_id,
                                     std::string payload, std::int64_t created_at = 0);
// "REJECT|" + code to the sender, then the request completed; returns 0.
int reject_chess_request(RequestContext& context, std::string_view code);
// The public profile of `player_id` to `recipient`; true also when the
// player is unknown here.
[[nodiscard]] bool queue_public_profile(RequestContext& context, std::string_view recipient,
                                        std::string_view player_id);
// Marks the claimed request done; a failure is printed and passed over.
void complete_chess_request(RequestContext& context);
// Prints `line` and `error`, completes the request and returns 1.
int fail_chess_request(RequestContext& context, std::string_view line, std::string_view error);

bool starts_with(std::string_view text, std::string_view prefix);
// What follows `prefix` in `payload`, which starts with it.
inline std::string_view rest_after(std::string_view payload, std::string_view prefix) {
  return payload.substr(prefix.size());
}

// ---- Handlers: each returns the run's exit code ----

// Game requests.
int handle_action_proposal(RequestContext& context);
int handle_clock_receipt(RequestContext& context);
int handle_finish_ack(RequestContext& context);
int handle_game_cancel(RequestContext& context);

// Game views. send_due_finish_notices returns no value when the dispatch
// goes on (with *is_service_poll set), or the exit code.
std::optional<int> send_due_finish_notices(RequestContext& context, bool* is_service_poll);
int handle_sync(RequestContext& context);
int handle_watch(RequestContext& context);
int handle_archive_game(RequestContext& context);
int handle_archive_list(RequestContext& context);

// Lobby requests.
int handle_profile(RequestContext& context);
int handle_offer(RequestContext& context);
int handle_offer_withdraw(RequestContext& context);
int handle_service_poll(RequestContext& context);
int handle_offer_list(RequestContext& context);
int handle_live_games(RequestContext& context);
int handle_offer_accept(RequestContext& context);

// The timeout scans: -1 failed, 0 nothing to do, 1 one game handled.
int scan_first_move_timeouts(ArbiterEnv& env);
int scan_clock_timeouts(ArbiterEnv& env);

// Fills the clock fields of `event` committed after `latest` (none before
// the first event) by the mover of `colour` that used `elapsed_ms`.
void stamp_event_clocks(const std::optional<GameSnapshot>& latest, const GameContract& contract,
                        const GameState& state, bool active, bool running, Colour colour,
                        std::int64_t elapsed_ms, std::int64_t now_ms, GameEvent& event);

// Sends the committed `event` to white, black and `spectators` (sorted,
// without repeats). False with the failing recipient in *failed_recipient.
[[nodiscard]] bool fan_out_event(ArbiterEnv& env, const GameContract& contract,
                                 const GameEvent& event, std::vector<std::string> spectators,
                                 std::string_view correlation_id, std::size_t* recipient_count,
                                 std::string* failed_recipient, std::string* error);

}  // namespace chess
