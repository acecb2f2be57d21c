// The arbiter's record of a game handed out: a player's synchronisation,
// a spectator's subscription, the archive search and one archived game,
// and the finish notices re-sent to a player until it acknowledges them.
//
// Finish notices per player, in the bus's program_runtime table:
// "finish-contact:<player>" the time of the last pass, "finish-round:"
// where the next pass starts in the list of due notices,
// "finish-continuation:" "1" to force the next pass (every pass writes
// "0"). A pass runs only when the player makes contact.

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "chess/arbiter/arbiter_internal.h"
#include "chess/arbiter/chess_messages.h"
#include "chess/model/chess_defaults.h"
#include "chess/model/decision_exchange.h"
#include "chess/model/event_codec.h"
#include "chess/model/field_codec.h"
#include "chess/model/message_codec.h"

namespace chess {
namespace {

constexpr std::int64_t kContactForceSeconds = 60;
constexpr std::uint32_t kFinishNoticeBudget = 16;

// The leading "-"? digits of `text` as a number; 0 when absent or out of
// range.
std::int64_t leading_int64(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  return code == std::errc() ? value : 0;
}

std::uint32_t leading_uint32(std::string_view text) {
  std::uint32_t value = 0;
  if (!text.empty() && text.front() == '-') return 0;
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  return code == std::errc() ? value : 0;
}

// The contract message with its tag replaced by `tag`.
std::string retagged_contract(const GameContract& contract, std::string_view label,
                              std::string_view tag) {
  const std::string message = build_contract_message(contract, label);
  return std::string(tag) + message.substr(message.find('|'));
}

bool export_to(RequestContext& context, std::string_view game_id, std::string_view recipient) {
  return export_decision(context.env.store, context.env.bus, game_id, recipient, context.env.now(),
                         &context.error);
}

// Queues every event with a sequence above `after` to the sender.
bool queue_events(RequestContext& context, const std::vector<GameEvent>& events,
                  std::int64_t after) {
  for (const GameEvent& event : events) {
    if (event.action.sequence <= after) continue;
    if (!queue_chess_reply(context, "event", context.sender(), context.message.game_id,
                           build_event(event))) {
      return false;
    }
  }
  return true;
}

// The checkpoint named by the request's correlation id, or 0.
std::int64_t checkpoint_of(std::string_view correlation_id, const std::vector<GameEvent>& events) {
  std::string text(correlation_id);
  for (char& c : text) {
    if (c == ':') c = '|';
  }
  const std::vector<std::string> fields = split_pipe_fields(text);
  if (fields.size() != 3 || fields[0] != "VOZUZARU-CHECKPOINT/1") return 0;
  const std::optional<std::uint64_t> sequence = parse_uint64_text(fields[1]);
  if (!sequence) return 0;
  for (const GameEvent& event : events) {
    if (static_cast<std::uint64_t>(event.action.sequence) == *sequence &&
        event.resulting_state_hash == fields[2]) {
      return event.action.sequence;
    }
  }
  return 0;
}

}  // namespace

std::optional<int> send_due_finish_notices(RequestContext& context, bool* is_service_poll) {
  ArbiterEnv& env = context.env;
  const std::string& payload = context.message.payload;
  const std::string& sender = context.sender();
  const bool is_poll = payload.rfind(std::string(kServicePollPrefix) + sender + "|", 0) == 0;
  *is_service_poll = is_poll;
  const bool is_contact = is_poll || payload == std::string(kLiveGamesPrefix) + sender ||
                          payload == std::string(kOfferListPrefix) + sender;
  if (!is_contact) return std::nullopt;

  const std::int64_t now = env.now();
  std::string error;
  const std::string contact_key = "finish-contact:" + sender;
  const std::string round_key = "finish-round:" + sender;
  const std::string continuation_key = "finish-continuation:" + sender;
  const std::int64_t last_contact =
      leading_int64(env.bus.read_runtime_value(contact_key).value_or(""));
  const bool forced = now - last_contact > kContactForceSeconds ||
                      env.bus.read_runtime_value(continuation_key).value_or("") == "1";
  const std::vector<std::string> due =
      env.store.list_due_finish_notices(sender, now, forced, &error);
  if (!error.empty()) return fail_chess_request(context, "", error);

  const std::uint32_t round = leading_uint32(env.bus.read_runtime_value(round_key).value_or(""));
  const std::size_t n = due.size();
  for (std::size_t i = 0; i < n && i < kFinishNoticeBudget; ++i) {
    const std::string& game_id = due[(round + i) % n];
    const std::optional<GameContract> contract = env.store.load_game_contract(game_id, &error);
    if (!contract || !error.empty() ||
        !export_decision(env.store, env.bus, game_id, sender, now, &error) ||
        !env.store.mark_finish_notice_queued(game_id, sender, now, &error)) {
      return fail_chess_request(context, "", error);
    }
  }
  if (n > 0 &&
      !env.bus.publish_runtime_value(round_key, std::to_string((round + 1) % n), now, &error)) {
    return fail_chess_request(context, "", error);
  }
  if (!env.bus.publish_runtime_value(contact_key, std::to_string(now), now, &error) ||
      !env.bus.publish_runtime_value(continuation_key, "0", now, &error)) {
    return fail_chess_request(context, "", error);
  }
  return std::nullopt;
}

int handle_sync(RequestContext& context) {
  ArbiterEnv& env = context.env;
  const ProgramMessage& claimed = context.message;
  const std::vector<std::string> fields =
      split_pipe_fields(rest_after(claimed.payload, kSyncPrefix));
  if (fields.size() != 2 || fields[0] != context.sender() || fields[1] != claimed.game_id) {
    return reject_chess_request(context, "invalid_sync_request");
  }
  std::string error;
  const std::optional<GameContract> contract =
      env.store.load_game_contract(claimed.game_id, &error);
  if (!contract || (fields[0] != contract->white_node_id && fields[0] != contract->black_node_id)) {
    return reject_chess_request(context, "player_game_not_found");
  }
  const std::optional<GameSnapshot> snapshot =
      env.store.load_game_snapshot(claimed.game_id, &error);
  if (!error.empty()) {
    complete_chess_request(context);
    return 1;
  }
  if (snapshot && snapshot->side_to_move == "finished") {
    const bool sent = export_to(context, claimed.game_id, fields[0]);
    complete_chess_request(context);
    return sent ? 0 : 1;
  }
  const std::vector<GameEvent> events = env.store.load_game_events(claimed.game_id, &error);
  if (!error.empty()) return reject_chess_request(context, "game_history_unavailable");
  if (!queue_events(context, events, checkpoint_of(claimed.correlation_id, events))) {
    complete_chess_request(context);
    return 1;
  }
  // Left claimed on failure: a later run sends it all again.
  if (!queue_chess_reply(context, "response", fields[0], claimed.game_id, "OK|synchronized")) {
    return 1;
  }
  complete_chess_request(context);
  return 0;
}

int handle_watch(RequestContext& context) {
  ArbiterEnv& env = context.env;
  const ProgramMessage& claimed = context.message;
  const std::vector<std::string> fields =
      split_pipe_fields(rest_after(claimed.payload, kWatchPrefix));
  if (fields.size() != 2 || fields[0] != context.sender() || fields[1] != claimed.game_id) {
    return reject_chess_request(context, "invalid_watch_request");
  }
  std::string error;
  const std::optional<GameContract> contract =
      env.store.load_game_contract(claimed.game_id, &error);
  std::vector<GameEvent> events;
  if (contract) events = env.store.load_game_events(claimed.game_id, &error);
  if (!contract || !error.empty() || contract->spectator_policy != kSpectatorPublic ||
      context.sender() == contract->white_node_id || context.sender() == contract->black_node_id) {
    return reject_chess_request(context, "live_game_not_found");
  }
  const std::optional<GameSnapshot> snapshot =
      env.store.load_game_snapshot(claimed.game_id, &error);
  if (!error.empty()) {
    complete_chess_request(context);
    return 1;
  }
  const std::string contract_text =
      retagged_contract(*contract, "spectator", "VOZUZARU-SPECTATOR-CONTRACT/1");
  if (snapshot && snapshot->side_to_move == "finished") {
    const bool sent =
        queue_chess_reply(context, "event", context.sender(), claimed.game_id, contract_text) &&
        export_to(context, claimed.game_id, context.sender());
    complete_chess_request(context);
    return sent ? 0 : 1;
  }
  if (!env.store.register_spectator(claimed.game_id, context.sender(), env.now(), &error)) {
    return reject_chess_request(context, "spectator_subscription_failed");
  }
  if (!queue_chess_reply(context, "event", context.sender(), claimed.game_id, contract_text) ||
      !queue_events(context, events, 0)) {
    complete_chess_request(context);
    return 1;
  }
  complete_chess_request(context);
  env.run.out << "Chess spectator subscribed; game=" << claimed.game_id
              << " node=" << context.sender() << '\n';
  return 0;
}

int handle_archive_game(RequestContext& context) {
  ArbiterEnv& env = context.env;
  const std::vector<std::string> fields =
      split_pipe_fields(rest_after(context.message.payload, kArchiveGamePrefix));
  if (fields.size() != 2 || fields[0] != context.sender()) {
    return reject_chess_request(context, "invalid_archive_game_request");
  }
  const std::string& game_id = fields[1];
  std::string error;
  const std::optional<GameContract> contract = env.store.load_game_contract(game_id, &error);
  std::vector<GameEvent> events;
  if (contract) events = env.store.load_game_events(game_id, &error);
  if (!contract || !error.empty()) return reject_chess_request(context, "archive_game_not_found");
  if (!queue_chess_reply(context, "event", context.sender(), game_id,
                         retagged_contract(*contract, "archive", "VOZUZARU-ARCHIVE-CONTRACT/1"))) {
    complete_chess_request(context);
    return 1;
  }
  const std::optional<GameSnapshot> snapshot = env.store.load_game_snapshot(game_id, &error);
  if (!error.empty()) {
    complete_chess_request(context);
    return 1;
  }
  if (snapshot && snapshot->side_to_move == "finished") {
    const bool sent = export_to(context, game_id, context.sender());
    complete_chess_request(context);
    return sent ? 0 : 1;
  }
  for (const GameEvent& event : events) {
    if (!queue_chess_reply(context, "event", context.sender(), game_id, build_event(event))) {
      complete_chess_request(context);
      return 1;
    }
  }
  complete_chess_request(context);
  return 0;
}

int handle_archive_list(RequestContext& context) {
  ArbiterEnv& env = context.env;
  const std::string& payload = context.message.payload;
  const bool is_paged = starts_with(payload, kArchiveListPrefix2);
  const std::vector<std::string> fields =
      split_pipe_fields(rest_after(payload, kArchiveListPrefix1));
  std::optional<std::int64_t> offset = 0;
  if (is_paged && fields.size() == 5) offset = parse_int64_text(fields[4]);
  const bool is_valid = fields.size() == (is_paged ? 5u : 4u) && fields[0] == context.sender() &&
                        offset && *offset >= 0;
  if (!is_valid) return reject_chess_request(context, "invalid_archive_search");
  std::string error;
  const std::vector<ArchivedGameSummary> rows =
      env.store.search_archived_games(fields[1], fields[2], fields[3], is_paged ? 11 : 10,
                                      static_cast<std::uint32_t>(std::min<std::int64_t>(
                                          *offset, std::numeric_limits<std::uint32_t>::max())),
                                      &error);
  if (!error.empty()) return reject_chess_request(context, "archive_search_failed");
  std::string list = is_paged ? std::string(kArchiveListPrefix2) + std::to_string(*offset) + "|" +
                                    (rows.size() == 11 ? "1" : "0")
                              : std::string("VOZUZARU-ARCHIVE-LIST/1");
  list += '\n';
  for (std::size_t i = 0; i < rows.size() && i < 10; ++i) {
    const ArchivedGameSummary& row = rows[i];
    list += row.game_id + "|" + row.white_player_id + "|" + row.black_player_id + "|" +
            row.ruleset_id + "|" + row.result + "|" + row.termination_reason + "|" +
            std::to_string(row.canonical_sequence) + "|" + std::to_string(row.initial_time_ms) +
            "|" + std::to_string(row.increment_ms) + "|" + std::to_string(row.finished_at) + "\n";
  }
  if (!queue_chess_reply(context, "response", context.sender(), "-", std::move(list))) {
    return fail_chess_request(context, "archive list response failed: ", context.error);
  }
  complete_chess_request(context);
  return 0;
}

}  // namespace chess
