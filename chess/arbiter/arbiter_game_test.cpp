// Whole games between three chess programs, each with its own node folder:
// an arbiter and two players. The test carries the bus rows between the
// folders as the nodes would, and drives each program as its node does:
// player commands, replica runs and arbiter runs, on a clock it moves.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "chess/arbiter/arbiter_run.h"
#include "chess/arbiter/arbiter_test_internal.h"
#include "chess/arbiter/chess_messages.h"
#include "chess/arbiter/command_line.h"
#include "chess/arbiter/replica_run.h"
#include "chess/model/arbiter_decision.h"
#include "chess/model/canonical_text.h"
#include "chess/model/message_codec.h"

namespace chess {
namespace {

using testing::kArbiter;
using testing::kBlack;
using testing::kWhite;
using enum PieceType;

struct Placement {
  PieceType piece;
  std::string_view square;
};

// The usual start position, placed white and black in turn.
const std::vector<Placement>& white_pieces() {
  static const std::vector<Placement> pieces = {
      {king, "e1"},   {queen, "d1"},  {rook, "a1"}, {rook, "h1"}, {bishop, "c1"}, {bishop, "f1"},
      {knight, "b1"}, {knight, "g1"}, {pawn, "a2"}, {pawn, "b2"}, {pawn, "c2"},   {pawn, "d2"},
      {pawn, "e2"},   {pawn, "f2"},   {pawn, "g2"}, {pawn, "h2"}};
  return pieces;
}
const std::vector<Placement>& black_pieces() {
  static const std::vector<Placement> pieces = {
      {king, "e8"},   {queen, "d8"},  {rook, "a8"}, {rook, "h8"}, {bishop, "c8"}, {bishop, "f8"},
      {knight, "b8"}, {knight, "g8"}, {pawn, "a7"}, {pawn, "b7"}, {pawn, "c7"},   {pawn, "d7"},
      {pawn, "e7"},   {pawn, "f7"},   {pawn, "g7"}, {pawn, "h7"}};
  return pieces;
}

class ArbiterGameTest : public testing::NodeFolderTest {
 protected:
  void SetUp() override {
    NodeFolderTest::SetUp();
    arbiter_ = testing::make_node(dir_ / "arbiter", kArbiter);
    white_ = testing::make_node(dir_ / "white", kWhite);
    black_ = testing::make_node(dir_ / "black", kBlack);
  }

  RunContext at_now() { return RunContext{out_, err_, now_ms_}; }

  // What --bus-send does on a player's node.
  void send(const testing::ChessNode& from, std::string_view kind, std::string_view game_id,
            std::string payload) {
    ChessBusStore bus;
    ASSERT_TRUE(bus.open_bus_database(from.bus()));
    const ProgramMessage message = make_outgoing_chess_message(
        make_message_id("chess", payload), kind, kArbiter, game_id, payload, now_ms_ / 1000);
    std::string error;
    ASSERT_TRUE(bus.enqueue_bus_message(message, &error)) << error;
  }

  // One round of the nodes: rows carried, the arbiter run until it has
  // nothing more to do, the players' replica runs until their queues are
  // empty. `players` are the nodes that still answer. The rows carried.
  int pump(const std::vector<const testing::ChessNode*>& players) {
    int moved = 0;
    for (const testing::ChessNode* player : players) moved += testing::carry(*player, arbiter_);
    for (int i = 0; i < 64; ++i) {
      const std::string before = out_.str();
      EXPECT_EQ(
          run_arbiter_once(at_now(), arbiter_.db(), arbiter_.bus(), [this] { return now_ms_; }), 0)
          << err_.str();
      if (out_.str() == before && !has_pending(arbiter_)) break;
    }
    for (const testing::ChessNode* player : players) {
      moved += testing::carry(arbiter_, *player);
      for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(run_replica_once(at_now(), player->db(), player->bus(), player->node_id), 0)
            << err_.str();
        if (take_out().ends_with("No pending Chess events\n")) break;
      }
    }
    return moved;
  }
  void settle(const std::vector<const testing::ChessNode*>& players) {
    for (int round = 0; round < 8 && pump(players) > 0; ++round) {
    }
  }
  static bool has_pending(const testing::ChessNode& node) {
    return testing::Sql(node.bus())
               .number(
                   "SELECT count(*) FROM bus_messages WHERE direction = 'node_to_program' AND "
                   "status = 'pending';") > 0;
  }

  // The player's user reads the contract with --bus-receive and stores
  // the game with --create-game, as the command line offers.
  GameContract store_received_game(const testing::ChessNode& player, std::string_view role) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_chess_command_line({"--bus-receive", player.bus()}, out, err), 0) << err.str();
    const std::string shown = out.str();
    const std::size_t at = shown.find("payload=");
    EXPECT_NE(at, std::string::npos) << shown;
    const std::string payload =
        at == std::string::npos ? "" : shown.substr(at + 8, shown.find('\n', at) - at - 8);
    std::string error;
    const std::optional<GameContract> contract = parse_contract_message(payload, nullptr, &error);
    EXPECT_TRUE(contract) << payload << ": " << error;
    if (!contract) return {};
    EXPECT_EQ(
        run_chess_command_line(
            {"--create-game", player.db(), std::string(role), contract->game_id,
             contract->white_node_id, contract->black_node_id, contract->arbiter_node_id,
             std::to_string(contract->initial_time_ms), std::to_string(contract->increment_ms)},
            out, err),
        0)
        << err.str();
    return *contract;
  }

  // White offers a tamrin game, black accepts, both store the contract.
  GameContract start_game(std::int64_t base_ms) {
    GameOffer offer;
    offer.offer_id = "offer-1";
    offer.arbiter_node_id = std::string(kArbiter);
    offer.creator_player_id = std::string(kWhite);
    offer.base_time_ms = base_ms;
    offer.variant_parameters = "stake=0";
    send(white_, "request", "-", build_offer_message(offer));
    settle({&white_, &black_});
    EXPECT_EQ(take_out(), "");
    send(black_, "request", "-", "VOZUZARU-OFFER-ACCEPT/1|offer-1|node-black");
    testing::carry(black_, arbiter_);
    EXPECT_EQ(run_arbiter_once(at_now(), arbiter_.db(), arbiter_.bus(), [this] { return now_ms_; }),
              0)
        << err_.str();
    testing::carry(arbiter_, white_);
    testing::carry(arbiter_, black_);
    const GameContract contract = store_received_game(white_, "white");
    EXPECT_EQ(contract_hash(store_received_game(black_, "black")), contract_hash(contract));
    take_out();
    return contract;
  }

  void place(const testing::ChessNode& player, const GameContract& contract, Placement p) {
    EXPECT_TRUE(submit_player_action(at_now(), player.db(), player.bus(), contract.game_id,
                                     player.node_id, ActionType::placement, p.piece, Square{},
                                     *parse_square(p.square), false))
        << err_.str();
    now_ms_ += 1000;
    settle({&white_, &black_});
  }
  void move(const testing::ChessNode& player, const GameContract& contract, std::string_view from,
            std::string_view to, PieceType piece) {
    EXPECT_TRUE(submit_player_action(at_now(), player.db(), player.bus(), contract.game_id,
                                     player.node_id, ActionType::move, piece, *parse_square(from),
                                     *parse_square(to), false))
        << err_.str();
    now_ms_ += 1000;
    settle({&white_, &black_});
  }
  void place_all(const GameContract& contract) {
    for (std::size_t i = 0; i < 16; ++i) {
      place(white_, contract, white_pieces()[i]);
      place(black_, contract, black_pieces()[i]);
    }
  }

  std::optional<ArbiterDecision> decision_at(const testing::ChessNode& node,
                                             std::string_view game_id) {
    ChessStore store;
    EXPECT_TRUE(store.open_chess_database(node.db()));
    std::string error;
    std::optional<ArbiterDecision> decision = store.load_decision_payload(game_id, &error);
    EXPECT_TRUE(decision) << node.node_id << ": " << error;
    return decision;
  }
  static bool has_decision(const testing::ChessNode& node, std::string_view game_id) {
    ChessStore store;
    EXPECT_TRUE(store.open_chess_database(node.db()));
    return store.load_decision_payload(game_id).has_value();
  }
  std::vector<std::string> journal_at(const testing::ChessNode& node, std::string_view game_id) {
    ChessStore store;
    EXPECT_TRUE(store.open_chess_database(node.db()));
    std::vector<std::string> texts;
    for (const GameEvent& event : store.load_game_events(game_id)) {
      texts.push_back(build_event(event));
    }
    return texts;
  }

  testing::ChessNode arbiter_;
  testing::ChessNode white_;
  testing::ChessNode black_;
};

TEST_F(ArbiterGameTest, PlayersPlayToCheckmateAndAgreeOnTheArbitersDecision) {
  const GameContract contract = start_game(600000);
  place_all(contract);
  move(white_, contract, "f2", "f3", pawn);
  move(black_, contract, "e7", "e5", pawn);
  move(white_, contract, "g2", "g4", pawn);
  move(black_, contract, "d8", "h4", queen);

  const std::optional<ArbiterDecision> at_white = decision_at(white_, contract.game_id);
  const std::optional<ArbiterDecision> at_black = decision_at(black_, contract.game_id);
  ASSERT_TRUE(at_white && at_black);
  EXPECT_EQ(at_white->final_snapshot.result, "0-1");
  EXPECT_EQ(at_white->final_snapshot.termination_reason, "checkmate");
  EXPECT_EQ(at_white->event_payloads.size(), 36u);
  EXPECT_EQ(build_decision(*at_white), build_decision(*at_black));
  EXPECT_EQ(journal_at(white_, contract.game_id), journal_at(black_, contract.game_id));
  EXPECT_EQ(journal_at(arbiter_, contract.game_id), journal_at(white_, contract.game_id));
  // Both acknowledged the finish, so no notice is due to either.
  testing::Sql arbiter_db(arbiter_.db());
  EXPECT_EQ(arbiter_db.number("SELECT count(*) FROM game_finish_delivery WHERE "
                              "ack_at IS NULL;"),
            0);
  EXPECT_EQ(err_.str(), "");
}

TEST_F(ArbiterGameTest, PlayerWhoStopsAnsweringLosesOnTheClock) {
  const GameContract contract = start_game(120000);
  place_all(contract);
  move(white_, contract, "e2", "e4", pawn);
  // Black's node took white's move and started black's clock, then went
  // silent: from here only white's node answers.
  ChessStore store;
  ASSERT_TRUE(store.open_chess_database(arbiter_.db()));
  const std::optional<AuthoritativeClock> clock = store.load_authoritative_clock(contract.game_id);
  store.close_store_connection();
  ASSERT_TRUE(clock && clock->last_started_at);
  EXPECT_EQ(clock->active_color, "black");
  now_ms_ = *clock->last_started_at + clock->black_remaining_ms - 1;
  settle({&white_});
  EXPECT_FALSE(has_decision(white_, contract.game_id));
  now_ms_ += 1;
  settle({&white_});
  const std::optional<ArbiterDecision> at_white = decision_at(white_, contract.game_id);
  ASSERT_TRUE(at_white);
  EXPECT_EQ(at_white->final_snapshot.result, "1-0");
  EXPECT_EQ(at_white->final_snapshot.black_time_ms, 0);
}

}  // namespace
}  // namespace chess
