// Whole games across nodes: each node has its own chess.sqlite and
// program_bus.sqlite; the test stands in for the nodes that carry bus rows.

#include "chess/model/decision_exchange.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chess/model/event_codec.h"
#include "chess/model/replica.h"
#include "chess/model/store_test_internal.h"

namespace chess {
namespace {

using testing::RawDatabase;

constexpr std::string_view kSpectator = "node-spectator";

struct TestNode {
  TestNode(std::string node_id, const std::filesystem::path& dir, const std::int64_t* now_ms)
      : id(std::move(node_id)), folder(dir / id), store([now_ms] { return *now_ms; }) {
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(store.open_chess_database((folder / "chess.sqlite").string()));
    EXPECT_TRUE(bus.open_bus_database((folder / "program_bus.sqlite").string()));
    EXPECT_TRUE(bus.publish_runtime_value(kRuntimeLocalNodeId, id, *now_ms / 1000));
  }
  std::string bus_path() const { return (folder / "program_bus.sqlite").string(); }

  std::string id;
  std::filesystem::path folder;
  ChessStore store;
  ChessBusStore bus;
};

class DecisionExchangeTest : public testing::StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    for (std::string_view id : {testing::kArbiter, testing::kWhite, testing::kBlack, kSpectator}) {
      nodes_[std::string(id)] = std::make_unique<TestNode>(std::string(id), dir_, &now_ms_);
    }
    contract_.initial_time_ms = 600000;
  }
  TestNode& node(std::string_view id) { return *nodes_.at(std::string(id)); }
  std::int64_t now() const { return now_ms_ / 1000; }

  // What the nodes do: every pending outgoing row of `from` becomes an
  // incoming row at its peer, from `from`.
  void carry(TestNode& from) {
    RawDatabase raw(from.bus_path());
    for (;;) {
      std::optional<ProgramMessage> row =
          from.bus.claim_bus_message(BusDirection::program_to_node, "node-carrier", now());
      if (!row) break;
      ProgramMessage incoming = *row;
      incoming.direction = BusDirection::node_to_program;
      incoming.peer_node_id = from.id;
      incoming.status = "pending";
      ASSERT_TRUE(node(row->peer_node_id).bus.enqueue_bus_message(incoming));
      ASSERT_TRUE(from.bus.complete_bus_message(row->message_id, now()));
    }
  }
  // The next incoming chess row of `to`, claimed as a replica run does.
  std::optional<ProgramMessage> receive(TestNode& to) {
    return to.bus.claim_next_chess_message(BusDirection::node_to_program, kChessProgramId,
                                           kReplicaConsumerId, now());
  }

  // The arbiter commits `action`, filling the clocks; stores it and returns it.
  testing::Committed arbiter_commit(const GameAction& action) {
    GameEvent event;
    const ActionResult result = apply_player_proposal(arbiter_state_, action, &event);
    EXPECT_TRUE(result.accepted) << result.code;
    const std::int64_t sequence = arbiter_state_.last_sequence;
    event.white_remaining_ms = contract_.initial_time_ms - 700 * sequence;
    event.black_remaining_ms = contract_.initial_time_ms - 300 * sequence;
    event.white_clock_started = sequence >= 1;
    event.black_clock_started = sequence >= 2;
    event.active_color = std::string(colour_name(arbiter_state_.side_to_move));
    event.created_at = now_ms_;
    testing::Committed out{event, make_game_snapshot(arbiter_state_, event, now_ms_)};
    std::string error;
    EXPECT_TRUE(node(testing::kArbiter).store.store_committed_event(event, out.snapshot, &error))
        << error;
    return out;
  }
  // A replica takes the committed event only when its own engine agrees.
  void replicate(std::string_view id, ReplicaState& replica, const testing::Committed& c) {
    const ActionResult verified = apply_committed_event(replica, c.event);
    ASSERT_TRUE(verified.accepted) << verified.code;
    GameSnapshot snapshot = make_game_snapshot(replica.game, c.event, now_ms_);
    std::string error;
    ASSERT_TRUE(node(id).store.store_committed_event(c.event, snapshot, &error)) << id << error;
  }
  GameAction named(GameAction action) {
    action.event_id = action.game_id + "-ev-" + std::to_string(action.sequence);
    return action;
  }
  // Plays e2e4 and black's resignation on the arbiter alone.
  void play_to_the_end(GameRole local_role = GameRole::arbiter) {
    std::string error;
    ASSERT_TRUE(node(testing::kArbiter).store.create_game(contract_, local_role, &error)) << error;
    arbiter_state_ = init_game_from_contract(contract_);
    arbiter_commit(named(testing::move_action(arbiter_state_, "e2e4")));
    arbiter_commit(named(testing::next_action(arbiter_state_, ActionType::resign, Colour::black)));
  }
  std::int64_t rows(TestNode& n, std::string_view where) {
    return RawDatabase(n.bus_path())
        .number("SELECT count(*) FROM bus_messages WHERE " + std::string(where) + ";");
  }

  std::int64_t now_ms_ = testing::kStartMs;
  std::map<std::string, std::unique_ptr<TestNode>> nodes_;
  GameContract contract_ = testing::make_contract();
  GameState arbiter_state_;
};

TEST_F(DecisionExchangeTest, AWholeGameFromOfferToFinishedAndDelivered) {
  TestNode& arbiter = node(testing::kArbiter);
  for (std::string_view id : {testing::kWhite, testing::kBlack}) {
    PlayerProfile profile;
    profile.player_id = profile.source_node_id = std::string(id);
    profile.display_name = "login";
    profile.profile_hash = "hash";
    ASSERT_TRUE(arbiter.store.upsert_player_profile(profile));
  }
  // White offers, black finds the offer and takes it.
  GameOffer offer;
  offer.offer_id = "offer-1";
  offer.arbiter_node_id = arbiter.id;
  offer.creator_player_id = std::string(testing::kWhite);
  offer.ruleset_id = std::string(kVariantStandard);
  offer.base_time_ms = contract_.initial_time_ms;
  offer.created_at = now();
  offer.expires_at = now() + 300;
  std::string error;
  ASSERT_TRUE(arbiter.store.create_offer(offer, &error)) << error;
  ASSERT_EQ(arbiter.store.list_open_offers(now(), testing::kBlack, 500).size(), 1u);
  ASSERT_TRUE(arbiter.store.mark_offer_accepted("offer-1", testing::kBlack, now(), &error));
  ASSERT_TRUE(arbiter.store.create_game(contract_, GameRole::arbiter, &error)) << error;
  ASSERT_TRUE(
      arbiter.store.link_game_to_offer(contract_.game_id, "offer-1", now(), now() + 90, &error));
  EXPECT_TRUE(arbiter.store.list_open_offers(now(), testing::kBlack, 500).empty());
  ASSERT_TRUE(node(testing::kWhite).store.create_game(contract_, GameRole::white, &error));
  ASSERT_TRUE(node(testing::kBlack).store.create_game(contract_, GameRole::black, &error));
  ASSERT_TRUE(arbiter.store.register_spectator(contract_.game_id, kSpectator, now(), &error));
  ASSERT_TRUE(node(kSpectator).store.create_game(contract_, GameRole::spectator, &error));
  EXPECT_EQ(arbiter.store.list_watching_spectators(contract_.game_id),
            std::vector<std::string>{std::string(kSpectator)});

  std::map<std::string, ReplicaState> replicas;
  for (std::string_view id : {testing::kWhite, testing::kBlack, kSpectator}) {
    replicas.emplace(std::string(id), make_replica_state(contract_, id));
  }
  arbiter_state_ = init_game_from_contract(contract_);
  std::vector<testing::Committed> events;
  for (const char* uci : {"e2e4", "e7e5"}) {
    now_ms_ += 2000;
    events.push_back(arbiter_commit(named(testing::move_action(arbiter_state_, uci))));
    for (auto& [id, replica] : replicas) replicate(id, replica, events.back());
  }
  // White acknowledges the event that made it its turn: its clock runs.
  const ClockReceipt receipt{contract_.game_id, 2, events.back().event.resulting_state_hash,
                             std::string(testing::kWhite)};
  ASSERT_TRUE(arbiter.store.apply_clock_receipt(receipt, now_ms_ + 40, &error)) << error;
  EXPECT_EQ(arbiter.store.load_authoritative_clock(contract_.game_id)->last_started_at,
            now_ms_ + 40);

  // Black resigns. Only the spectator hears of it by the event; the players
  // learn it from the decision.
  now_ms_ += 3000;
  events.push_back(arbiter_commit(
      named(testing::next_action(arbiter_state_, ActionType::resign, Colour::black))));
  replicate(kSpectator, replicas.at(std::string(kSpectator)), events.back());
  EXPECT_EQ(node(kSpectator).store.load_game_replica(contract_.game_id)->sync_status, "archived");
  const std::optional<RatingUpdate> rating =
      arbiter.store.update_qrb_rating(contract_.game_id, arbiter.id, now(), &error);
  ASSERT_TRUE(rating && rating->updated) << error;
  EXPECT_DOUBLE_EQ(rating->white_after, 1437.9669);

  for (std::string_view player : {testing::kWhite, testing::kBlack}) {
    ASSERT_EQ(arbiter.store.list_due_finish_notices(player, now(), false),
              std::vector<std::string>{contract_.game_id});
    ASSERT_TRUE(
        export_decision(arbiter.store, arbiter.bus, contract_.game_id, player, now(), &error))
        << error;
    ASSERT_TRUE(arbiter.store.mark_finish_notice_queued(contract_.game_id, player, now()));
  }
  // A repeat within the minute queues nothing new.
  ASSERT_TRUE(
      export_decision(arbiter.store, arbiter.bus, contract_.game_id, testing::kWhite, now()));
  EXPECT_EQ(rows(arbiter, "payload LIKE 'VOZUZARU-DECISION/1|%'"), 2);
  carry(arbiter);

  for (std::string_view player : {testing::kWhite, testing::kBlack}) {
    TestNode& n = node(player);
    std::optional<ProgramMessage> incoming = receive(n);
    ASSERT_TRUE(incoming);
    ASSERT_TRUE(incoming->payload.starts_with("VOZUZARU-DECISION/1|"));
    ASSERT_TRUE(import_decision(n.store, n.bus, *incoming, now(), &error)) << error;
    ASSERT_TRUE(n.bus.complete_bus_message(incoming->message_id, now()));
    const std::optional<GameReplica> replica = n.store.load_game_replica(contract_.game_id);
    ASSERT_TRUE(replica);
    EXPECT_EQ(replica->sync_status, "archived");
    EXPECT_EQ(replica->last_verified_sequence, 3);
    EXPECT_EQ(replica->last_state_hash, arbiter_state_.state_hash);
    EXPECT_EQ(n.store.load_game_events(contract_.game_id).size(), 3u);
    EXPECT_TRUE(n.store.list_game_ids().empty());
    carry(n);
  }
  // The arbiter reads each acknowledgement as a receipt of the final state.
  for (int i = 0; i < 2; ++i) {
    std::optional<ProgramMessage> ack = receive(arbiter);
    ASSERT_TRUE(ack);
    const std::optional<ClockReceipt> finished = parse_finished_ack(ack->payload, &error);
    ASSERT_TRUE(finished) << error;
    EXPECT_EQ(finished->player_node_id, ack->peer_node_id);
    ASSERT_TRUE(arbiter.store.acknowledge_finish_delivery(*finished, now(), &error));
    ASSERT_TRUE(arbiter.bus.complete_bus_message(ack->message_id, now()));
  }
  EXPECT_FALSE(receive(arbiter));
  for (std::string_view player : {testing::kWhite, testing::kBlack}) {
    EXPECT_TRUE(arbiter.store.list_due_finish_notices(player, now() + 86400, true).empty());
  }
}

TEST_F(DecisionExchangeTest, OnlyTheArbiterOfAFinishedGameExports) {
  TestNode& arbiter = node(testing::kArbiter);
  std::string error;
  ASSERT_TRUE(arbiter.store.create_game(contract_, GameRole::arbiter, &error));
  arbiter_state_ = init_game_from_contract(contract_);
  arbiter_commit(named(testing::move_action(arbiter_state_, "e2e4")));
  // The snapshot says "black": nothing to send yet.
  EXPECT_TRUE(export_decision(arbiter.store, arbiter.bus, contract_.game_id, testing::kWhite, now(),
                              &error));
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(rows(arbiter, "1"), 0);
  EXPECT_TRUE(export_decision(arbiter.store, arbiter.bus, "unknown", testing::kWhite, now()));

  contract_.game_id = "played-here";
  play_to_the_end(GameRole::white);
  EXPECT_FALSE(export_decision(arbiter.store, arbiter.bus, contract_.game_id, testing::kWhite,
                               now(), &error));
  EXPECT_EQ(error, "only the game arbiter may publish a decision");
  EXPECT_EQ(rows(arbiter, "1"), 0);
}

TEST_F(DecisionExchangeTest, ImportRefusesDecisionsItCannotTrust) {
  TestNode& arbiter = node(testing::kArbiter);
  play_to_the_end();
  ASSERT_TRUE(
      export_decision(arbiter.store, arbiter.bus, contract_.game_id, testing::kWhite, now()));
  carry(arbiter);
  TestNode& white = node(testing::kWhite);
  const std::optional<ProgramMessage> incoming = receive(white);
  ASSERT_TRUE(incoming);
  std::string error;

  ProgramMessage forged = *incoming;
  forged.peer_node_id = "node-other";
  EXPECT_FALSE(import_decision(white.store, white.bus, forged, now(), &error));
  EXPECT_EQ(error, "arbiter decision envelope mismatch");
  forged = *incoming;
  forged.payload += "x";
  error.clear();
  EXPECT_FALSE(import_decision(white.store, white.bus, forged, now(), &error));
  EXPECT_EQ(error, "arbiter decision envelope mismatch");

  // A node that is no player and holds no contract takes nothing.
  TestNode& spectator = node(kSpectator);
  error.clear();
  EXPECT_FALSE(import_decision(spectator.store, spectator.bus, *incoming, now(), &error));
  EXPECT_EQ(error, "unsolicited arbiter decision");

  // The contract white already holds for the game decides.
  GameContract other = contract_;
  other.increment_ms += 1000;
  ASSERT_TRUE(white.store.create_game(other, GameRole::white, &error)) << error;
  error.clear();
  EXPECT_FALSE(import_decision(white.store, white.bus, *incoming, now(), &error));
  EXPECT_EQ(error, "arbiter decision contract mismatch");
  EXPECT_EQ(white.store.list_game_ids(), std::vector<std::string>{contract_.game_id});
  EXPECT_EQ(rows(white, "direction = 'program_to_node'"), 0);
}

TEST_F(DecisionExchangeTest, RepeatedImportWithinAMinuteAcknowledgesOnce) {
  TestNode& arbiter = node(testing::kArbiter);
  play_to_the_end();
  ASSERT_TRUE(
      export_decision(arbiter.store, arbiter.bus, contract_.game_id, testing::kBlack, now()));
  carry(arbiter);
  TestNode& black = node(testing::kBlack);
  const std::optional<ProgramMessage> incoming = receive(black);
  ASSERT_TRUE(incoming);
  std::string error;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(import_decision(black.store, black.bus, *incoming, now(), &error, black.id))
        << error;
  }
  EXPECT_EQ(black.store.load_game_replica(contract_.game_id)->local_role, GameRole::black);
  EXPECT_EQ(rows(black,
                 "payload LIKE 'VOZUZARU-FINISHED-ACK/1|%' AND peer_node_id = "
                 "'node-arbiter'"),
            1);
  // The spectator of a game it holds stores the decision and sends nothing.
  TestNode& spectator = node(kSpectator);
  ASSERT_TRUE(spectator.store.create_game(contract_, GameRole::spectator, &error));
  ASSERT_TRUE(import_decision(spectator.store, spectator.bus, *incoming, now(), &error)) << error;
  EXPECT_EQ(spectator.store.load_game_replica(contract_.game_id)->sync_status, "archived");
  EXPECT_EQ(rows(spectator, "1"), 0);
}

}  // namespace
}  // namespace chess
