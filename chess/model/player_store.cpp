// Players, their profiles and their qrb ratings at an arbiter.
//
// A player's current rating is its newest qrb row by calculated_at, the row
// issued by its own source node first among equals. The finance programs
// read the same rows in the same order (kCurrentRating), so that order is a
// contract between the programs. Two kinds of rows exist: a declared rating
// (issuer the player's source node, source_event_id 'profile', no games)
// and a computed one (issuer the arbiter, counting the games it rated).
// Money follows ratings, so a declaration must never outrank a computed
// rating: it is dated with this store's clock when received, it is no
// longer written once the player has a computed rating, and a computed
// rating is dated at least one second after the player's declarations.

#include <algorithm>
#include <cmath>

#include "chess/model/chess_store.h"
#include "chess/model/chess_store_internal.h"

namespace chess {
namespace {

using internal::run_sql;

constexpr std::string_view kPrivateFields[] = {"email", "full_name", "address",
                                               "phone", "fax",       "fide_rating"};

constexpr std::string_view kUpsertPlayer = R"sql(
INSERT INTO players (
  player_id, source_node_id, display_name, country, city, about, fide_id, profile_revision,
  profile_hash, profile_signature, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)
ON CONFLICT (player_id) DO UPDATE SET source_node_id = excluded.source_node_id,
  display_name = excluded.display_name, country = excluded.country, city = excluded.city,
  about = excluded.about, fide_id = excluded.fide_id,
  profile_revision = excluded.profile_revision, profile_hash = excluded.profile_hash,
  profile_signature = excluded.profile_signature, updated_at = excluded.updated_at
WHERE excluded.profile_revision > players.profile_revision
   OR (excluded.profile_revision = players.profile_revision
       AND excluded.profile_hash = players.profile_hash);
)sql";

constexpr std::string_view kUpsertField = R"sql(
INSERT INTO player_profile_fields (
  player_id, field_name, field_value, visibility, profile_revision, field_signature)
VALUES (?1, ?2, ?3, 'private', ?4, '')
ON CONFLICT (player_id, field_name) DO UPDATE SET field_value = excluded.field_value,
  visibility = excluded.visibility, profile_revision = excluded.profile_revision
WHERE excluded.profile_revision >= player_profile_fields.profile_revision;
)sql";

// Computed rows count games; a declaration never does.
constexpr std::string_view kUpsertDeclaredRating = R"sql(
INSERT INTO player_ratings (
  player_id, rating_system_id, issuer_id, value, games_played, wins, draws, losses,
  calculated_at, source_event_id, signature)
SELECT ?1, 'qrb', ?2, ?3, 0, 0, 0, 0, ?4, 'profile', ''
WHERE NOT EXISTS (SELECT 1 FROM player_ratings
                  WHERE player_id = ?1 AND rating_system_id = 'qrb' AND games_played > 0)
ON CONFLICT (player_id, rating_system_id, issuer_id) DO UPDATE SET value = excluded.value,
  calculated_at = excluded.calculated_at, source_event_id = excluded.source_event_id
WHERE excluded.calculated_at >= player_ratings.calculated_at
  AND player_ratings.games_played = 0;
)sql";

constexpr std::string_view kCurrentRating = R"sql(
SELECT r.value FROM player_ratings r JOIN players p ON p.player_id = r.player_id
WHERE r.player_id = ?1 AND r.rating_system_id = 'qrb'
ORDER BY r.calculated_at DESC, (r.issuer_id = p.source_node_id) DESC LIMIT 1;
)sql";

// ?7 is the run's time; the row is dated no earlier than one second after
// the player's newest declaration, which would otherwise win a tie.
constexpr std::string_view kApplyRating = R"sql(
INSERT INTO player_ratings (
  player_id, rating_system_id, issuer_id, value, games_played, wins, draws, losses,
  calculated_at, source_event_id, signature)
SELECT ?1, 'qrb', ?2, ?3, 1, ?4, ?5, ?6,
  MAX(?7, COALESCE((SELECT MAX(calculated_at) + 1 FROM player_ratings
                    WHERE player_id = ?1 AND rating_system_id = 'qrb' AND games_played = 0
                      AND issuer_id <> ?2), ?7)),
  ?8, ''
WHERE 1
ON CONFLICT (player_id, rating_system_id, issuer_id) DO UPDATE SET value = excluded.value,
  calculated_at = excluded.calculated_at, source_event_id = excluded.source_event_id,
  games_played = player_ratings.games_played + 1, wins = player_ratings.wins + excluded.wins,
  draws = player_ratings.draws + excluded.draws, losses = player_ratings.losses + excluded.losses;
)sql";

constexpr std::string_view kInsertResult = R"sql(
INSERT INTO qrb_results (
  game_id, arbiter_node_id, white_player_id, black_player_id, white_before, white_after,
  black_before, black_after, k_factor, result, calculated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11);
)sql";

// The current rating of `player_id` on an open handle; a failed read is no
// rating.
std::optional<double> current_rating(sqlite3* handle, std::string_view player_id) {
  base::StoreStatement query(handle, kCurrentRating, nullptr);
  if (!query.is_prepared() || !internal::bind_values(query, {player_id})) return std::nullopt;
  if (query.step(nullptr) != base::StoreStep::row) return std::nullopt;
  return query.column_double(0);
}

// Four decimals, halves away from zero.
double to_four_decimals(double value) { return std::round(value * 10000.0) / 10000.0; }

}  // namespace

bool ChessStore::upsert_player_profile(const PlayerProfile& profile, std::string* error) {
  if (profile.player_id.empty() || profile.source_node_id.empty() || profile.display_name.empty() ||
      profile.profile_hash.empty() || profile.profile_revision <= 0 ||
      !std::isfinite(profile.rating) || profile.rating <= 0.0) {
    base::set_store_error(error, "invalid player profile");
    return false;
  }
  const std::int64_t received_at = now_ms() / 1000;
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  internal::FirstError failure;
  if (!run_sql(db, kUpsertPlayer,
               {profile.player_id, profile.source_node_id, profile.display_name, profile.country,
                profile.city, profile.about, profile.fide_id, profile.profile_revision,
                profile.profile_hash, profile.profile_signature, profile.updated_at},
               failure.slot())) {
    return failure.report(error, base::store_error_text(db, "player upsert failed"));
  }
  if (!profile.public_only) {
    const std::string* values[] = {&profile.email, &profile.full_name, &profile.address,
                                   &profile.phone, &profile.fax,       &profile.fide_rating};
    base::StoreStatement field(db, kUpsertField, failure.slot());
    if (!field.is_prepared()) return failure.report(error, {});
    for (std::size_t i = 0; i < std::size(kPrivateFields); ++i) {
      field.reset();
      if (!internal::bind_values(field, {profile.player_id, kPrivateFields[i], *values[i],
                                         profile.profile_revision}) ||
          !field.run(nullptr)) {
        return failure.report(error, base::store_error_text(db, "player field upsert failed"));
      }
    }
  }
  if (!run_sql(db, kUpsertDeclaredRating,
               {profile.player_id, profile.source_node_id, profile.rating, received_at},
               failure.slot())) {
    return failure.report(error, base::store_error_text(db, "player rating upsert failed"));
  }
  return true;
}

std::optional<PlayerProfile> ChessStore::load_player_profile(std::string_view player_id,
                                                             std::string* error) {
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  PlayerProfile profile;
  {
    base::StoreStatement player(
        db,
        "SELECT player_id, source_node_id, display_name, country, city, about, fide_id, "
        "profile_revision, profile_hash, profile_signature, updated_at FROM players "
        "WHERE player_id = ?1;",
        error);
    if (!player.is_prepared() || !internal::bind_values(player, {player_id})) return std::nullopt;
    const std::optional<bool> found = internal::step_row(player, error, "player load failed");
    if (!found || !*found) return std::nullopt;
    profile.player_id = player.column_text(0);
    profile.source_node_id = player.column_text(1);
    profile.display_name = player.column_text(2);
    profile.country = player.column_text(3);
    profile.city = player.column_text(4);
    profile.about = player.column_text(5);
    profile.fide_id = player.column_text(6);
    profile.profile_revision = player.column_int64(7);
    profile.profile_hash = player.column_text(8);
    profile.profile_signature = player.column_text(9);
    profile.updated_at = player.column_int64(10);
  }
  profile.rating = kDefaultRating;
  {
    base::StoreStatement rating(
        db,
        "SELECT value, calculated_at FROM player_ratings WHERE player_id = ?1 "
        "AND rating_system_id = 'qrb' ORDER BY calculated_at DESC, (issuer_id = ?2) DESC "
        "LIMIT 1;",
        error);
    if (!rating.is_prepared() ||
        !internal::bind_values(rating, {player_id, profile.source_node_id})) {
      return std::nullopt;
    }
    const std::optional<bool> found =
        internal::step_row(rating, error, "player rating load failed");
    if (!found) return std::nullopt;
    if (*found) {
      profile.rating = rating.column_double(0);
      profile.updated_at = std::max(profile.updated_at, rating.column_int64(1));
    }
  }
  base::StoreStatement fields(
      db, "SELECT field_name, field_value FROM player_profile_fields WHERE player_id = ?1;", error);
  if (!fields.is_prepared() || !internal::bind_values(fields, {player_id})) return std::nullopt;
  std::string* targets[] = {&profile.email, &profile.full_name, &profile.address,
                            &profile.phone, &profile.fax,       &profile.fide_rating};
  while (fields.step(nullptr) == base::StoreStep::row) {
    const std::string name = fields.column_text(0);
    for (std::size_t i = 0; i < std::size(kPrivateFields); ++i) {
      if (name == kPrivateFields[i]) *targets[i] = fields.column_text(1);
    }
  }
  return profile;
}

std::optional<double> ChessStore::load_current_rating(std::string_view player_id) {
  base::StoreLock lock(connection_);
  return current_rating(lock.handle(), player_id);
}

std::optional<RatingUpdate> ChessStore::update_qrb_rating(std::string_view game_id,
                                                          std::string_view authority_node_id,
                                                          std::int64_t now, std::string* error) {
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  internal::WriteTransaction transaction(db, error, "qrB rating update failed");
  auto fail = [&]() -> std::optional<RatingUpdate> {
    transaction.fail();
    return std::nullopt;
  };
  auto fail_with = [&](std::string message) -> std::optional<RatingUpdate> {
    transaction.fail_with(std::move(message));
    return std::nullopt;
  };
  if (!transaction.is_active()) return fail();
  auto nothing_written = [&]() -> std::optional<RatingUpdate> {
    if (!transaction.commit()) return std::nullopt;
    return RatingUpdate{};
  };

  {
    // A game is rated at most once; a failed read counts as not rated.
    base::StoreStatement rated(db, "SELECT 1 FROM qrb_results WHERE game_id = ?1;", nullptr);
    if (rated.is_prepared() && internal::bind_values(rated, {game_id}) &&
        rated.step(nullptr) == base::StoreStep::row) {
      return nothing_written();
    }
  }
  std::string white;
  std::string black;
  std::string result;
  std::int64_t initial_time_ms = 0;
  {
    base::StoreStatement game(db,
                              "SELECT white_player_id, black_player_id, initial_time_ms, result, "
                              "arbiter_node_id FROM archived_games WHERE game_id = ?1;",
                              transaction.slot());
    if (!game.is_prepared() || !internal::bind_values(game, {game_id})) return fail();
    const std::optional<bool> found = internal::step_row(game, nullptr, {});
    if (!found) return fail();
    if (!*found) return fail_with("finished game is not archived");
    white = game.column_text(0);
    black = game.column_text(1);
    initial_time_ms = game.column_int64(2);
    result = game.column_text(3);
    if (game.column_text(4) != authority_node_id ||
        (result != kResultWhiteWins && result != kResultBlackWins && result != kResultDraw)) {
      return fail_with("invalid rating authority or game result");
    }
  }
  const std::optional<double> white_rating = current_rating(db, white);
  const std::optional<double> black_rating = current_rating(db, black);
  if (!white_rating || !black_rating) return nothing_written();

  const double rw = *white_rating;
  const double rb = *black_rating;
  const double sw = result == kResultWhiteWins ? 1.0 : result == kResultBlackWins ? 0.0 : 0.5;
  const double sb = 1.0 - sw;
  const double ratio = rw / rb;
  const double ew = 1.0 / (1.0 + ratio * ratio);
  const double eb = 1.0 - ew;
  const double k = static_cast<double>(initial_time_ms) / 36000000.0;
  RatingUpdate update;
  update.updated = true;
  update.white_before = rw;
  update.black_before = rb;
  update.white_after = to_four_decimals(rw * std::exp(-k * (sw - ew)));
  update.black_after = to_four_decimals(rb * std::exp(-k * (sb - eb)));

  const auto apply = [&](const std::string& player, double value, double score) {
    return run_sql(db, kApplyRating,
                   {player, authority_node_id, value, static_cast<std::int64_t>(score == 1.0),
                    static_cast<std::int64_t>(score == 0.5),
                    static_cast<std::int64_t>(score == 0.0), now, game_id},
                   transaction.slot());
  };
  if (!apply(white, update.white_after, sw) || !apply(black, update.black_after, sb) ||
      !run_sql(db, kInsertResult,
               {game_id, authority_node_id, white, black, rw, update.white_after, rb,
                update.black_after, k, result, now},
               transaction.slot()) ||
      !transaction.commit()) {
    return fail();
  }
  return update;
}

}  // namespace chess
