// The live game operations of the chess store and its clocks.

#include <gtest/gtest.h>

#include <string>

#include "chess/model/canonical_text.h"
#include "chess/model/chess_store.h"
#include "chess/model/event_codec.h"
#include "chess/model/store_test_internal.h"

namespace chess {
namespace {

using testing::commit_move;
using testing::Committed;
using testing::make_contract;
using testing::RawDatabase;

class GameStoreTest : public testing::LiveGameTest {};

TEST_F(GameStoreTest, CreatingTwiceKeepsOneGameAndTakesTheNewRole) {
  create(GameRole::white);
  now_ms_ += 5000;
  create(GameRole::spectator);
  auto db = raw();
  for (const char* table : {"games", "game_replicas", "game_clocks"}) {
    EXPECT_EQ(db.number(std::string("SELECT count(*) FROM ") + table + ";"), 1) << table;
  }
  EXPECT_EQ(db.text("SELECT status || ',' || canonical_sequence || ',' || contract_hash "
                    "FROM games;"),
            "playing,0," + contract_hash(contract_));
  EXPECT_EQ(db.text("SELECT local_role || ',' || authority_node_id || ',' || last_sync_at "
                    "FROM game_replicas;"),
            "spectator,node-arbiter," + std::to_string(now()));
  EXPECT_EQ(db.text("SELECT white_remaining_ms || ',' || active_color || ',' || "
                    "authoritative_sequence || ',' || updated_at FROM game_clocks;"),
            "300000,white,0," + std::to_string(now() - 5));
}

TEST_F(GameStoreTest, CreationRefusals) {
  std::string error;
  GameContract bad = contract_;
  bad.arbiter_node_id = bad.white_node_id;
  EXPECT_FALSE(store_.create_game(bad, GameRole::arbiter, &error));
  EXPECT_EQ(error, "invalid game contract: roles_must_use_distinct_rerur");

  create();
  GameContract other = contract_;
  other.increment_ms += 1;
  EXPECT_FALSE(store_.create_game(other, GameRole::arbiter, &error));
  EXPECT_EQ(error, "game_id already uses a different contract");
  EXPECT_EQ(raw().number("SELECT increment_ms FROM games;"), contract_.increment_ms);

  GameContract tamrin = make_contract(kVariantTamrin);
  tamrin.game_id = "tamrin-1";
  ASSERT_TRUE(store_.create_game(tamrin, GameRole::black, &error)) << error;
  EXPECT_EQ(raw().text("SELECT status FROM games WHERE game_id = 'tamrin-1';"), "placement");

  raw().exec("INSERT INTO game_cancellations VALUES ('cancelled-1', 'a', 'w', 'b', 'x', 1);");
  GameContract cancelled = contract_;
  cancelled.game_id = "cancelled-1";
  EXPECT_FALSE(store_.create_game(cancelled, GameRole::white, &error));
  EXPECT_EQ(error, "game was cancelled by its arbiter");
}

TEST_F(GameStoreTest, ArchivedGameTakesTheSameContractAndRoleOnly) {
  GameState state = create();
  store_move(state, "e2e4");
  store_resignation(state);
  std::string error;
  EXPECT_TRUE(store_.create_game(contract_, GameRole::arbiter, &error)) << error;
  EXPECT_EQ(raw().number("SELECT count(*) FROM games;"), 0);
  EXPECT_FALSE(store_.create_game(contract_, GameRole::white, &error));
  EXPECT_EQ(error, "archived game_id already uses a different contract or role");
}

TEST_F(GameStoreTest, EventChainTakesRepeatsAndRefusesConflictsAndGaps) {
  GameState state = create();
  GameState before = state;
  const Committed first = store_move(state, "e2e4");
  std::string error;
  // The same event again changes nothing.
  now_ms_ += 7000;
  EXPECT_TRUE(store_.store_committed_event(first.event, first.snapshot, &error)) << error;
  EXPECT_EQ(raw().number("SELECT count(*) FROM game_events;"), 1);
  EXPECT_EQ(raw().number("SELECT committed_at FROM game_events;"), testing::kStartMs / 1000);

  // Another first event conflicts.
  const Committed other = commit_move(before, "d2d4", now_ms_);
  EXPECT_FALSE(store_.store_committed_event(other.event, other.snapshot, &error));
  EXPECT_EQ(error, "conflicting duplicate event");

  // A gap, a wrong base hash and another arbiter all break the chain.
  GameState ahead = state;
  commit_move(ahead, "e7e5", now_ms_);
  Committed third = commit_move(ahead, "g1f3", now_ms_);
  GameState copy = state;
  Committed wrong_base = commit_move(copy, "e7e5", now_ms_);
  wrong_base.event.action.base_state_hash = "0000000000000000";
  copy = state;
  Committed foreign = commit_move(copy, "e7e5", now_ms_);
  foreign.event.arbiter_node_id = "node-other";
  for (const Committed* c : {&third, &wrong_base, &foreign}) {
    error.clear();
    EXPECT_FALSE(store_.store_committed_event(c->event, c->snapshot, &error));
    EXPECT_EQ(error, "event does not continue the stored canonical chain");
  }
  GameContract unknown = contract_;
  unknown.game_id = "never-created";
  GameState stray_state = init_game_from_contract(unknown);
  const Committed stray = commit_move(stray_state, "e2e4", now_ms_);
  EXPECT_FALSE(store_.store_committed_event(stray.event, stray.snapshot, &error));
  EXPECT_EQ(error, "event does not continue the stored canonical chain");
  EXPECT_EQ(raw().number("SELECT canonical_sequence FROM games;"), 1);
}

TEST_F(GameStoreTest, SnapshotMustDescribeTheEvent) {
  GameState state = create();
  const Committed next = commit_move(state, "e2e4", now_ms_);
  struct Case {
    void (*change)(Committed&);
    const char* message;
  };
  const Case cases[] = {
      {[](Committed& c) { c.snapshot.sequence = 2; },
       "snapshot does not describe the committed event"},
      {[](Committed& c) { c.snapshot.game_id = "game-2"; },
       "snapshot does not describe the committed event"},
      {[](Committed& c) { c.snapshot.state_hash = "x"; },
       "snapshot does not describe the committed event"},
      {[](Committed& c) { c.snapshot.black_time_ms -= 1; },
       "snapshot clock does not match the committed event"},
      {[](Committed& c) { c.snapshot.created_at += 1; },
       "snapshot clock does not match the committed event"},
      {[](Committed& c) { c.event.active_color = "purple"; },
       "invalid committed event: invalid_event_clock"},
  };
  for (const Case& c : cases) {
    Committed changed = next;
    c.change(changed);
    std::string error;
    EXPECT_FALSE(store_.store_committed_event(changed.event, changed.snapshot, &error));
    EXPECT_EQ(error, c.message);
  }
  // An older event format carries no clocks, so none are compared.
  Committed old_format = next;
  old_format.event.format_version = 3;
  old_format.snapshot.created_at = 1;
  std::string error;
  EXPECT_TRUE(store_.store_committed_event(old_format.event, old_format.snapshot, &error)) << error;
}

TEST_F(GameStoreTest, EventsMoveTheClockAndTheFirstMoveDeadline) {
  for (GameRole role : {GameRole::arbiter, GameRole::white}) {
    SCOPED_TRACE(role_name(role));
    contract_.game_id = std::string("g-") + std::string(role_name(role));
    GameState state = create(role);
    auto db = raw();
    const std::string where = " FROM game_clocks WHERE game_id = '" + contract_.game_id + "';";
    store_move(state, "e2e4");
    EXPECT_EQ(db.number("SELECT first_move_deadline_at" + where), now() + 30);
    EXPECT_EQ(db.text("SELECT last_started_at" + where),
              role == GameRole::arbiter ? "<null>" : std::to_string(now_ms_));
    EXPECT_EQ(db.text("SELECT active_color || ',' || black_started || ',' || updated_at" + where),
              "black,0," + std::to_string(now_ms_));
    now_ms_ += 4000;
    store_move(state, "e7e5");
    EXPECT_EQ(db.text("SELECT first_move_deadline_at" + where), "<null>");
    EXPECT_EQ(db.text("SELECT authoritative_sequence || ',' || white_remaining_ms || ',' || "
                      "black_started" +
                      where),
              "2,298000,1");
    const std::optional<GameReplica> replica = store_.load_game_replica(contract_.game_id);
    ASSERT_TRUE(replica);
    EXPECT_EQ(replica->local_role, role);
    EXPECT_EQ(replica->last_verified_sequence, 2);
    EXPECT_EQ(replica->last_state_hash, state.state_hash);
    EXPECT_EQ(replica->last_sync_at, now_ms_);
  }
}

TEST_F(GameStoreTest, LinkingToAnOfferSetsAcceptanceAndDeadline) {
  create();
  raw().exec(
      "INSERT INTO game_offers (offer_id, arbiter_node_id, creator_player_id, preferred_color,"
      " ruleset_id, ruleset_version, time_control_type, base_time_ms, increment_ms,"
      " clock_start_policy, status, created_at, expires_at)"
      " VALUES ('offer-1', 'node-arbiter', 'node-white', 'any', 'standard', 3, 'fischer',"
      " 300000, 2000, 'after_each_players_first_move', 'accepted', 1, 2);");
  std::string error;
  ASSERT_TRUE(store_.link_game_to_offer(contract_.game_id, "offer-1", 5000, 5090, &error)) << error;
  EXPECT_EQ(raw().text("SELECT offer_id || ',' || accepted_at FROM games;"), "offer-1,5000");
  EXPECT_EQ(raw().text("SELECT first_move_deadline_at || ',' || updated_at FROM game_clocks;"),
            "5090,5000");
  EXPECT_FALSE(store_.link_game_to_offer("no-game", "offer-1", 5000, 5090, &error));
  EXPECT_EQ(error, "game offer link failed");
}

TEST_F(GameStoreTest, FinalEventArchivesTheGameWhole) {
  for (GameRole role : {GameRole::arbiter, GameRole::black}) {
    SCOPED_TRACE(role_name(role));
    contract_.game_id = std::string("g-") + std::string(role_name(role));
    GameState state = create(role);
    store_move(state, "e2e4");
    now_ms_ += 61000;
    const Committed last = store_resignation(state);
    ASSERT_EQ(last.snapshot.result, "1-0");
    auto db = raw();
    const std::string id = "'" + contract_.game_id + "'";
    for (const char* table :
         {"games", "game_events", "game_snapshots", "game_clocks", "game_replicas"}) {
      EXPECT_EQ(db.number(std::string("SELECT count(*) FROM ") + table + " WHERE game_id = " + id),
                0)
          << table;
    }
    EXPECT_EQ(db.text("SELECT result || ',' || termination_reason || ',' || canonical_sequence "
                      "|| ',' || side_to_move || ',' || local_role || ',' || finished_at || ',' "
                      "|| archived_at FROM archived_games WHERE game_id = " +
                      id),
              "1-0,resignation,2,finished," + std::string(role_name(role)) + "," +
                  std::to_string(now()) + "," + std::to_string(now()));
    EXPECT_EQ(db.number("SELECT count(*) FROM game_finish_delivery WHERE game_id = " + id),
              role == GameRole::arbiter ? 2 : 0);

    std::string error;
    const std::vector<GameEvent> events = store_.load_game_events(contract_.game_id, &error);
    ASSERT_EQ(events.size(), 2u) << error;
    EXPECT_EQ(build_event(events[1]), build_event(last.event));
    const std::optional<GameSnapshot> snapshot = store_.load_game_snapshot(contract_.game_id);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->created_at, now());  // whole seconds in the archive
    EXPECT_EQ(snapshot->state_hash, state.state_hash);
    EXPECT_EQ(snapshot->side_to_move, "finished");
    EXPECT_TRUE(snapshot->result.empty());
    const std::optional<GameReplica> replica = store_.load_game_replica(contract_.game_id);
    ASSERT_TRUE(replica);
    EXPECT_EQ(replica->sync_status, "archived");
    EXPECT_EQ(replica->local_role, role);
    EXPECT_EQ(replica->last_received_sequence, 2);
    EXPECT_EQ(replica->last_sync_at, now());
    EXPECT_EQ(store_.load_game_contract(contract_.game_id).value().game_id, contract_.game_id);
  }
}

TEST_F(GameStoreTest, LoadsLiveGamesAndKnowsNothingOfUnknownOnes) {
  GameState state = create();
  const Committed first = store_move(state, "e2e4");
  std::string error;
  const std::vector<GameEvent> events = store_.load_game_events(contract_.game_id, &error);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(build_event(events[0]), build_event(first.event));
  const std::optional<GameSnapshot> snapshot = store_.load_game_snapshot(contract_.game_id);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->position_text, first.snapshot.position_text);
  EXPECT_EQ(snapshot->created_at, now_ms_);
  EXPECT_TRUE(store_.load_game_events("unknown", &error).empty());
  EXPECT_FALSE(store_.load_game_contract("unknown", &error));
  EXPECT_FALSE(store_.load_game_snapshot("unknown", &error));
  EXPECT_FALSE(store_.load_game_replica("unknown", &error));
  EXPECT_TRUE(error.empty()) << error;

  raw().exec("UPDATE game_events SET payload = 'VOZUZARU4|broken';");
  EXPECT_TRUE(store_.load_game_events(contract_.game_id, &error).empty());
  EXPECT_EQ(error, "stored event cannot be parsed: invalid_event_format");
}

TEST_F(GameStoreTest, ContractLoadsBackWithItsStakeAndItsHash) {
  contract_.stake_coins = 7;
  contract_.settlement_version = 1;
  create();
  std::string error;
  std::optional<GameContract> loaded = store_.load_game_contract(contract_.game_id, &error);
  ASSERT_TRUE(loaded) << error;
  EXPECT_EQ(serialize_contract(*loaded), serialize_contract(contract_));

  const std::string text = raw().text("SELECT contract_text FROM games;");
  for (const char* stake : {"0", "101", "7x", ""}) {
    std::string changed = text;
    const std::size_t at = changed.find("\nstake_coins=7") + 13;
    changed.replace(at, 1, stake);
    {
      base::StoreConnection direct;
      ASSERT_TRUE(direct.open(path("chess.sqlite"), "open", {}, nullptr));
      base::StoreLock lock(direct);
      base::StoreStatement update(lock.handle(), "UPDATE games SET contract_text = ?1;", nullptr);
      ASSERT_EQ(update.bind_text(1, changed), 0);
      ASSERT_TRUE(update.run(nullptr));
    }
    error.clear();
    EXPECT_FALSE(store_.load_game_contract(contract_.game_id, &error)) << stake;
    EXPECT_EQ(error, "invalid stored stake") << stake;
  }
  raw().exec("UPDATE games SET contract_text = 'kiv-chess-contract-v1', increment_ms = 1;");
  EXPECT_FALSE(store_.load_game_contract(contract_.game_id, &error));
  EXPECT_EQ(error, "stored game contract hash mismatch");
}

// ---- Clocks ----

class ClockStoreTest : public GameStoreTest {};

TEST_F(ClockStoreTest, OnlyTheSideToMoveStartsItsClockWithTheLastEvent) {
  GameState state = create();
  const Committed first = store_move(state, "e2e4");
  std::string error;
  ClockReceipt black{contract_.game_id, 1, first.event.resulting_state_hash,
                     contract_.black_node_id};
  // Black has not moved yet: its clock is bounded by the first-move deadline.
  EXPECT_FALSE(store_.apply_clock_receipt(black, now_ms_, &error));
  EXPECT_EQ(error, "stale or mismatched Chess clock receipt");

  const Committed second = store_move(state, "e7e5");
  ClockReceipt white{contract_.game_id, 2, second.event.resulting_state_hash,
                     contract_.white_node_id};
  const ClockReceipt refused[] = {
      {contract_.game_id, 2, second.event.resulting_state_hash, contract_.black_node_id},
      {contract_.game_id, 1, second.event.resulting_state_hash, contract_.white_node_id},
      {contract_.game_id, 2, first.event.resulting_state_hash, contract_.white_node_id},
      {"other-game", 2, second.event.resulting_state_hash, contract_.white_node_id},
  };
  for (const ClockReceipt& receipt : refused) {
    error.clear();
    EXPECT_FALSE(store_.apply_clock_receipt(receipt, now_ms_, &error));
    EXPECT_EQ(error, "stale or mismatched Chess clock receipt");
  }
  ASSERT_TRUE(store_.apply_clock_receipt(white, now_ms_ + 250, &error)) << error;
  std::optional<AuthoritativeClock> clock = store_.load_authoritative_clock(contract_.game_id);
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock->last_started_at, now_ms_ + 250);
  EXPECT_EQ(clock->active_color, "white");
  EXPECT_EQ(clock->state_hash, second.event.resulting_state_hash);
  EXPECT_EQ(clock->black_player_id, contract_.black_node_id);
  // A repeat succeeds and leaves the start time alone.
  EXPECT_TRUE(store_.apply_clock_receipt(white, now_ms_ + 900, &error)) << error;
  EXPECT_EQ(store_.load_authoritative_clock(contract_.game_id)->last_started_at, now_ms_ + 250);

  store_move(state, "g1f3");
  EXPECT_FALSE(store_.apply_clock_receipt(white, now_ms_, &error));
  EXPECT_EQ(store_.load_authoritative_clock(contract_.game_id)->last_started_at, std::nullopt);
}

TEST_F(ClockStoreTest, ReceiptValuesAreCheckedFirst) {
  const ClockReceipt cases[] = {
      {"", 1, "h", "p"}, {"g", 1, "", "p"}, {"g", 1, "h", ""}, {"g", 1, "h", "p"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string error;
    EXPECT_FALSE(store_.apply_clock_receipt(cases[i], i + 1 == std::size(cases) ? 0 : 5, &error));
    EXPECT_EQ(error, "invalid Chess clock receipt values");
  }
}

TEST_F(ClockStoreTest, MissingClockRowIsRebuiltOnFirstLoad) {
  GameState state = create();
  store_move(state, "e2e4");
  raw().exec("DELETE FROM game_clocks;");
  std::string error;
  const std::optional<AuthoritativeClock> clock =
      store_.load_authoritative_clock(contract_.game_id, &error);
  ASSERT_TRUE(clock) << error;
  EXPECT_EQ(clock->authoritative_sequence, 1);
  EXPECT_EQ(clock->active_color, "black");
  EXPECT_FALSE(clock->last_started_at);
  EXPECT_FALSE(store_.load_authoritative_clock("unknown", &error));
}

}  // namespace
}  // namespace chess
