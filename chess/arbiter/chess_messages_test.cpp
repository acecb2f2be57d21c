// Outgoing chess messages: ids, proposals, the common send path, clock
// receipts, rebroadcasts and the journal replays.

#include "chess/arbiter/chess_messages.h"

#include <gtest/gtest.h>

#include <set>

#include "chess/arbiter/arbiter_test_internal.h"
#include "chess/model/decision_exchange.h"
#include "chess/model/event_codec.h"
#include "chess/model/message_codec.h"
#include "chess/model/replica.h"

namespace chess {
namespace {

using testing::kArbiter;
using testing::kBlack;
using testing::kSpectator;
using testing::kWhite;

TEST(MessageId, IsThePrefixAndSixteenHexDigitsAndNeverRepeats) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = make_message_id("chess", "same payload");
    ASSERT_EQ(id.size(), 6u + 16u);
    EXPECT_EQ(id.rfind("chess-", 0), 0u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(SplitPipeFields, KeepsEmptyFields) {
  EXPECT_EQ(split_pipe_fields("a||b|"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(split_pipe_fields(""), (std::vector<std::string>{""}));
  EXPECT_EQ(split_pipe_fields("REJECT"), (std::vector<std::string>{"REJECT"}));
}

class ChessMessagesTest : public testing::NodeFolderTest {
 protected:
  void SetUp() override {
    NodeFolderTest::SetUp();
    arbiter_node_ = testing::make_node(dir_ / "arbiter", kArbiter);
    white_ = testing::make_node(dir_ / "white", kWhite);
    arbiter_ = std::make_unique<testing::ArbiterGame>(arbiter_node_, contract_);
    ChessStore store;
    ASSERT_TRUE(store.open_chess_database(white_.db()));
    ASSERT_TRUE(store.create_game(contract_, GameRole::white));
  }
  bool submit(std::string_view node, ActionType type = ActionType::resign) {
    return submit_player_action(run(), white_.db(), white_.bus(), contract_.game_id, node, type,
                                PieceType::pawn, Square{}, Square{}, false);
  }
  std::string bus_rows(const testing::ChessNode& node, std::string_view sql) {
    return testing::Sql(node.bus()).rows(sql);
  }

  GameContract contract_ = testing::make_contract();
  testing::ChessNode arbiter_node_;
  testing::ChessNode white_;
  std::unique_ptr<testing::ArbiterGame> arbiter_;
};

TEST_F(ChessMessagesTest, ProposalGoesToTheArbiterOnTopOfTheReplica) {
  ASSERT_TRUE(submit(kWhite, ActionType::move));
  const std::string out = take_out();
  EXPECT_EQ(out.rfind("Chess action queued; game=game-1 event=event-", 0), 0u) << out;
  EXPECT_NE(out.find(" action=move\n"), std::string::npos) << out;
  EXPECT_EQ(bus_rows(white_,
                     "SELECT direction, kind, program_id, command, peer_node_id, game_id, status, "
                     "substr(message_id, 1, 6) FROM bus_messages;"),
            "program_to_node|request|org.kivnodes.chess|chess|" + std::string(kArbiter) +
                "|game-1|pending|chess-");
  const std::optional<GameAction> proposal =
      parse_proposal(bus_rows(white_, "SELECT payload FROM bus_messages;"));
  ASSERT_TRUE(proposal);
  EXPECT_EQ(proposal->sequence, 1);
  EXPECT_EQ(proposal->actor_node_id, kWhite);
  EXPECT_EQ(proposal->color, Colour::white);
  EXPECT_EQ(proposal->base_state_hash, init_game_from_contract(contract_).state_hash);
  EXPECT_EQ(out, "Chess action queued; game=game-1 event=" + proposal->event_id + " action=move\n");
}

TEST_F(ChessMessagesTest, OnlyThePlayersMayPropose) {
  for (std::string_view node : {kSpectator, kArbiter}) {
    EXPECT_FALSE(submit(node));
    EXPECT_EQ(take_err(), "spectators cannot propose game actions\n");
  }
  EXPECT_FALSE(submit_player_action(run(), white_.db(), white_.bus(), "no-such-game", kWhite,
                                    ActionType::resign, PieceType::pawn, Square{}, Square{},
                                    false));
  EXPECT_EQ(take_err(), "game restore failed: game not found\n");
  EXPECT_EQ(bus_rows(white_, "SELECT count(*) FROM bus_messages;"), "0");
}

TEST_F(ChessMessagesTest, DecidedGameRefusesProposalsBeforeAnyReplay) {
  arbiter_->resign(Colour::black);
  arbiter_->send(1, kWhite);
  ASSERT_EQ(testing::carry(arbiter_node_, white_), 1);
  ChessStore store;
  ChessBusStore bus;
  ASSERT_TRUE(store.open_chess_database(white_.db()));
  ASSERT_TRUE(bus.open_bus_database(white_.bus()));
  const std::optional<ProgramMessage> decision =
      bus.claim_bus_message(BusDirection::node_to_program, "test", now_ms_ / 1000);
  ASSERT_TRUE(decision);
  std::string error;
  ASSERT_TRUE(import_decision(store, bus, *decision, now_ms_ / 1000, &error, kWhite)) << error;
  // Even a damaged journal is not replayed any more.
  testing::Sql(white_.db()).exec("UPDATE archived_game_events SET payload = 'broken';");
  EXPECT_FALSE(submit(kWhite));
  EXPECT_EQ(take_err(), "game_finished_by_arbiter\n");
}

TEST_F(ChessMessagesTest, CommittedEventOfAFinishedGameIsReplacedByTheDecision) {
  arbiter_->move("e2e4");
  arbiter_->send(1, kBlack);  // running: the event itself
  EXPECT_EQ(bus_rows(arbiter_node_, "SELECT substr(payload, 1, 10) FROM bus_messages;"),
            "VOZUZARU4|");
  arbiter_->resign(Colour::black);
  arbiter_->send(1, kBlack);
  EXPECT_EQ(bus_rows(arbiter_node_,
                     "SELECT peer_node_id, kind, substr(payload, 1, 20) FROM bus_messages "
                     "WHERE message_id LIKE 'decision-%';"),
            std::string(kBlack) + "|event|VOZUZARU-DECISION/1|");

  // A request or response is never replaced.
  ChessStore store;
  ChessBusStore bus;
  ASSERT_TRUE(store.open_chess_database(arbiter_node_.db()));
  ASSERT_TRUE(bus.open_bus_database(arbiter_node_.bus()));
  const std::string event = build_event(arbiter_->committed()[0].event);
  for (std::string_view kind : {"request", "response"}) {
    ASSERT_TRUE(send_chess_message(
        store, bus,
        make_outgoing_chess_message(std::string(kind) + "-1", kind, kBlack, "game-1", event, 1)));
  }
  EXPECT_EQ(bus_rows(arbiter_node_,
                     "SELECT count(*) FROM bus_messages WHERE payload LIKE 'VOZUZARU4|%';"),
            "3");
}

TEST_F(ChessMessagesTest, ClockReceiptOnlyForTheLocalPlayersOwnClock) {
  ChessBusStore bus;
  ASSERT_TRUE(bus.open_bus_database(white_.bus()));
  GameEvent event = arbiter_->move("e2e4").event;
  struct Case {
    std::string_view active_color;
    std::string_view local_node;
    bool is_sent;
  } const cases[] = {
      {"black", kWhite, false},  {"", kWhite, false},     {"white", kSpectator, false},
      {"purple", kWhite, false}, {"white", kWhite, true}, {"black", kBlack, true},
  };
  int sent = 0;
  for (const Case& c : cases) {
    event.active_color = std::string(c.active_color);
    std::string error;
    ASSERT_TRUE(send_clock_receipt(bus, contract_, c.local_node, event, now_ms_, &error)) << error;
    sent += c.is_sent;
    EXPECT_EQ(bus_rows(white_, "SELECT count(*) FROM bus_messages;"), std::to_string(sent))
        << c.active_color << " " << c.local_node;
  }
  EXPECT_EQ(bus_rows(white_,
                     "SELECT kind, peer_node_id, correlation_id, created_at FROM bus_messages "
                     "WHERE payload LIKE '%|" +
                         std::string(kBlack) + "';"),
            "event|" + std::string(kArbiter) + "|" + event.action.event_id + "|" +
                std::to_string(now_ms_ / 1000));
  // Within one 30-second period the same receipt is the same row.
  event.active_color = "white";
  ASSERT_TRUE(send_clock_receipt(bus, contract_, kWhite, event, now_ms_ + 5000));
  EXPECT_EQ(bus_rows(white_, "SELECT count(*) FROM bus_messages;"), "2");
  ASSERT_TRUE(send_clock_receipt(bus, contract_, kWhite, event, now_ms_ + 30000));
  EXPECT_EQ(bus_rows(white_, "SELECT count(*) FROM bus_messages;"), "3");
}

TEST_F(ChessMessagesTest, RebroadcastGoesToPlayersAndWatchingSpectatorsOnly) {
  arbiter_->move("e2e4");
  const auto rebroadcast = [&](std::int64_t sequence, std::string_view peer) {
    return rebroadcast_event(run(), arbiter_node_.db(), arbiter_node_.bus(), "game-1", sequence,
                             peer);
  };
  EXPECT_EQ(rebroadcast(1, kBlack), 0);
  EXPECT_EQ(take_out(), "Committed Chess event queued again; game=game-1 sequence=1 peer=" +
                            std::string(kBlack) + "\n");
  EXPECT_EQ(rebroadcast(2, kBlack), 1);
  EXPECT_EQ(take_err(), "committed sequence not found\n");
  EXPECT_EQ(rebroadcast(1, kSpectator), 1);
  EXPECT_EQ(take_err(), "peer is not a player or registered spectator of this game\n");

  ChessStore store;
  ASSERT_TRUE(store.open_chess_database(arbiter_node_.db()));
  ASSERT_TRUE(store.register_spectator("game-1", kSpectator, now_ms_ / 1000));
  EXPECT_EQ(rebroadcast(1, kSpectator), 0);
  testing::Sql(arbiter_node_.db()).exec("UPDATE spectator_subscriptions SET status = 'left';");
  EXPECT_EQ(rebroadcast(1, kSpectator), 1);
  EXPECT_EQ(take_err(), "peer is not a player or registered spectator of this game\n");
  EXPECT_EQ(rebroadcast_event(run(), arbiter_node_.db(), arbiter_node_.bus(), "other", 1, kBlack),
            1);
  EXPECT_EQ(take_err(), "game load failed: game not found\n");
  EXPECT_EQ(bus_rows(arbiter_node_, "SELECT count(*) FROM bus_messages;"), "2");
}

TEST_F(ChessMessagesTest, ReplaysRebuildTheGameAndNameTheBrokenEvent) {
  arbiter_->move("e2e4");
  arbiter_->move("e7e5");
  ChessStore store;
  ASSERT_TRUE(store.open_chess_database(arbiter_node_.db()));
  std::string error;
  const std::optional<GameState> game = replay_stored_events(store, "game-1", &error);
  ASSERT_TRUE(game) << error;
  EXPECT_EQ(game_event_sequence(*game), 2);
  EXPECT_EQ(game_state_hash(*game), arbiter_->state().state_hash);
  const std::optional<ReplicaState> replica =
      replay_replica_events(store, "game-1", kSpectator, &error);
  ASSERT_TRUE(replica) << error;
  EXPECT_EQ(replica->local_node_id, kSpectator);
  EXPECT_EQ(replica_move_history(*replica).size(), 2u);

  EXPECT_FALSE(replay_stored_events(store, "missing", &error));
  EXPECT_EQ(error, "game not found");
  GameEvent forged = arbiter_->committed()[1].event;
  forged.resulting_state_hash = "0123456789abcdef";
  testing::Sql(arbiter_node_.db())
      .exec("UPDATE game_events SET payload = '" + build_event(forged) + "' WHERE sequence = 2;");
  error.clear();
  EXPECT_FALSE(replay_stored_events(store, "game-1", &error));
  EXPECT_EQ(error.rfind("stored event replay failed: ", 0), 0u) << error;
}

TEST_F(ChessMessagesTest, ReplicaSnapshotOfAnOldEventCarriesTheStartTimes) {
  GameEvent event = arbiter_->move("e2e4").event;
  event.format_version = 3;
  ReplicaState replica = make_replica_state(contract_, kWhite);
  ASSERT_TRUE(apply_committed_event(replica, event).accepted);
  const GameSnapshot snapshot = make_replica_snapshot(replica, event, now_ms_ + 7);
  EXPECT_EQ(snapshot.white_time_ms, contract_.initial_time_ms);
  EXPECT_EQ(snapshot.black_time_ms, contract_.initial_time_ms);
  EXPECT_FALSE(snapshot.white_clock_started);
  EXPECT_EQ(snapshot.created_at, now_ms_ + 7);
  EXPECT_EQ(snapshot.side_to_move, "black");
}

}  // namespace
}  // namespace chess
