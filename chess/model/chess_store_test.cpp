#include "chess/model/chess_store.h"

#include <gtest/gtest.h>

#include <string>

#include "chess/model/store_test_internal.h"
#include "platform/files/refused_file_cases_test_support.h"

namespace chess {
namespace {

using testing::commit_move;
using testing::make_contract;
using testing::RawDatabase;

constexpr std::int64_t kNowMs = 1'700'000'000'000;
constexpr std::int64_t kNow = kNowMs / 1000;

class ChessStoreOpenTest : public testing::StoreFolderTest {
 protected:
  std::string db() const { return path("chess.sqlite"); }

  // A database at version 6 with one live game of `id` and, when
  // `events` > 0, that many committed moves.
  void make_game(ChessStore& store, std::string_view id, int events) {
    GameContract contract = make_contract();
    contract.game_id = std::string(id);
    std::string error;
    ASSERT_TRUE(store.create_game(contract, GameRole::arbiter, &error)) << error;
    GameState state = init_game_from_contract(contract);
    const char* moves[] = {"e2e4", "e7e5", "g1f3"};
    for (int i = 0; i < events; ++i) {
      testing::Committed next = commit_move(state, moves[i], kNowMs + i);
      ASSERT_TRUE(store.store_committed_event(next.event, next.snapshot, &error)) << error;
    }
  }
};

// What is no database file of this user, or is reached through a link, is
// refused before SQLite opens it, and left as it was.
TEST_F(ChessStoreOpenTest, OpensOnlyThisUsersOwnRegularFiles) {
  for (const auto& c : platform::files::testing::make_refused_file_cases(dir_ / "cases")) {
    const auto before = platform::files::testing::describe_tree(c.folder);
    ChessStore store([] { return kNowMs; });
    std::string error;
    EXPECT_FALSE(store.open_chess_database(c.database.string(), &error)) << c.name;
    EXPECT_EQ(error, "database open failed: " + c.refusal) << c.name;
    EXPECT_EQ(platform::files::testing::describe_tree(c.folder), before) << c.name;
  }
}

TEST_F(ChessStoreOpenTest, NewFileOpensAtTheCurrentVersionWithItsMarkers) {
  ChessStore store([] { return kNowMs; });
  std::string error;
  ASSERT_TRUE(store.open_chess_database(db(), &error)) << error;
  EXPECT_EQ(store.read_user_version(), 6);
  RawDatabase raw(db());
  EXPECT_EQ(raw.text("PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(raw.text("SELECT value FROM schema_meta WHERE key = 'schema_version';"), "6");
  EXPECT_EQ(raw.text("SELECT value FROM schema_meta "
                     "WHERE key = 'orphaned_game_rows_repaired_20261025';"),
            "1");
  EXPECT_EQ(raw.number("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                       "('game_cancellations', 'game_finish_delivery', 'arbiter_decisions', "
                       "'archived_games', 'offer_exclusions', 'qrb_results', 'tournaments');"),
            7);
  // Foreign keys hold on the store's connection: no offer, no link.
  make_game(store, "g1", 0);
  EXPECT_FALSE(store.link_game_to_offer("g1", "no-such-offer", kNow, kNow + 90, &error));
  EXPECT_EQ(error, "game offer link failed");
  store.close_store_connection();
  EXPECT_FALSE(store.is_open());
  EXPECT_EQ(store.read_user_version(), 0);
}

TEST_F(ChessStoreOpenTest, OpenFailureClosesTheStore) {
  ChessStore store;
  std::string error;
  EXPECT_FALSE(store.open_chess_database(path("missing/chess.sqlite"), &error));
  EXPECT_EQ(error, "database open failed: unable to open database file");
  EXPECT_FALSE(store.is_open());
}

TEST_F(ChessStoreOpenTest, ReopeningRebuildsOnlyMissingClockRows) {
  {
    ChessStore store([] { return kNowMs; });
    ASSERT_TRUE(store.open_chess_database(db()));
    make_game(store, "seq0", 0);
    make_game(store, "seq0-accepted", 0);
    make_game(store, "seq1", 1);
    make_game(store, "seq1-no-event", 1);
    make_game(store, "seq3", 3);
    make_game(store, "kept", 1);
  }
  RawDatabase raw(db());
  raw.exec(
      "UPDATE games SET accepted_at = 1000 WHERE game_id = 'seq0-accepted';"
      "UPDATE game_events SET committed_at = 5000 WHERE game_id = 'seq1';"
      "DELETE FROM game_events WHERE game_id = 'seq1-no-event';"
      "UPDATE game_clocks SET first_move_deadline_at = 77 WHERE game_id = 'kept';"
      "DELETE FROM game_clocks WHERE game_id <> 'kept';");
  ChessStore store([] { return kNowMs + 5000; });
  std::string error;
  ASSERT_TRUE(store.open_chess_database(db(), &error)) << error;
  struct Case {
    std::string game;
    std::string deadline;
    std::string active;
  };
  const Case cases[] = {
      {"seq0", "<null>", "white"}, {"seq0-accepted", "1090", "white"},
      {"seq1", "5030", "black"},   {"seq1-no-event", std::to_string(kNow + 5 + 30), "black"},
      {"seq3", "<null>", "black"}, {"kept", "77", "black"},
  };
  for (const Case& c : cases) {
    const std::string where = " FROM game_clocks WHERE game_id = '" + c.game + "';";
    EXPECT_EQ(raw.text("SELECT first_move_deadline_at" + where), c.deadline) << c.game;
    EXPECT_EQ(raw.text("SELECT active_color" + where), c.active) << c.game;
    EXPECT_EQ(raw.text("SELECT last_started_at" + where), "<null>") << c.game;
  }
  // The snapshot's times and flags come back; seq0 games fall back to the contract.
  EXPECT_EQ(raw.text("SELECT white_remaining_ms || ',' || black_started || ',' || updated_at "
                     "FROM game_clocks WHERE game_id = 'seq3';"),
            "297000,1," + std::to_string(kNowMs + 2));
  EXPECT_EQ(raw.text("SELECT black_remaining_ms || ',' || updated_at FROM game_clocks "
                     "WHERE game_id = 'seq0-accepted';"),
            "300000,1000");
}

// Turns a fresh database into what version `version` left behind.
void downgrade(RawDatabase& raw, int version) {
  if (version <= 2) {
    raw.exec("DROP TABLE archived_game_events; DROP TABLE archived_games;");
  }
  if (version <= 3) raw.exec("DROP TABLE offer_exclusions;");
  if (version <= 4) raw.exec("DROP TABLE qrb_results;");
  raw.exec("PRAGMA user_version=" + std::to_string(version) + ";");
}

TEST_F(ChessStoreOpenTest, OldVersionsMigrateStepByStepToSix) {
  for (int version : {1, 2, 3, 4, 5, 7}) {
    SCOPED_TRACE(version);
    std::filesystem::remove(db());
    {
      ChessStore store([] { return kNowMs; });
      ASSERT_TRUE(store.open_chess_database(db()));
      make_game(store, "live", 1);
      make_game(store, "done", 2);
    }
    {
      RawDatabase raw(db());
      raw.exec(
          "UPDATE games SET status = 'finished', result = '1-0', finished_at = 4242 "
          "WHERE game_id = 'done';"
          "UPDATE game_clocks SET last_started_at = 99;"
          "INSERT INTO players (player_id, source_node_id, display_name, "
          "profile_revision, profile_hash, updated_at) VALUES ('p1', '', 'P', 1, 'h', 1);");
      downgrade(raw, version);
    }
    ChessStore store([] { return kNowMs; });
    std::string error;
    ASSERT_TRUE(store.open_chess_database(db(), &error)) << error;
    EXPECT_EQ(store.read_user_version(), 6);
    RawDatabase raw(db());
    EXPECT_EQ(raw.text("SELECT value FROM schema_meta WHERE key = 'schema_version';"), "6");
    EXPECT_EQ(raw.text("SELECT source_node_id FROM players WHERE player_id = 'p1';"),
              version == 7 ? "" : "p1");
    const bool archives = version <= 2;
    EXPECT_EQ(raw.number("SELECT count(*) FROM game_clocks WHERE last_started_at IS NOT NULL;"),
              version == 7 ? 0 : (archives ? 1 : 2));
    EXPECT_EQ(raw.number("SELECT count(*) FROM games;"), archives ? 1 : 2);
    if (archives) {
      EXPECT_EQ(raw.text("SELECT result || ',' || finished_at || ',' || local_role || ',' || "
                         "canonical_sequence FROM archived_games WHERE game_id = 'done';"),
                "1-0,4242,arbiter,2");
      EXPECT_EQ(raw.number("SELECT count(*) FROM archived_game_events WHERE game_id = 'done';"), 2);
      EXPECT_EQ(raw.number("SELECT count(*) FROM game_events WHERE game_id = 'done';"), 0);
    }
  }
}

TEST_F(ChessStoreOpenTest, VersionFiveWithoutSourceColumnGetsIt) {
  {
    ChessStore store;
    ASSERT_TRUE(store.open_chess_database(db()));
  }
  {
    RawDatabase raw(db());
    raw.exec(
        "DROP TABLE player_rerur; DROP TABLE player_profile_fields; DROP TABLE players;"
        "CREATE TABLE players (player_id TEXT PRIMARY KEY, display_name TEXT NOT NULL,"
        " country TEXT NOT NULL DEFAULT '', city TEXT NOT NULL DEFAULT '',"
        " about TEXT NOT NULL DEFAULT '', fide_id TEXT NOT NULL DEFAULT '',"
        " profile_revision INTEGER NOT NULL, profile_hash TEXT NOT NULL,"
        " profile_signature TEXT NOT NULL DEFAULT '', updated_at INTEGER NOT NULL);"
        "INSERT INTO players (player_id, display_name, profile_revision, profile_hash, "
        "updated_at) VALUES ('p1', 'P', 1, 'h', 1);");
    downgrade(raw, 5);
  }
  ChessStore store;
  std::string error;
  ASSERT_TRUE(store.open_chess_database(db(), &error)) << error;
  RawDatabase raw(db());
  EXPECT_EQ(raw.text("SELECT source_node_id FROM players;"), "p1");
}

TEST_F(ChessStoreOpenTest, NewerVersionsAreRefusedAndLeftUnchanged) {
  for (int version : {8, 9}) {
    std::filesystem::remove(db());
    {
      ChessStore store;
      ASSERT_TRUE(store.open_chess_database(db()));
    }
    RawDatabase(db()).exec("PRAGMA user_version=" + std::to_string(version) + ";");
    ChessStore store;
    std::string error;
    EXPECT_FALSE(store.open_chess_database(db(), &error));
    EXPECT_EQ(error, "chess database schema is newer than this application");
    EXPECT_FALSE(store.is_open());
    EXPECT_EQ(RawDatabase(db()).number("PRAGMA user_version;"), version);
  }
}

TEST_F(ChessStoreOpenTest, FailedMigrationStepIsRolledBackWhole) {
  {
    ChessStore store;
    ASSERT_TRUE(store.open_chess_database(db()));
  }
  {
    RawDatabase raw(db());
    downgrade(raw, 3);
    raw.exec("DROP TABLE schema_meta;");
  }
  ChessStore store;
  std::string error;
  EXPECT_FALSE(store.open_chess_database(db(), &error));
  EXPECT_EQ(error, "no such table: schema_meta");
  RawDatabase raw(db());
  EXPECT_EQ(raw.number("PRAGMA user_version;"), 3);
  EXPECT_EQ(raw.text("SELECT name FROM sqlite_master WHERE name = 'offer_exclusions';"), "<none>");
}

TEST_F(ChessStoreOpenTest, OrphanedRowsAreRepairedOnceAndTheRestRefused) {
  {
    ChessStore store([] { return kNowMs; });
    ASSERT_TRUE(store.open_chess_database(db()));
    make_game(store, "g1", 1);
  }
  {
    RawDatabase raw(db());
    raw.exec(
        "DELETE FROM schema_meta WHERE key = 'orphaned_game_rows_repaired_20261025';"
        "INSERT INTO game_snapshots SELECT 'ghost', sequence, position_text, side_to_move,"
        " white_time_ms, black_time_ms, white_clock_started, black_clock_started,"
        " state_hash, created_at FROM game_snapshots;"
        "INSERT INTO player_profile_fields VALUES ('nobody', 'email', 'x', 'private', 1, '');");
  }
  {
    ChessStore store;
    std::string error;
    ASSERT_TRUE(store.open_chess_database(db(), &error)) << error;
  }
  {
    RawDatabase raw(db());
    EXPECT_EQ(raw.number("SELECT count(*) FROM game_snapshots;"), 1);
    EXPECT_EQ(raw.number("SELECT count(*) FROM player_profile_fields;"), 0);
    EXPECT_EQ(raw.text("SELECT value FROM schema_meta "
                       "WHERE key = 'orphaned_game_rows_repaired_20261025';"),
              "1");
    // With the marker written, a later orphan is left for good.
    raw.exec(
        "INSERT INTO player_profile_fields VALUES ('nobody', 'email', 'x', 'private', 1, '');");
  }
  {
    ChessStore store;
    ASSERT_TRUE(store.open_chess_database(db()));
  }
  {
    RawDatabase raw(db());
    EXPECT_EQ(raw.number("SELECT count(*) FROM player_profile_fields;"), 1);
    // A game naming a missing offer is beyond the repair.
    raw.exec(
        "DELETE FROM schema_meta WHERE key = 'orphaned_game_rows_repaired_20261025';"
        "UPDATE games SET offer_id = 'missing';");
  }
  ChessStore store;
  std::string error;
  EXPECT_FALSE(store.open_chess_database(db(), &error));
  EXPECT_EQ(error, "unrepairable chess database foreign-key violation");
  RawDatabase raw(db());
  EXPECT_EQ(raw.number("SELECT count(*) FROM player_profile_fields;"), 0);  // repair committed
  EXPECT_EQ(raw.text("SELECT value FROM schema_meta "
                     "WHERE key = 'orphaned_game_rows_repaired_20261025';"),
            "<none>");
}

TEST(ChessStoreRoles, WordsAndValues) {
  EXPECT_EQ(role_name(GameRole::arbiter), "arbiter");
  EXPECT_EQ(role_name(GameRole::black), "black");
  EXPECT_EQ(role_name(static_cast<GameRole>(7)), "spectator");
  EXPECT_EQ(parse_role("white"), GameRole::white);
  EXPECT_EQ(parse_role("spectator"), GameRole::spectator);
  EXPECT_EQ(parse_role("White"), std::nullopt);
  EXPECT_EQ(parse_role(""), std::nullopt);
}

}  // namespace
}  // namespace chess
