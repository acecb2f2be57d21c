#pragma once
// Test helpers for the chess store and bus: a fresh folder per test, a
// second connection to look at and change rows directly, and committed
// events with their snapshots. Included only by the folder's tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "base/store_connection.h"
#include "chess/model/chess_defaults.h"
#include "chess/model/chess_store.h"
#include "chess/model/rules_engine.h"
#include "chess/model/rules_test_internal.h"
#include "chess/model/start_position.h"

namespace chess::testing {

// A temporary folder, removed after the test.
class StoreFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("chess_store_test_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// A plain second connection to a database file, for looking at rows.
class RawDatabase {
 public:
  explicit RawDatabase(const std::string& path) {
    EXPECT_TRUE(connection_.open(path, "raw open", {"PRAGMA busy_timeout=2000;"}, nullptr));
  }
  // Runs a batch; fails the test when it does not run.
  void exec(std::string_view sql) {
    base::StoreLock lock(connection_);
    std::string error;
    EXPECT_TRUE(base::exec_store_sql(lock.handle(), sql, &error)) << sql << ": " << error;
  }
  // Column `column` of the first row, "<none>" without a row.
  std::string text(std::string_view sql, int column = 0) {
    base::StoreLock lock(connection_);
    std::string error;
    base::StoreStatement query(lock.handle(), sql, &error);
    EXPECT_TRUE(query.is_prepared()) << sql << ": " << error;
    if (query.step(&error) != base::StoreStep::row) return "<none>";
    return query.column_is_null(column) ? "<null>" : query.column_text(column);
  }
  std::int64_t number(std::string_view sql) { return std::stoll(text(sql)); }

 private:
  base::StoreConnection connection_;
};

// One committed event and the snapshot after it.
struct Committed {
  GameEvent event;
  GameSnapshot snapshot;
};

// Commits `action` on the arbiter's `state` and fills the clocks the way
// the arbiter does: each side's clock counts as started once it has moved.
inline Committed commit(GameState& state, const GameAction& action, std::int64_t created_at_ms) {
  Committed out;
  const ActionResult result = commit_action(state, action, &out.event);
  EXPECT_TRUE(result.accepted) << result.code;
  out.event.white_remaining_ms = state.contract.initial_time_ms - 1000 * state.last_sequence;
  out.event.black_remaining_ms = state.contract.initial_time_ms - 500 * state.last_sequence;
  out.event.white_clock_started = state.last_sequence >= 1;
  out.event.black_clock_started = state.last_sequence >= 2;
  out.event.active_color = std::string(colour_name(state.side_to_move));
  out.event.created_at = created_at_ms;
  out.snapshot = make_game_snapshot(state, out.event, created_at_ms);
  return out;
}

// Event ids are unique across games, so the game id is part of each.
inline Committed commit_move(GameState& state, std::string_view uci, std::int64_t created_at_ms) {
  GameAction action = move_action(state, uci);
  action.event_id = state.contract.game_id + "-" + action.event_id;
  return commit(state, action, created_at_ms);
}

inline constexpr std::int64_t kStartMs = 1'700'000'000'000;

// A store on a fresh chess.sqlite with a clock the test moves, and the
// standard test game.
class LiveGameTest : public StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    ASSERT_TRUE(store_.open_chess_database(path("chess.sqlite")));
  }
  std::int64_t now() const { return now_ms_ / 1000; }
  RawDatabase raw() { return RawDatabase(path("chess.sqlite")); }

  // Creates the standard test game in `role` and returns its start state.
  GameState create(GameRole role = GameRole::arbiter) {
    std::string error;
    EXPECT_TRUE(store_.create_game(contract_, role, &error)) << error;
    return init_game_from_contract(contract_);
  }
  Committed store_move(GameState& state, std::string_view uci) {
    Committed next = commit_move(state, uci, now_ms_);
    std::string error;
    EXPECT_TRUE(store_.store_committed_event(next.event, next.snapshot, &error)) << error;
    return next;
  }
  // Black resigns: the final event, with the result on its snapshot.
  Committed store_resignation(GameState& state) {
    GameAction resign = testing::next_action(state, ActionType::resign, Colour::black);
    resign.event_id = state.contract.game_id + "-resign";
    Committed next = testing::commit(state, resign, now_ms_);
    std::string error;
    EXPECT_TRUE(store_.store_committed_event(next.event, next.snapshot, &error)) << error;
    return next;
  }

  std::int64_t now_ms_ = kStartMs;
  GameContract contract_ = make_contract();
  ChessStore store_{[this] { return now_ms_; }};
};

}  // namespace chess::testing
