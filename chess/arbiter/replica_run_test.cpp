// Replica runs on a player's and a spectator's node, fed with what an
// arbiter committed and the nodes carried.

#include "chess/arbiter/replica_run.h"

#include <gtest/gtest.h>

#include "chess/arbiter/arbiter_test_internal.h"
#include "chess/model/message_codec.h"

namespace chess {
namespace {

using testing::kArbiter;
using testing::kSpectator;
using testing::kWhite;

class ReplicaRunTest : public testing::NodeFolderTest {
 protected:
  void SetUp() override {
    NodeFolderTest::SetUp();
    arbiter_node_ = testing::make_node(dir_ / "arbiter", kArbiter);
    white_ = testing::make_node(dir_ / "white", kWhite);
    spectator_ = testing::make_node(dir_ / "spectator", kSpectator);
    arbiter_ = std::make_unique<testing::ArbiterGame>(arbiter_node_, contract_);
    ChessStore store;
    ASSERT_TRUE(store.open_chess_database(white_.db()));
    ASSERT_TRUE(store.create_game(contract_, GameRole::white));
  }

  int run_white() { return run_replica_once(run(), white_.db(), white_.bus(), kWhite); }
  // Sends committed event `sequence` to white and carries it over.
  void deliver(std::int64_t sequence) {
    arbiter_->send(sequence, kWhite);
    ASSERT_EQ(testing::carry(arbiter_node_, white_), 1);
  }
  // A row in white's bus as if it came from `sender`.
  void deliver_raw(std::string_view id, std::string_view kind, std::string_view payload,
                   std::string_view sender = kArbiter) {
    ChessBusStore bus;
    ASSERT_TRUE(bus.open_bus_database(white_.bus()));
    ProgramMessage message = init_chess_bus_message();
    message.message_id = std::string(id);
    message.kind = std::string(kind);
    message.command = "chess";
    message.peer_node_id = std::string(sender);
    message.game_id = contract_.game_id;
    message.payload = std::string(payload);
    message.created_at = now_ms_ / 1000;
    ASSERT_TRUE(bus.enqueue_bus_message(message));
  }
  std::size_t white_journal_size() {
    ChessStore store;
    EXPECT_TRUE(store.open_chess_database(white_.db()));
    return store.load_game_events(contract_.game_id).size();
  }
  std::string white_bus(std::string_view sql) { return testing::Sql(white_.bus()).rows(sql); }

  GameContract contract_ = testing::make_contract();
  testing::ChessNode arbiter_node_;
  testing::ChessNode white_;
  testing::ChessNode spectator_;
  std::unique_ptr<testing::ArbiterGame> arbiter_;
};

TEST_F(ReplicaRunTest, EmptyQueueHasNothingToDo) {
  EXPECT_EQ(run_white(), 0);
  EXPECT_EQ(take_out(), "No pending Chess events\n");
  EXPECT_EQ(take_err(), "");
}

TEST_F(ReplicaRunTest, AppliesCommittedEventsInOrderAndAcknowledgesItsOwnClock) {
  const std::string first = arbiter_->move("e2e4").event.resulting_state_hash;
  const std::string second = arbiter_->move("e7e5").event.resulting_state_hash;
  deliver(1);
  deliver(2);
  EXPECT_EQ(run_white(), 0);
  EXPECT_EQ(take_out(), "Chess event verified; sequence=1 action=move hash=" + first + "\n");
  // Black's clock runs after white's move: nothing for white to confirm.
  EXPECT_EQ(white_bus("SELECT count(*) FROM bus_messages WHERE direction = 'program_to_node';"),
            "0");
  EXPECT_EQ(run_white(), 0);
  EXPECT_EQ(take_out(), "Chess event verified; sequence=2 action=move hash=" + second + "\n");
  EXPECT_EQ(white_journal_size(), 2u);
  EXPECT_EQ(white_bus("SELECT count(*) FROM bus_messages WHERE direction = 'node_to_program' AND "
                      "status = 'completed';"),
            "2");

  // White's own clock started with black's reply: the receipt goes to the arbiter.
  const std::string receipt = white_bus(
      "SELECT kind, peer_node_id, correlation_id, payload FROM bus_messages "
      "WHERE direction = 'program_to_node';");
  const ClockReceipt expected{contract_.game_id, 2, second, std::string(kWhite)};
  EXPECT_EQ(receipt, "event|" + std::string(kArbiter) + "|" +
                         arbiter_->committed()[1].event.action.event_id + "|" +
                         build_clock_receipt(expected));
  EXPECT_EQ(white_bus("SELECT substr(message_id, 1, 10) FROM bus_messages "
                      "WHERE direction = 'program_to_node';"),
            "clock-ack-");
}

TEST_F(ReplicaRunTest, DefersAnEventWhoseJournalPrefixIsMissing) {
  arbiter_->move("e2e4");
  arbiter_->move("e7e5");
  arbiter_->move("g1f3");
  deliver(3);
  deliver(2);
  deliver(1);
  EXPECT_EQ(run_white(), 0);
  EXPECT_EQ(take_out(),
            "Chess event deferred for missing journal prefix; game=game-1 sequence=3\n");
  EXPECT_EQ(white_bus("SELECT status, created_at - " + std::to_string(now_ms_ / 1000) +
                      ", last_error, consumer_id FROM bus_messages WHERE payload LIKE "
                      "'VOZUZARU4|game-1|3|%';"),
            "pending|1|waiting for earlier committed events|");
  EXPECT_EQ(run_white(), 0);  // 2 waits for 1 as well
  EXPECT_EQ(run_white(), 0);
  EXPECT_EQ(take_out(),
            "Chess event deferred for missing journal prefix; game=game-1 sequence=2\n"
            "Chess event verified; sequence=1 action=move hash=" +
                arbiter_->committed()[0].event.resulting_state_hash + "\n");
  EXPECT_EQ(run_white(), 0);  // the deferred ones are not due yet
  EXPECT_EQ(take_out(), "No pending Chess events\n");
  // 3 comes first again and still waits for 2.
  now_ms_ += 1000;
  EXPECT_EQ(run_white(), 0);
  EXPECT_EQ(run_white(), 0);
  EXPECT_EQ(take_out(),
            "Chess event deferred for missing journal prefix; game=game-1 sequence=3\n"
            "Chess event verified; sequence=2 action=move hash=" +
                arbiter_->committed()[1].event.resulting_state_hash + "\n");
  now_ms_ += 1000;
  EXPECT_EQ(run_white(), 0);
  EXPECT_EQ(take_out().rfind("Chess event verified; sequence=3 ", 0), 0u);
  EXPECT_EQ(white_journal_size(), 3u);
}

TEST_F(ReplicaRunTest, DuplicateEventIsVerifiedOnceAndAcknowledgedAgain) {
  arbiter_->move("e2e4");
  arbiter_->move("e7e5");
  deliver(1);
  deliver(2);
  deliver(2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run_white(), 0);
  const std::string out = take_out();
  EXPECT_NE(out.find("Chess event already verified; sequence=2\n"), std::string::npos) << out;
  EXPECT_EQ(white_journal_size(), 2u);
  // The receipt again within the same 30 seconds: the same row.
  EXPECT_EQ(white_bus("SELECT count(*) FROM bus_messages WHERE direction = 'program_to_node';"),
            "1");
  now_ms_ += 30000;
  deliver(2);
  EXPECT_EQ(run_white(), 0);
  EXPECT_EQ(white_bus("SELECT count(*) FROM bus_messages WHERE direction = 'program_to_node';"),
            "2");
}

TEST_F(ReplicaRunTest, RefusesAlteredEventsAndKeepsThemClaimed) {
  const GameEvent original = arbiter_->move("e2e4").event;
  struct Case {
    std::string_view name;
    void (*alter)(GameEvent&);
  } const cases[] = {
      {"resulting hash", [](GameEvent& e) { e.resulting_state_hash = "0123456789abcdef"; }},
      {"notation", [](GameEvent& e) { e.action.notation = "pe2-e3"; }},
      {"target square", [](GameEvent& e) { e.action.to_square = *parse_square("e5"); }},
  };
  int index = 0;
  for (const Case& c : cases) {
    GameEvent altered = original;
    c.alter(altered);
    const std::string id = "altered-" + std::to_string(index++);
    deliver_raw(id, "event", build_event(altered));
    EXPECT_EQ(run_white(), 1) << c.name;
    EXPECT_EQ(take_err().rfind("committed event verification failed: ", 0), 0u) << c.name;
    EXPECT_EQ(white_bus("SELECT status FROM bus_messages WHERE message_id = '" + id + "';"),
              "claimed");
  }
  EXPECT_EQ(white_journal_size(), 0u);

  // Once the real event is stored, an altered one at its sequence conflicts.
  deliver(1);
  EXPECT_EQ(run_white(), 0);
  take_out();
  GameEvent conflicting = original;
  conflicting.action.notation = "pe2-e3";
  deliver_raw("conflicting", "event", build_event(conflicting));
  EXPECT_EQ(run_white(), 1);
  EXPECT_EQ(take_err(), "conflicting committed event at stored sequence\n");
  EXPECT_EQ(white_bus("SELECT status FROM bus_messages WHERE message_id = 'conflicting';"),
            "claimed");
  EXPECT_EQ(white_journal_size(), 1u);
}

TEST_F(ReplicaRunTest, DropsMessagesThatAreNoCommittedEventOfTheArbiter) {
  const std::string event = build_event(arbiter_->move("e2e4").event);
  struct Case {
    std::string_view kind;
    std::string payload;
    std::string_view sender;
    std::string_view line;
  } const cases[] = {
      {"event", event, kSpectator, "invalid committed event: envelope mismatch\n"},
      {"request", event, kArbiter, "invalid committed event: envelope mismatch\n"},
      {"event", build_contract_message(contract_, "-"), kArbiter,
       "invalid committed event: invalid_event_format\n"},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string id = "dropped-" + std::to_string(index++);
    deliver_raw(id, c.kind, c.payload, c.sender);
    EXPECT_EQ(run_white(), 1);
    EXPECT_EQ(take_err(), c.line);
    EXPECT_EQ(white_bus("SELECT status FROM bus_messages WHERE message_id = '" + id + "';"),
              "completed");
  }
  EXPECT_EQ(white_journal_size(), 0u);
}

TEST_F(ReplicaRunTest, ImportsTheDecisionAndThenIgnoresEventsOfTheDecidedGame) {
  arbiter_->move("e2e4");
  deliver(1);
  arbiter_->resign(Colour::black);
  arbiter_->send(2, kWhite);  // the game is over: its decision goes instead
  ASSERT_EQ(testing::carry(arbiter_node_, white_), 1);
  ASSERT_NE(white_bus("SELECT payload FROM bus_messages WHERE message_id LIKE 'in-decision-%';")
                .rfind("VOZUZARU-DECISION/1|", 0),
            std::string::npos);
  EXPECT_EQ(run_white(), 0);  // the contract message ranks first: the decision
  EXPECT_EQ(take_err(), "");
  ChessStore store;
  ASSERT_TRUE(store.open_chess_database(white_.db()));
  EXPECT_TRUE(store.load_decision_payload(contract_.game_id).has_value());

  // The first event, still waiting, is completed without a word.
  EXPECT_EQ(run_white(), 0);
  EXPECT_EQ(take_out(), "");
  EXPECT_EQ(white_bus("SELECT count(*) FROM bus_messages WHERE direction = 'node_to_program' AND "
                      "status <> 'completed';"),
            "0");
}

TEST_F(ReplicaRunTest, UnsolicitedDecisionIsDroppedForGood) {
  arbiter_->resign(Colour::white);
  arbiter_->send(1, kSpectator);
  ASSERT_EQ(testing::carry(arbiter_node_, spectator_), 1);
  EXPECT_EQ(run_replica_once(run(), spectator_.db(), spectator_.bus(), kSpectator), 1);
  EXPECT_EQ(take_err(), "arbiter decision rejected: unsolicited arbiter decision\n");
  EXPECT_EQ(testing::Sql(spectator_.bus()).rows("SELECT status FROM bus_messages;"), "completed");
}

TEST_F(ReplicaRunTest, ArbiterResponseIsShownAndCompleted) {
  deliver_raw("response-1", "response", "REJECT|not_your_turn");
  EXPECT_EQ(run_white(), 0);
  EXPECT_EQ(take_out(), "Arbiter response: REJECT|not_your_turn\n");
  EXPECT_EQ(white_bus("SELECT status FROM bus_messages;"), "completed");
}

TEST_F(ReplicaRunTest, StaleClaimsGoBackToPendingAfterThirtySeconds) {
  GameEvent altered = arbiter_->move("e2e4").event;
  altered.resulting_state_hash = "0123456789abcdef";
  deliver_raw("stale", "event", build_event(altered));
  EXPECT_EQ(run_white(), 1);
  now_ms_ += 29000;
  EXPECT_EQ(run_white(), 0);
  EXPECT_EQ(take_out(), "No pending Chess events\n");
  now_ms_ += 1000;
  EXPECT_EQ(run_white(), 1);  // claimed again and refused again
  EXPECT_EQ(white_bus("SELECT attempts FROM bus_messages;"), "2");
}

}  // namespace
}  // namespace chess
