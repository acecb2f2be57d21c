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

 private:
  std::int64_t now_ms() const;

  Clock clock_;
  base::StoreConnection connection_;
};

// Closes the connection's handle; true when none remains.
bool close_sqlite_handle(base::StoreConnection& connection);

}  // namespace chess
