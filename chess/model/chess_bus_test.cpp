#include "chess/model/chess_bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/program_bus_schema.h"
#include "chess/model/store_test_internal.h"

namespace chess {
namespace {

using testing::RawDatabase;

constexpr std::int64_t kNow = 1'700'000'000;

class ChessBusTest : public testing::StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    std::string error;
    ASSERT_TRUE(bus_.open_bus_database(db(), &error)) << error;
  }
  std::string db() const { return path("program_bus.sqlite"); }

  ProgramMessage message(std::string id, std::string_view kind, std::string payload,
                         std::int64_t created_at,
                         BusDirection direction = BusDirection::node_to_program) {
    ProgramMessage m = init_chess_bus_message();
    m.message_id = std::move(id);
    m.direction = direction;
    m.kind = std::string(kind);
    m.command = std::string(kChessCommand);
    m.peer_node_id = "node-peer";
    m.game_id = "game-1";
    m.payload = std::move(payload);
    m.created_at = created_at;
    return m;
  }
  void enqueue(const ProgramMessage& m) {
    std::string error;
    ASSERT_TRUE(bus_.enqueue_bus_message(m, &error)) << error;
  }
  std::optional<ProgramMessage> claim(std::int64_t now = kNow) {
    return bus_.claim_next_chess_message(BusDirection::node_to_program, kChessProgramId,
                                         kArbiterConsumerId, now);
  }
  std::string status(std::string_view id) {
    return RawDatabase(db()).text("SELECT status FROM bus_messages WHERE message_id = '" +
                                  std::string(id) + "';");
  }

  ChessBusStore bus_;
};

TEST_F(ChessBusTest, OpensAtVersionOneAndCompletesANodeBus) {
  EXPECT_EQ(RawDatabase(db()).number("PRAGMA user_version;"), 1);
  EXPECT_EQ(RawDatabase(db()).number("PRAGMA auto_vacuum;"), 2);  // incremental
  bus_.close_bus_database();

  // The node creates its tables without a version.
  const std::string node_bus = path("node_bus.sqlite");
  {
    RawDatabase raw(node_bus);
    raw.exec(std::string(base::kBusMessagesSchema) + std::string(base::kBusProgramTablesSchema));
  }
  ChessBusStore bus;
  std::string error;
  ASSERT_TRUE(bus.open_bus_database(node_bus, &error)) << error;
  RawDatabase raw(node_bus);
  EXPECT_EQ(raw.number("PRAGMA user_version;"), 1);
  EXPECT_EQ(raw.text("SELECT name FROM sqlite_master WHERE name = 'bus_game_cancellations_idx';"),
            "bus_game_cancellations_idx");
  bus.close_bus_database();

  raw.exec("PRAGMA user_version=2;");
  EXPECT_FALSE(bus.open_bus_database(node_bus, &error));
  EXPECT_EQ(error, "program bus schema is newer than this application");
  EXPECT_FALSE(bus.is_open());
}

TEST_F(ChessBusTest, ClaimsByPriorityThenAge) {
  // Oldest first in the list; the claim order is the rank.
  enqueue(message("offers", "response", "VOZUZARU-OFFERS/2\n", kNow - 90));
  enqueue(message("list", "request", "VOZUZARU-OFFER-LIST/1|a", kNow - 80));
  enqueue(message("proposal", "request", "VOZUZARU-PROPOSAL3|x", kNow - 70));
  enqueue(message("event-old", "event", "VOZUZARU4|x", kNow - 60));
  enqueue(message("decision", "event", "VOZUZARU-DECISION/1|x", kNow - 50));
  enqueue(message("cancelled", "event", "VOZUZARU-GAME-CANCELLED/1|x", kNow - 55));
  enqueue(message("contract", "event", "VOZUZARU-CONTRACT/2|x", kNow - 10));
  enqueue(message("spectator", "event", "VOZUZARU-SPECTATOR-CONTRACT/1|x", kNow - 20));
  const std::vector<std::string> expected = {"spectator", "contract", "cancelled", "decision",
                                             "event-old", "proposal", "offers",    "list"};
  for (const std::string& id : expected) {
    std::optional<ProgramMessage> claimed = claim();
    ASSERT_TRUE(claimed) << id;
    EXPECT_EQ(claimed->message_id, id);
    EXPECT_EQ(claimed->status, "claimed");
    EXPECT_EQ(claimed->attempts, 1);
  }
  EXPECT_FALSE(claim());
  RawDatabase raw(db());
  EXPECT_EQ(raw.text("SELECT consumer_id || ',' || claimed_at || ',' || attempts FROM bus_messages "
                     "WHERE message_id = 'list';"),
            "kiv-chess-arbiter," + std::to_string(kNow) + ",1");
}

TEST_F(ChessBusTest, RowsFromTheFutureWait) {
  enqueue(message("later", "event", "VOZUZARU4|x", kNow + 1));
  EXPECT_FALSE(claim(kNow));
  EXPECT_EQ(status("later"), "pending");
  ASSERT_TRUE(claim(kNow + 1));
}

TEST_F(ChessBusTest, FinanceRowsAreNeverTouched) {
  ProgramMessage finance = message("finance", "event", "container", kNow - 100);
  finance.program_id = "org.kivnodes.vedevez";
  finance.command = "vedevez";
  enqueue(finance);
  ProgramMessage claimed_finance = finance;
  claimed_finance.message_id = "finance-claimed";
  enqueue(claimed_finance);
  RawDatabase(db()).exec(
      "UPDATE bus_messages SET status = 'claimed', claimed_at = 1 "
      "WHERE message_id = 'finance-claimed';");

  EXPECT_FALSE(claim());
  EXPECT_FALSE(bus_.claim_next_chess_message(BusDirection::node_to_program, "org.kivnodes.vedevez",
                                             kCliConsumerId, kNow));
  EXPECT_FALSE(bus_.claim_bus_message(BusDirection::node_to_program, kCliConsumerId, kNow));
  EXPECT_FALSE(
      bus_.recover_stale_claims(BusDirection::node_to_program, "org.kivnodes.vedevez", kNow));
  EXPECT_TRUE(bus_.recover_stale_claims(BusDirection::node_to_program, kChessProgramId, kNow));
  EXPECT_FALSE(bus_.complete_bus_message("finance-claimed", kNow));
  EXPECT_EQ(status("finance"), "pending");
  EXPECT_EQ(status("finance-claimed"), "claimed");
}

TEST_F(ChessBusTest, PlainClaimTakesTheOldestChessRow) {
  enqueue(message("contract", "event", "VOZUZARU-CONTRACT/2|x", kNow - 10));
  enqueue(message("event", "event", "VOZUZARU4|x", kNow - 20));
  std::optional<ProgramMessage> claimed =
      bus_.claim_bus_message(BusDirection::node_to_program, kCliConsumerId, kNow);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->message_id, "event");
  EXPECT_FALSE(bus_.claim_bus_message(BusDirection::node_to_program, "", kNow));
}

TEST_F(ChessBusTest, EnqueueDropsKnownIdsAndWaitingRefreshes) {
  ProgramMessage refresh = message("refresh-1", "request", "VOZUZARU-OFFER-LIST/1|node-a", kNow,
                                   BusDirection::program_to_node);
  enqueue(refresh);
  refresh.message_id = "refresh-2";
  enqueue(refresh);  // an equal request waits: dropped, still true
  ProgramMessage known = message("refresh-1", "event", "VOZUZARU4|other", kNow);
  enqueue(known);
  RawDatabase raw(db());
  EXPECT_EQ(raw.number("SELECT count(*) FROM bus_messages;"), 1);
  EXPECT_EQ(raw.text("SELECT payload FROM bus_messages;"), "VOZUZARU-OFFER-LIST/1|node-a");

  ProgramMessage bad = message("", "event", "x", kNow);
  std::string error;
  EXPECT_FALSE(bus_.enqueue_bus_message(bad, &error));
  EXPECT_EQ(error, "invalid bus message");
}

TEST_F(ChessBusTest, ExpiredRefreshClaimsReturnWhenTheNextRefreshIsQueued) {
  for (const char* id : {"claimed-61", "claimed-59"}) {
    enqueue(message(id, "request", std::string("VOZUZARU-LIVE-GAMES/1|") + id, kNow - 100,
                    BusDirection::program_to_node));
  }
  RawDatabase raw(db());
  raw.exec("UPDATE bus_messages SET status = 'claimed', consumer_id = 'node-x', claimed_at = " +
           std::to_string(kNow - 61) + " WHERE message_id = 'claimed-61';" +
           "UPDATE bus_messages SET status = 'claimed', consumer_id = 'node-x', claimed_at = " +
           std::to_string(kNow - 59) + " WHERE message_id = 'claimed-59';");
  enqueue(
      message("next", "request", "VOZUZARU-OFFER-LIST/1|z", kNow, BusDirection::program_to_node));
  EXPECT_EQ(raw.text("SELECT status || ',' || consumer_id || ',' || last_error FROM bus_messages "
                     "WHERE message_id = 'claimed-61';"),
            "pending,,recovered expired refresh claim");
  EXPECT_EQ(status("claimed-59"), "claimed");
  std::int64_t count = -1;
  EXPECT_TRUE(bus_.recover_expired_refresh_claims(kNow + 1, &count));
  EXPECT_EQ(count, 1);
}

TEST_F(ChessBusTest, SettlingClaimedRows) {
  enqueue(message("a", "event", "VOZUZARU4|a", kNow - 100));
  enqueue(message("b", "event", "VOZUZARU4|b", kNow - 90));
  ASSERT_TRUE(claim(kNow - 31));
  ASSERT_TRUE(claim(kNow - 29));
  std::string error;
  // Claims 31 s old go back with their attempts; 29 s old stay.
  ASSERT_TRUE(bus_.recover_stale_claims(BusDirection::node_to_program, kChessProgramId,
                                        kNow - kStaleClaimSeconds, &error));
  EXPECT_EQ(status("a"), "pending");
  EXPECT_EQ(status("b"), "claimed");
  EXPECT_EQ(claim()->attempts, 2);

  ASSERT_TRUE(bus_.complete_bus_message("a", kNow, &error)) << error;
  EXPECT_FALSE(bus_.complete_bus_message("a", kNow, &error));
  EXPECT_EQ(error, "bus message is not claimed");

  ASSERT_TRUE(
      bus_.requeue_chess_message("b", kNow + 1, "waiting for earlier committed events", &error));
  EXPECT_EQ(RawDatabase(db()).text("SELECT status || ',' || created_at || ',' || consumer_id || "
                                   "',' || last_error || ',' || coalesce(claimed_at, 'none') "
                                   "FROM bus_messages WHERE message_id = 'b';"),
            "pending," + std::to_string(kNow + 1) + ",,waiting for earlier committed events,none");
  EXPECT_FALSE(claim(kNow));
  EXPECT_FALSE(bus_.requeue_chess_message("b", kNow, "", &error));
  EXPECT_EQ(error, "bus message is not claimed");
}

TEST_F(ChessBusTest, HousekeepingRemovesTransientRowsInBatchesOncePerDay) {
  const std::int64_t old = kNow - 2 * kHousekeepingAgeSeconds;
  RawDatabase raw(db());
  // 12000 old completed list responses, and rows that must stay.
  raw.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
      "INSERT INTO bus_messages (message_id, direction, kind, program_id, command, payload, "
      "status, created_at, completed_at) SELECT 'r' || i, 'node_to_program', 'response', "
      "'org.kivnodes.chess', 'chess', 'VOZUZARU-OFFERS/2', 'completed', " +
      std::to_string(old) + ", " + std::to_string(old) + " FROM n;");
  enqueue(message("profile-pending", "event", "VOZUZARU-PUBLIC-PROFILE/1|x", old));
  enqueue(message("profile-done", "event", "VOZUZARU-PUBLIC-PROFILE/1|y", old));
  enqueue(message("event", "event", "VOZUZARU4|x", old));
  enqueue(message("fresh-list", "request", "VOZUZARU-OFFER-LIST/1|x", kNow - 10,
                  BusDirection::program_to_node));
  raw.exec("UPDATE bus_messages SET status = 'completed', completed_at = " + std::to_string(old) +
           " WHERE message_id IN ('profile-done', 'event');");

  const std::int64_t expected[] = {5000, 5000, 2001};
  for (std::int64_t deleted : expected) {
    std::int64_t count = -1;
    std::string error;
    ASSERT_TRUE(bus_.run_chess_housekeeping(kNow, &count, &error)) << error;
    EXPECT_EQ(count, deleted);
    EXPECT_EQ(bus_.read_runtime_value(kRuntimeHousekeeping).has_value(), deleted < 5000);
  }
  EXPECT_EQ(bus_.read_runtime_value(kRuntimeHousekeeping), std::to_string(kNow));
  std::int64_t count = -1;
  ASSERT_TRUE(bus_.run_chess_housekeeping(kNow + 3600, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(raw.number("SELECT count(*) FROM bus_messages;"), 3);
  EXPECT_EQ(status("profile-pending"), "pending");
  EXPECT_EQ(status("event"), "completed");
  EXPECT_EQ(status("fresh-list"), "pending");
  // A clock that went back runs it again.
  ASSERT_TRUE(bus_.run_chess_housekeeping(kNow - 10, &count));
  EXPECT_EQ(bus_.read_runtime_value(kRuntimeHousekeeping), std::to_string(kNow - 10));
}

TEST_F(ChessBusTest, RuntimeValues) {
  std::string error;
  EXPECT_EQ(bus_.read_runtime_value(kRuntimeLocalNodeId, &error), std::nullopt);
  ASSERT_TRUE(bus_.publish_runtime_value(kRuntimeLocalNodeId, "node-a", kNow, &error));
  ASSERT_TRUE(bus_.publish_runtime_value(kRuntimeLocalNodeId, "node-b", kNow + 5, &error));
  EXPECT_EQ(bus_.read_runtime_value(kRuntimeLocalNodeId), "node-b");
  EXPECT_EQ(RawDatabase(db()).number("SELECT updated_at FROM program_runtime;"), kNow + 5);
  EXPECT_FALSE(bus_.publish_runtime_value("", "x", kNow, &error));
  EXPECT_EQ(error, "invalid runtime key");
}

TEST_F(ChessBusTest, PendingGameInputAndSentCancellations) {
  EXPECT_FALSE(bus_.has_pending_game_input("game-1"));
  enqueue(message("offer", "request", "VOZUZARU-OFFER/2|x", kNow));
  EXPECT_FALSE(bus_.has_pending_game_input("game-1"));
  enqueue(message("ack", "event", "VOZUZARU-CLOCK-ACK/1|game-1", kNow));
  EXPECT_TRUE(bus_.has_pending_game_input("game-1"));
  EXPECT_FALSE(bus_.has_pending_game_input("game-2"));
  ASSERT_TRUE(claim());
  ASSERT_TRUE(claim());
  EXPECT_TRUE(bus_.has_pending_game_input("game-1"));  // claimed still counts
  ASSERT_TRUE(bus_.complete_bus_message("ack", kNow));
  EXPECT_FALSE(bus_.has_pending_game_input("game-1"));

  EXPECT_EQ(bus_.load_sent_cancellation("game-1", "node-peer"), std::nullopt);
  for (int i = 0; i < 2; ++i) {
    enqueue(message("cancel-" + std::to_string(i), "event",
                    "VOZUZARU-GAME-CANCELLED/1|game-1|" + std::to_string(i), kNow + i,
                    BusDirection::program_to_node));
  }
  EXPECT_EQ(bus_.load_sent_cancellation("game-1", "node-peer"),
            "VOZUZARU-GAME-CANCELLED/1|game-1|1");
  EXPECT_EQ(bus_.load_sent_cancellation("game-1", "node-other"), std::nullopt);
  const std::string plan = RawDatabase(db()).text(
      "EXPLAIN QUERY PLAN SELECT payload FROM bus_messages WHERE direction = 'program_to_node' "
      "AND kind = 'event' AND program_id = 'org.kivnodes.chess' AND command = 'chess' "
      "AND substr(payload, 1, 25) = 'VOZUZARU-GAME-CANCELLED/1' AND game_id = 'g' "
      "AND peer_node_id = 'p' ORDER BY created_at DESC LIMIT 1;",
      3);
  EXPECT_NE(plan.find("bus_game_cancellations_idx"), std::string::npos) << plan;
}

TEST_F(ChessBusTest, CompactionRuns) {
  std::string error;
  EXPECT_TRUE(bus_.compact_bus(&error)) << error;
}

TEST(ChessBusWords, Directions) {
  EXPECT_EQ(bus_direction_text(BusDirection::node_to_program), "node_to_program");
  EXPECT_EQ(parse_bus_direction("program_to_node"), BusDirection::program_to_node);
  EXPECT_EQ(parse_bus_direction("Program_to_node"), std::nullopt);
  const ProgramMessage fresh = init_chess_bus_message();
  EXPECT_EQ(fresh.program_id, "org.kivnodes.chess");
  EXPECT_EQ(fresh.status, "pending");
  EXPECT_EQ(fresh.direction, BusDirection::node_to_program);
  EXPECT_EQ(fresh.attempts, 0);
}

}  // namespace
}  // namespace chess
