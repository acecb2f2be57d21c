// Game offers at an arbiter. Each operation is one statement, which SQLite
// applies atomically.
//
//   (new) -> the record's status          create_offer
//   any -> the record's status            create_offer again (acceptance cleared)
//   open/unavailable -> accepted          mark_offer_accepted (other player, not expired)
//   open -> withdrawn                     withdraw_offer (its creator)
//   open/unavailable -> withdrawn         clear_open_offers
//   accepted -> open or cancelled         cancel_unstarted_game
//   offer of a live game -> cancelled     clear_live_games
// Expiry is no status: an offer past expires_at is simply no longer listed,
// accepted or renewed.

#include "chess/model/chess_store.h"
#include "chess/model/chess_store_internal.h"

namespace chess {
namespace {

using internal::run_sql;

constexpr std::uint32_t kMaxListedOffers = 1000;

constexpr std::string_view kOfferColumns =
    "offer_id, arbiter_node_id, creator_player_id, preferred_color, ruleset_id, ruleset_version, "
    "variant_parameters, time_control_type, base_time_ms, increment_ms, clock_start_policy, "
    "spectator_policy, broadcast_delay_ms, rated, rating_system_id, tournament_id, status, "
    "created_at, expires_at";

constexpr std::string_view kUpsertOffer = R"sql(
INSERT INTO game_offers (
  offer_id, arbiter_node_id, creator_player_id, preferred_color, ruleset_id, ruleset_version,
  variant_parameters, time_control_type, base_time_ms, increment_ms, clock_start_policy,
  spectator_policy, broadcast_delay_ms, rated, rating_system_id, tournament_id, status,
  created_at, expires_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)
ON CONFLICT (offer_id) DO UPDATE SET arbiter_node_id = excluded.arbiter_node_id,
  creator_player_id = excluded.creator_player_id, preferred_color = excluded.preferred_color,
  ruleset_id = excluded.ruleset_id, ruleset_version = excluded.ruleset_version,
  variant_parameters = excluded.variant_parameters,
  time_control_type = excluded.time_control_type, base_time_ms = excluded.base_time_ms,
  increment_ms = excluded.increment_ms, clock_start_policy = excluded.clock_start_policy,
  spectator_policy = excluded.spectator_policy,
  broadcast_delay_ms = excluded.broadcast_delay_ms, rated = excluded.rated,
  rating_system_id = excluded.rating_system_id, tournament_id = excluded.tournament_id,
  status = excluded.status, created_at = excluded.created_at, expires_at = excluded.expires_at,
  accepted_by_player_id = NULL, accepted_at = NULL;
)sql";

bool is_valid_offer(const GameOffer& offer) {
  const bool known_ruleset = offer.ruleset_id == kVariantStandard ||
                             offer.ruleset_id == kVariantFisher ||
                             offer.ruleset_id == kVariantTamrin;
  const bool known_version = (offer.ruleset_version == 2 || offer.ruleset_version == 3) ||
                             (offer.ruleset_version == 1 && offer.ruleset_id == kVariantTamrin);
  const bool known_policy = offer.spectator_policy == kSpectatorPublic ||
                            offer.spectator_policy == kSpectatorInvite ||
                            offer.spectator_policy == kSpectatorClosed;
  return !offer.offer_id.empty() && !offer.arbiter_node_id.empty() &&
         !offer.creator_player_id.empty() && known_ruleset && known_version &&
         offer.base_time_ms >= 0 && offer.increment_ms >= 0 && offer.broadcast_delay_ms >= 0 &&
         known_policy && offer.expires_at >= offer.created_at;
}

// The offer in the current row of a select of kOfferColumns.
GameOffer read_offer(const base::StoreStatement& query) {
  GameOffer offer;
  offer.offer_id = query.column_text(0);
  offer.arbiter_node_id = query.column_text(1);
  offer.creator_player_id = query.column_text(2);
  offer.preferred_color = query.column_text(3);
  offer.ruleset_id = query.column_text(4);
  offer.ruleset_version = static_cast<std::int32_t>(query.column_int64(5));
  offer.variant_parameters = query.column_text(6);
  offer.time_control_type = query.column_text(7);
  offer.base_time_ms = query.column_int64(8);
  offer.increment_ms = query.column_int64(9);
  offer.clock_start_policy = query.column_text(10);
  offer.spectator_policy = query.column_text(11);
  offer.broadcast_delay_ms = query.column_int64(12);
  offer.rated = query.column_int64(13) != 0;
  offer.rating_system_id = query.column_text(14);
  offer.tournament_id = query.column_text(15);
  offer.status = query.column_text(16);
  offer.created_at = query.column_int64(17);
  offer.expires_at = query.column_int64(18);
  return offer;
}

// Runs a one-row update; true when it ran and changed exactly one row.
bool changes_one_row(sqlite3* handle, std::string_view sql,
                     std::initializer_list<internal::SqlValue> values) {
  std::string ignored;
  return run_sql(handle, sql, values, &ignored) && base::store_changes(handle) == 1;
}

}  // namespace

bool ChessStore::create_offer(const GameOffer& offer, std::string* error) {
  if (!is_valid_offer(offer)) {
    base::set_store_error(error, "invalid game offer");
    return false;
  }
  const internal::SqlValue tournament = offer.tournament_id.empty()
                                            ? internal::SqlValue(nullptr)
                                            : internal::SqlValue(offer.tournament_id);
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  internal::FirstError failure;
  if (!run_sql(
          db, kUpsertOffer,
          {offer.offer_id, offer.arbiter_node_id, offer.creator_player_id, offer.preferred_color,
           offer.ruleset_id, static_cast<std::int64_t>(offer.ruleset_version),
           offer.variant_parameters, offer.time_control_type, offer.base_time_ms,
           offer.increment_ms, offer.clock_start_policy, offer.spectator_policy,
           offer.broadcast_delay_ms, static_cast<std::int64_t>(offer.rated ? 1 : 0),
           offer.rating_system_id, tournament, offer.status, offer.created_at, offer.expires_at},
          failure.slot())) {
    return failure.report(error, base::store_error_text(db, "offer creation failed"));
  }
  return true;
}

bool ChessStore::mark_offer_accepted(std::string_view offer_id, std::string_view player_id,
                                     std::int64_t now, std::string* error) {
  base::StoreLock lock(connection_);
  if (!changes_one_row(lock.handle(),
                       "UPDATE game_offers SET status = 'accepted', accepted_by_player_id = ?2, "
                       "accepted_at = ?3 WHERE offer_id = ?1 "
                       "AND status IN ('open', 'unavailable') AND creator_player_id <> ?2 "
                       "AND expires_at >= ?3;",
                       {offer_id, player_id, now})) {
    base::set_store_error(error, "offer is no longer available");
    return false;
  }
  return true;
}

bool ChessStore::withdraw_offer(std::string_view offer_id, std::string_view creator_player_id,
                                std::string* error) {
  base::StoreLock lock(connection_);
  if (!changes_one_row(lock.handle(),
                       "UPDATE game_offers SET status = 'withdrawn', accepted_by_player_id = NULL, "
                       "accepted_at = NULL WHERE offer_id = ?1 AND creator_player_id = ?2 "
                       "AND status = 'open';",
                       {offer_id, creator_player_id})) {
    base::set_store_error(error, "offer is not an open offer owned by this player");
    return false;
  }
  return true;
}

bool ChessStore::renew_offer_lease(std::string_view creator_player_id, std::int64_t now,
                                   std::int64_t new_expires_at, std::string* error) {
  if (creator_player_id.empty() || new_expires_at <= now) {
    base::set_store_error(error, "invalid offer lease");
    return false;
  }
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  internal::FirstError failure;
  if (!run_sql(db,
               "UPDATE game_offers SET expires_at = ?3 WHERE creator_player_id = ?1 "
               "AND status = 'open' AND expires_at >= ?2;",
               {creator_player_id, now, new_expires_at}, failure.slot())) {
    return failure.report(error, base::store_error_text(db, "offer lease renewal failed"));
  }
  return true;
}

std::vector<GameOffer> ChessStore::list_open_offers(std::int64_t now, std::string_view player_id,
                                                    std::uint32_t limit, std::string* error) {
  if (limit == 0) return {};
  const std::int64_t rows = std::min(limit, kMaxListedOffers);
  base::StoreLock lock(connection_);
  base::StoreStatement query(lock.handle(),
                             "SELECT " + std::string(kOfferColumns) +
                                 " FROM game_offers o WHERE status = 'open' AND expires_at >= ?1 "
                                 "AND NOT EXISTS (SELECT 1 FROM offer_exclusions x "
                                 "WHERE x.offer_id = o.offer_id AND x.player_id = ?2) "
                                 "ORDER BY created_at LIMIT ?3;",
                             error);
  if (!query.is_prepared() || !internal::bind_values(query, {now, player_id, rows})) return {};
  std::vector<GameOffer> offers;
  while (query.step(nullptr) == base::StoreStep::row) offers.push_back(read_offer(query));
  return offers;
}

std::optional<GameOffer> ChessStore::load_game_offer(std::string_view offer_id,
                                                     std::string* error) {
  base::StoreLock lock(connection_);
  base::StoreStatement query(
      lock.handle(),
      "SELECT " + std::string(kOfferColumns) + " FROM game_offers WHERE offer_id = ?1;", error);
  if (!query.is_prepared() || !internal::bind_values(query, {offer_id})) return std::nullopt;
  if (query.step(nullptr) != base::StoreStep::row) return std::nullopt;
  return read_offer(query);
}

bool ChessStore::is_excluded_from_offer(std::string_view offer_id, std::string_view player_id,
                                        std::string* error) {
  base::StoreLock lock(connection_);
  base::StoreStatement query(
      lock.handle(), "SELECT 1 FROM offer_exclusions WHERE offer_id = ?1 AND player_id = ?2;",
      error);
  if (!query.is_prepared() || !internal::bind_values(query, {offer_id, player_id})) return false;
  return query.step(nullptr) == base::StoreStep::row;
}

bool ChessStore::clear_open_offers(std::int64_t* count, std::string* error) {
  if (count != nullptr) *count = 0;
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  internal::FirstError failure;
  if (!run_sql(db,
               "UPDATE game_offers SET status = 'withdrawn', accepted_by_player_id = NULL, "
               "accepted_at = NULL WHERE status IN ('open', 'unavailable');",
               {}, failure.slot())) {
    return failure.report(error, base::store_error_text(db, "open offer cleanup failed"));
  }
  if (count != nullptr) *count = base::store_changes(db);
  return true;
}

}  // namespace chess
