// The arbiter's lobby: profiles, offers with or without a stake, their
// withdrawal, the lists of open offers and watchable games, the service
// poll, and the acceptance of an offer, which creates the game.
//
// An offer is created open and listed until 300 s after its creator last
// asked for the offer list; it ends withdrawn, accepted (a game is
// created, its first move due within 90 s), or re-opened or cancelled by a
// first-move cancellation.

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "chess/arbiter/arbiter_internal.h"
#include "chess/arbiter/chess_messages.h"
#include "chess/arbiter/stake_ledger.h"
#include "chess/model/canonical_text.h"
#include "chess/model/message_codec.h"

namespace chess {
namespace {

constexpr std::int64_t kOfferLeaseSeconds = 300;
constexpr std::int64_t kFirstMoveSeconds = 90;
constexpr std::int64_t kLiveGameAgeSeconds = 86400;
constexpr std::uint32_t kOfferListLimit = 500;
constexpr std::string_view kStakeOfferTag = "VOZUZARU-STAKE-OFFER/1";
// Both acceptance prefixes have this length.
constexpr std::size_t kAcceptPrefixBytes = 24;

}  // namespace

int handle_profile(RequestContext& context) {
  ArbiterEnv& env = context.env;
  std::string error;
  const std::optional<PlayerProfile> profile =
      parse_profile_message(context.message.payload, &error);
  if (!profile || profile->player_id != context.sender() ||
      !env.store.upsert_player_profile(*profile, &error)) {
    return reject_chess_request(context, error.empty() ? "invalid_profile" : error);
  }
  if (!queue_chess_reply(context, "response", profile->player_id, "-",
                         build_profile_message(*profile))) {
    env.run.err << "profile acknowledgement enqueue failed: " << context.error << '\n';
  }
  complete_chess_request(context);
  return 0;
}

int handle_offer(RequestContext& context) {
  ArbiterEnv& env = context.env;
  const bool is_stake_offer = starts_with(context.message.payload, kStakeOfferTag);
  std::string text = context.message.payload;
  if (is_stake_offer) text.replace(0, kStakeOfferTag.size(), kOfferTag2);
  std::string error;
  std::optional<GameOffer> offer = parse_offer_message(text, &error);
  const std::optional<std::string> local_node_id = env.bus.read_runtime_value(kRuntimeLocalNodeId);
  if (!offer || !local_node_id || offer->creator_player_id != context.sender() ||
      offer->arbiter_node_id != *local_node_id) {
    return reject_chess_request(context, error.empty() ? "invalid_offer" : error);
  }
  const std::int64_t now = env.now();
  offer->created_at = now;
  offer->expires_at = now + kOfferLeaseSeconds;
  try {
    if (stake_coins_of_offer(*offer) > 0) {
      if (!is_stake_offer) throw std::runtime_error("stake_client_upgrade_required");
      if (!context.ledger) {
        throw std::runtime_error("stake_vedevez_unavailable: " + context.ledger_error);
      }
      reserve_creator_stake(*context.ledger, *offer, now);
    }
  } catch (const std::exception& e) {
    return reject_chess_request(context, e.what());
  }
  if (!env.store.create_offer(*offer, &error)) {
    // The store's reason stays on this machine: the creator hears only the
    // code, the run's error output and the arbiter's log get the text.
    env.run.err << "offer storage failed: " << error << '\n';
    return reject_chess_request(context, "offer_storage_failed");
  }
  if (!queue_chess_reply(context, "response", offer->creator_player_id, offer->offer_id,
                         "OFFER-OPEN|" + offer->offer_id)) {
    env.run.err << "offer acknowledgement enqueue failed: " << context.error << '\n';
  }
  complete_chess_request(context);
  env.run.out << "Chess offer published; offer=" << offer->offer_id << '\n';
  return 0;
}

int handle_offer_withdraw(RequestContext& context) {
  ArbiterEnv& env = context.env;
  const std::string_view rest = rest_after(context.message.payload, kWithdrawPrefix);
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return reject_chess_request(context, "invalid_offer_withdraw");
  const std::string offer_id(rest.substr(0, bar));
  const std::string player(rest.substr(bar + 1));
  std::string error;
  if (player != context.sender() || !env.store.withdraw_offer(offer_id, player, &error)) {
    return reject_chess_request(context, error.empty() ? "offer_not_withdrawable" : error);
  }
  if (!queue_chess_reply(context, "response", player, offer_id, "OFFER-WITHDRAWN|" + offer_id)) {
    env.run.err << "offer withdrawal acknowledgement failed: " << context.error << '\n';
  }
  const std::vector<GameOffer> offers =
      env.store.list_open_offers(env.now(), player, kOfferListLimit, &error);
  if (!error.empty() ||
      !queue_chess_reply(context, "response", player, "-", build_offer_list(offers))) {
    env.run.err << "offer withdrawal reconciliation failed: "
                << (error.empty() ? context.error : error) << '\n';
  }
  complete_chess_request(context);
  env.run.out << "Chess offer withdrawn; offer=" << offer_id << '\n';
  return 0;
}

int handle_service_poll(RequestContext& context) {
  const bool queued =
      queue_chess_reply(context, "response", context.sender(), "-", "VOZUZARU-SERVICE-READY/1");
  complete_chess_request(context);
  return queued ? 0 : 1;
}

int handle_offer_list(RequestContext& context) {
  ArbiterEnv& env = context.env;
  const std::string player(rest_after(context.message.payload, kOfferListPrefix));
  if (player != context.sender()) return reject_chess_request(context, "wrong_requester");
  const std::int64_t now = env.now();
  std::string error;
  if (!env.store.renew_offer_lease(player, now, now + kOfferLeaseSeconds, &error)) {
    return fail_chess_request(context, "offer lease renewal failed: ", error);
  }
  const std::vector<GameOffer> offers =
      env.store.list_open_offers(now, player, kOfferListLimit, &error);
  for (const GameOffer& offer : offers) {
    if (!queue_public_profile(context, player, offer.creator_player_id)) {
      return fail_chess_request(context, "offer profile response failed: ", context.error);
    }
  }
  if (!error.empty()) return fail_chess_request(context, "offer list response failed: ", error);
  if (!queue_chess_reply(context, "response", player, "-", build_offer_list(offers))) {
    return fail_chess_request(context, "offer list response failed: ", context.error);
  }
  complete_chess_request(context);
  return 0;
}

int handle_live_games(RequestContext& context) {
  ArbiterEnv& env = context.env;
  const std::string player(rest_after(context.message.payload, kLiveGamesPrefix));
  if (player != context.sender()) return reject_chess_request(context, "wrong_requester");
  std::string error;
  const std::vector<std::string> game_ids = env.store.list_game_ids(&error);
  if (!error.empty()) return reject_chess_request(context, "live_game_search_failed");
  const std::int64_t now = env.now();
  std::string list = "VOZUZARU-LIVE-GAMES/1\n";
  for (const std::string& game_id : game_ids) {
    const std::optional<GameContract> contract = env.store.load_game_contract(game_id, &error);
    const std::optional<GameSnapshot> snapshot = env.store.load_game_snapshot(game_id, &error);
    const std::optional<GameReplica> replica = env.store.load_game_replica(game_id, &error);
    if (!contract || !error.empty())
      return reject_chess_request(context, "live_game_search_failed");
    if (contract->spectator_policy != kSpectatorPublic) continue;
    if (player == contract->white_node_id || player == contract->black_node_id) {
      const std::optional<UnstartedGame> unstarted = env.store.load_unstarted_game(game_id, &error);
      if (!error.empty()) return reject_chess_request(context, "live_game_search_failed");
      // A player who missed its new game's contract gets it again.
      if (unstarted && !queue_chess_reply(context, "event", player, game_id,
                                          build_contract_message(*contract, unstarted->offer_id))) {
        return fail_chess_request(context, "game contract recovery failed: ", context.error);
      }
      continue;
    }
    if (!queue_public_profile(context, player, contract->white_node_id) ||
        !queue_public_profile(context, player, contract->black_node_id)) {
      return fail_chess_request(context, "live game profile response failed: ", context.error);
    }
    std::int64_t activity = 0;
    if (snapshot) {
      activity =
          snapshot->created_at > 10000000000 ? snapshot->created_at / 1000 : snapshot->created_at;
    } else if (replica) {
      activity = replica->last_sync_at;
    }
    if (activity > 0 && activity < now - kLiveGameAgeSeconds) continue;
    list += game_id + "|" + contract->white_node_id + "|" + contract->black_node_id + "|" +
            contract->variant + "|" + std::to_string(snapshot ? snapshot->sequence : 0) + "|" +
            std::to_string(contract->initial_time_ms) + "|" +
            std::to_string(contract->increment_ms) + "\n";
  }
  if (!queue_chess_reply(context, "response", player, "-", std::move(list))) {
    return fail_chess_request(context, "live game list response failed: ", context.error);
  }
  complete_chess_request(context);
  return 0;
}

int handle_offer_accept(RequestContext& context) {
  ArbiterEnv& env = context.env;
  const bool is_stake_accept = starts_with(context.message.payload, kStakeAcceptPrefix);
  const std::string_view rest =
      std::string_view(context.message.payload).substr(kAcceptPrefixBytes);
  if (rest.find('|') == std::string_view::npos) {
    return reject_chess_request(context, "invalid_offer_accept");
  }
  const std::vector<std::string> fields = split_pipe_fields(rest);
  if (fields.size() != (is_stake_accept ? 3u : 2u)) {
    return reject_chess_request(context, "invalid_stake_acceptance");
  }
  const std::string& offer_id = fields[0];
  const std::string& player = fields[1];
  const std::int64_t now = env.now();
  std::string error;
  const std::optional<GameOffer> offer = env.store.load_game_offer(offer_id, &error);
  const std::optional<std::string> local_node_id = env.bus.read_runtime_value(kRuntimeLocalNodeId);
  const bool is_available = offer && local_node_id && player == context.sender() &&
                            offer->arbiter_node_id == *local_node_id &&
                            player != offer->creator_player_id &&
                            !env.store.is_excluded_from_offer(offer_id, player, &error) &&
                            offer->status == "open" && offer->expires_at >= now;
  if (!is_available) return reject_chess_request(context, "offer_not_found");

  GameContract contract;
  contract.game_id = "game-" + stable_hash(offer_id + "\n" + player);
  contract.variant = offer->ruleset_id;
  contract.rules_version = std::max(offer->ruleset_version, 3);
  contract.arbiter_node_id = offer->arbiter_node_id;
  contract.initial_time_ms = offer->base_time_ms;
  contract.increment_ms = offer->increment_ms;
  std::int32_t coins = 0;
  try {
    coins = stake_coins_of_offer(*offer);
    contract.stake_coins = coins;
    contract.settlement_version = coins > 0 ? 1 : 0;
    if (coins > 0) {
      contract.game_id =
          "game-" + stable_hash(offer->arbiter_node_id + "\n" + offer_id + "\n" + player);
      if (!is_stake_accept || fields[2] != stake_terms_of_offer(*offer)) {
        throw std::runtime_error("stake_terms_not_authorized");
      }
      if (!context.ledger) throw std::runtime_error("stake_vedevez_unavailable");
    }
  } catch (const std::exception& e) {
    return reject_chess_request(context, e.what());
  }
  const bool is_creator_black = offer->preferred_color == "black";
  contract.white_node_id = is_creator_black ? player : offer->creator_player_id;
  contract.black_node_id = is_creator_black ? offer->creator_player_id : player;
  try {
    if (coins > 0) reserve_opponent_stake(*context.ledger, *offer, contract, player, now);
  } catch (const std::exception& e) {
    return reject_chess_request(context, e.what());
  }
  error.clear();
  if (!env.store.create_game(contract, GameRole::arbiter, &error) ||
      !env.store.mark_offer_accepted(offer_id, player, now, &error) ||
      !env.store.link_game_to_offer(contract.game_id, offer_id, now, now + kFirstMoveSeconds,
                                    &error)) {
    return reject_chess_request(context, error.empty() ? "game_creation_failed" : error);
  }
  // Outside the catching stretches: a failure here ends the run.
  if (coins > 0) activate_stake(*context.ledger, offer_id);

  const std::string contract_message = build_contract_message(contract, offer_id);
  for (const std::string& recipient : {contract.white_node_id, contract.black_node_id}) {
    if (!queue_public_profile(context, recipient, contract.white_node_id) ||
        !queue_public_profile(context, recipient, contract.black_node_id)) {
      return fail_chess_request(context, "game profile fanout failed: ", context.error);
    }
  }
  for (const std::string& recipient : {contract.white_node_id, contract.black_node_id}) {
    if (!queue_chess_reply(context, "event", recipient, contract.game_id, contract_message)) {
      return fail_chess_request(context, "game contract fanout failed: ", context.error);
    }
  }
  complete_chess_request(context);
  env.run.out << "Chess offer accepted; offer=" << offer_id << " game=" << contract.game_id << '\n';
  return 0;
}

}  // namespace chess
