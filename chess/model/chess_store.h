#pragma once
// The chess database chess.sqlite: live games with their journals, clocks,
// snapshots and this node's replica progress, the archive of finished
// games, and the tables of offers, players and ratings. Every node in a
// game keeps one; each run of the chess program opens it, works and closes.
//
// Nothing here throws for a database failure: an operation returns false,
// no value or an empty list and writes one English message into the
// caller's error text when one is given (it never clears that text on
// success). Times are Unix seconds, except the event and snapshot times
// and the clock's start time, which are Unix milliseconds.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/store_connection.h"
#include "chess/model/arbiter_decision.h"
#include "chess/model/game_records.h"
#include "chess/model/message_codec.h"

namespace chess {

inline constexpr std::int32_t kChessSchemaVersion = 6;
inline constexpr std::string_view kChessDatabaseFile = "chess.sqlite";

// This node's part in a game; the numbers are what the store keeps.
enum class GameRole : std::int32_t { arbiter = 0, white = 1, black = 2, spectator = 3 };

// "arbiter", "white", "black"; any other value "spectator".
std::string_view role_name(GameRole role);
// Exactly the four lower-case words; anything else gives no value.
std::optional<GameRole> parse_role(std::string_view text);

// The arbiter's clock of one live game.
struct AuthoritativeClock {
  std::string game_id;
  std::int64_t authoritative_sequence = 0;  // the last committed event
  std::int64_t white_remaining_ms = 0;
  std::int64_t black_remaining_ms = 0;
  std::string active_color;  // the side whose clock runs once started
  bool white_started = false;
  bool black_started = false;
  // Unix ms at which the active clock began to run; none while it stands.
  std::optional<std::int64_t> last_started_at;
  std::string state_hash;  // the snapshot's, empty without one
  std::string white_player_id;
  std::string black_player_id;
};

// This node's progress on one game, live or archived.
struct GameReplica {
  std::string game_id;
  GameRole local_role = GameRole::spectator;
  std::string authority_node_id;  // the arbiter
  std::int64_t last_received_sequence = 0;
  std::int64_t last_verified_sequence = 0;
  std::string last_state_hash;
  std::string sync_status = "current";  // "archived" for an archived game
  std::int64_t last_sync_at = 0;
};

// A live game that has at most its first event.
struct UnstartedGame {
  std::string game_id;
  std::string offer_id;  // empty when none
  std::string arbiter_node_id;
  std::string white_player_id;
  std::string black_player_id;
  std::string creator_player_id;            // of the game's offer, empty without one
  std::string accepted_by_player_id;        // of that offer, empty when none
  std::int64_t canonical_sequence = 0;      // 0 or 1
  std::int64_t first_move_deadline_at = 0;  // Unix seconds
};

// One row of an archive search.
struct ArchivedGameSummary {
  std::string game_id;
  std::string white_player_id;
  std::string black_player_id;
  std::string ruleset_id;
  std::string result;
  std::string termination_reason;
  std::int64_t canonical_sequence = 0;
  std::int64_t initial_time_ms = 0;
  std::int64_t increment_ms = 0;
  std::int64_t finished_at = 0;  // Unix seconds
};

// The outcome of rating one game; `updated` false with zeros when nothing
// was written.
struct RatingUpdate {
  bool updated = false;
  double white_before = 0.0;
  double white_after = 0.0;
  double black_before = 0.0;
  double black_after = 0.0;
};

inline constexpr std::string_view kRatingSystem = "qrb";
inline constexpr double kDefaultRating = 1450.0;

// The store over one chess.sqlite. Any thread: every operation holds the
// connection's mutex for its whole run, transactions included.
class ChessStore {
 public:
  // Unix milliseconds; the system clock unless a test gives its own.
  using Clock = std::function<std::int64_t()>;

  explicit ChessStore(Clock now_ms = {});
  ChessStore(const ChessStore&) = delete;
  ChessStore& operator=(const ChessStore&) = delete;

  // ---- Opening ----

  // Opens (closing first), configures, migrates to version 6, creates the
  // cancellation, finish-delivery and decision tables, repairs orphaned
  // rows once per database and adds missing clock rows. A database newer
  // than this program is refused with "chess database schema is newer than
  // this application" and left unchanged. On failure the store is closed.
  [[nodiscard]] bool open_chess_database(std::string_view path, std::string* error = nullptr);
  // The database's user_version, or 0 when it cannot be read.
  std::int32_t read_user_version();
  // Closes the connection; harmless when closed.
  void close_store_connection();
  bool is_open() const { return connection_.is_open(); }

  // ---- Games, contracts, events and snapshots ----

  // Stores a new game for this node in `role`. The same contract again is
  // accepted: a live game keeps its rows and takes the role; an archived
  // one with the same role is left untouched.
  [[nodiscard]] bool create_game(const GameContract& contract, GameRole role,
                                 std::string* error = nullptr);
  // Links an arbiter's new game to the offer it came from (the offer row
  // must exist here) and sets its first-move deadline (Unix seconds).
  [[nodiscard]] bool link_game_to_offer(std::string_view game_id, std::string_view offer_id,
                                        std::int64_t accepted_at,
                                        std::int64_t first_move_deadline_at,
                                        std::string* error = nullptr);
  // Appends one committed event and the snapshot after it, only when it
  // continues the stored chain exactly; the same event again changes
  // nothing. An event with a result archives the game in the same
  // transaction.
  [[nodiscard]] bool store_committed_event(const GameEvent& event, const GameSnapshot& snapshot,
                                           std::string* error = nullptr);
  // The journal in sequence order, live or archived; empty for an unknown
  // game (without a message) and on failure.
  std::vector<GameEvent> load_game_events(std::string_view game_id, std::string* error = nullptr);
  // The contract rebuilt from its columns, live first, else archived.
  std::optional<GameContract> load_game_contract(std::string_view game_id,
                                                 std::string* error = nullptr);
  // The live snapshot, else the archived final position (created_at then
  // in Unix seconds; result and termination reason empty).
  std::optional<GameSnapshot> load_game_snapshot(std::string_view game_id,
                                                 std::string* error = nullptr);

  // ---- Clocks and replica progress ----

  // The clock of a live game; a missing clock row is rebuilt first.
  std::optional<AuthoritativeClock> load_authoritative_clock(std::string_view game_id,
                                                             std::string* error = nullptr);
  // Starts the clock of the side to move when that side acknowledges the
  // event that made it its turn. A repeat succeeds and changes nothing;
  // any other receipt is refused as "stale or mismatched Chess clock
  // receipt". `now_ms` is Unix milliseconds.
  [[nodiscard]] bool apply_clock_receipt(const ClockReceipt& receipt, std::int64_t now_ms,
                                         std::string* error = nullptr);
  // The live replica row, else the archived game with status "archived".
  std::optional<GameReplica> load_game_replica(std::string_view game_id,
                                               std::string* error = nullptr);

  // ---- Decisions and cancellations ----

  // A player's or spectator's node stores the arbiter's final decision and
  // archives the game in its final form, even when events are missing.
  // The same decision again changes nothing; a different one is refused.
  // `sender_node_id` must be the contract's arbiter.
  [[nodiscard]] bool store_arbiter_decision(const ArbiterDecision& decision,
                                            std::string_view sender_node_id,
                                            std::string* error = nullptr);
  // The arbiter cancels a game still at sequence 0 or 1: records why (the
  // given `payload`, or a text of its own when empty), puts its offer back
  // to 'open' (barring `late_player_id` from it when given) or cancels it,
  // and removes the live rows. The game id is refused for good afterwards.
  [[nodiscard]] bool cancel_unstarted_game(std::string_view game_id, bool reopen_offer,
                                           std::string_view late_player_id,
                                           std::string* error = nullptr,
                                           std::string_view payload = {});

  // ---- Offers ----

  // Stores an offer, or replaces every field of the one with its id and
  // clears its acceptance. Refused with "invalid game offer".
  [[nodiscard]] bool create_offer(const GameOffer& offer, std::string* error = nullptr);
  // An open (or unavailable), unexpired offer of another player becomes
  // accepted by `player_id`; any other case "offer is no longer available".
  [[nodiscard]] bool mark_offer_accepted(std::string_view offer_id, std::string_view player_id,
                                         std::int64_t now, std::string* error = nullptr);
  [[nodiscard]] bool withdraw_offer(std::string_view offer_id, std::string_view creator_player_id,
                                    std::string* error = nullptr);
  // Extends every open, unexpired offer of the creator to `new_expires_at`.
  [[nodiscard]] bool renew_offer_lease(std::string_view creator_player_id, std::int64_t now,
                                       std::int64_t new_expires_at, std::string* error = nullptr);
  // The offers open for `player_id` at `now`, oldest first, at most
  // `limit` (1000 at the most).
  std::vector<GameOffer> list_open_offers(std::int64_t now, std::string_view player_id,
                                          std::uint32_t limit, std::string* error = nullptr);
  // The offer whatever its status and expiry.
  std::optional<GameOffer> load_game_offer(std::string_view offer_id, std::string* error = nullptr);
  bool is_excluded_from_offer(std::string_view offer_id, std::string_view player_id,
                              std::string* error = nullptr);
  // Withdraws every open or unavailable offer; *count the offers changed.
  [[nodiscard]] bool clear_open_offers(std::int64_t* count = nullptr, std::string* error = nullptr);

  // ---- Players, profiles and ratings ----

  // Stores a profile: the player row unless a newer revision is stored,
  // the private fields (not for a public-only profile), and the declared
  // rating. The declared rating is dated with this store's clock (the time
  // the arbiter received it), never the player's own time, and is no longer
  // written once an arbiter has rated the player: a declaration never
  // outranks a computed rating. Not one transaction: a failure keeps the
  // steps before it.
  [[nodiscard]] bool upsert_player_profile(const PlayerProfile& profile,
                                           std::string* error = nullptr);
  // The profile with the player's current rating (1450 without one).
  std::optional<PlayerProfile> load_player_profile(std::string_view player_id,
                                                   std::string* error = nullptr);
  // Rates one finished game this node arbitrated as `authority_node_id`, at
  // most once; `now` in Unix seconds.
  std::optional<RatingUpdate> update_qrb_rating(std::string_view game_id,
                                                std::string_view authority_node_id,
                                                std::int64_t now, std::string* error = nullptr);
  // The player's current rating: its newest qrb row, the one issued by its
  // own source node first among equals; rows of unknown players are not
  // counted.
  std::optional<double> load_current_rating(std::string_view player_id);

  // ---- Spectators, finish delivery and queries ----

  // Subscribes a spectator to a live game (again: refreshes last_seen_at).
  [[nodiscard]] bool register_spectator(std::string_view game_id,
                                        std::string_view spectator_node_id, std::int64_t now,
                                        std::string* error = nullptr);
  std::vector<std::string> list_watching_spectators(std::string_view game_id,
                                                    std::string* error = nullptr);
  // At most 4 unacknowledged finish notices of the arbiter's archived games
  // due to `recipient` (all unacknowledged ones with `force`), oldest
  // queued first. The pause after n attempts is min(86400, 60 * 2^n) s.
  std::vector<std::string> list_due_finish_notices(std::string_view recipient, std::int64_t now,
                                                   bool force, std::string* error = nullptr);
  [[nodiscard]] bool mark_finish_notice_queued(std::string_view game_id, std::string_view recipient,
                                               std::int64_t now, std::string* error = nullptr);
  // Marks the notice of the player's acknowledgement done when it names the
  // archived game's final sequence and hash; a stale one changes nothing
  // and is no error.
  [[nodiscard]] bool acknowledge_finish_delivery(const ClockReceipt& ack, std::int64_t now,
                                                 std::string* error = nullptr);
  // Games this node arbitrates whose first-move deadline has passed, oldest
  // deadline first, at most `limit` (100 at the most).
  std::vector<UnstartedGame> list_first_move_overdue_games(std::int64_t now, std::uint32_t limit,
                                                           std::string* error = nullptr);
  // The game when it is still at sequence 0 or 1 with a deadline, whatever
  // this node's role.
  std::optional<UnstartedGame> load_unstarted_game(std::string_view game_id,
                                                   std::string* error = nullptr);
  // Archived games, newest finish first; empty filters match all, player
  // filters match parts of ids (SQL LIKE), the ruleset filter whole words
  // in any case. At most `limit` (100 at the most) after `offset`.
  std::vector<ArchivedGameSummary> search_archived_games(std::string_view white_filter,
                                                         std::string_view black_filter,
                                                         std::string_view ruleset_filter,
                                                         std::uint32_t limit, std::uint32_t offset,
                                                         std::string* error = nullptr);
  // Every live game, newest first.
  std::vector<std::string> list_game_ids(std::string* error = nullptr);
  // The recorded cancellation text when `player_node_id` is one of the
  // game's players (and, unless empty, `arbiter_node_id` its arbiter).
  std::optional<std::string> load_cancellation_payload(std::string_view game_id,
                                                       std::string_view player_node_id,
                                                       std::string* error = nullptr,
                                                       std::string_view arbiter_node_id = {});
  // The stored final decision of the game, read back.
  std::optional<ArbiterDecision> load_decision_payload(std::string_view game_id,
                                                       std::string* error = nullptr);
  // Removes every live game (archives, cancellations, decisions, finish
  // notices, players and ratings stay); their offers become 'cancelled'.
  // *count the games removed. All or nothing.
  [[nodiscard]] bool clear_live_games(std::int64_t* count = nullptr, std::string* error = nullptr);

 private:
  std::int64_t now_ms() const;

  Clock clock_;
  base::StoreConnection connection_;
};

// Closes the connection's handle; true when none remains.
bool close_sqlite_handle(base::StoreConnection& connection);

}  // namespace chess
