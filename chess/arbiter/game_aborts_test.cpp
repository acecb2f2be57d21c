// The stake finalisation pass and the operator abort on an arbiter node
// whose finance database the finance engine made.

#include "chess/arbiter/game_aborts.h"

#include <gtest/gtest.h>

#include "chess/arbiter/arbiter_lock.h"
#include "chess/arbiter/arbiter_test_internal.h"
#include "chess/model/canonical_text.h"

namespace chess {
namespace {

constexpr std::string_view kArbiter = testing::kPaidArbiter;

using testing::kBlack;
using testing::kOfferId;
using testing::kSpectator;
using testing::kWhite;

constexpr std::int64_t kCoin = kStakeCoinMinor;

class GameAbortsTest : public testing::NodeFolderTest {
 protected:
  void SetUp() override {
    NodeFolderTest::SetUp();
    testing::make_finance_database(dir_ / "arbiter", kArbiter);
    node_ = testing::make_node(dir_ / "arbiter", kArbiter);
    for (std::string_view player : {kWhite, kBlack}) {
      finance().exec("INSERT INTO issuer_balances VALUES ('" + std::string(kArbiter) + "', '" +
                     std::string(player) + "', " + std::to_string(10 * kCoin) + ", 1, 'seed');");
    }
    ledger_ = open_stake_ledger((node_.dir / kVedevezDatabaseFile).string(), kArbiter);
    ASSERT_TRUE(store_.open_chess_database(node_.db()));
    ASSERT_TRUE(bus_.open_bus_database(node_.bus()));
    ASSERT_TRUE(store_.create_offer(offer_));
    reserve_creator_stake(*ledger_, offer_, now());
  }

  testing::Sql finance() { return testing::Sql(node_.dir / kVedevezDatabaseFile); }
  std::int64_t now() const { return now_ms_ / 1000; }
  std::int64_t balance(std::string_view player) {
    return finance().number("SELECT balance_minor FROM issuer_balances WHERE holder_node_id = '" +
                            std::string(player) + "';");
  }
  std::string stake() { return finance().rows("SELECT state, proof FROM chess_stakes;"); }
  std::int64_t transactions() { return finance().number("SELECT count(*) FROM transaction_rows;"); }

  // Black accepts: its stake is taken, the game is created and linked.
  void accept(bool create = true) {
    ASSERT_TRUE(store_.mark_offer_accepted(kOfferId, kBlack, now()));
    reserve_opponent_stake(*ledger_, offer_, contract_, kBlack, now());
    if (!create) return;
    game_ = std::make_unique<testing::ArbiterGame>(node_, contract_);
    ASSERT_TRUE(store_.link_game_to_offer(contract_.game_id, kOfferId, now(), now() + 90));
    activate_stake(*ledger_, kOfferId);
  }
  void pass() { technical_abort_game(store_, bus_, *ledger_, now_ms_); }
  std::string pass_error() {
    try {
      pass();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<none>";
  }
  std::string decisions_to(std::string_view peer) {
    return testing::Sql(node_.bus())
        .rows(
            "SELECT count(*) FROM bus_messages WHERE direction = 'program_to_node' AND "
            "payload LIKE 'VOZUZARU-DECISION/1|%' AND peer_node_id = '" +
            std::string(peer) + "';");
  }
  int abort_operator() { return abort_game(run(), node_.db(), node_.bus(), contract_.game_id); }
  std::string abort_error() {
    try {
      abort_operator();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<none>";
  }
  // The proof of the game as it ended.
  std::string final_proof(std::string_view result) {
    std::string error;
    const std::optional<GameState> game = replay_stored_events(store_, contract_.game_id, &error);
    EXPECT_TRUE(game) << error;
    return contract_hash(contract_) + ":" + std::to_string(game_event_sequence(*game)) + ":" +
           game_state_hash(*game) + ":" + std::string(result);
  }

  GameContract contract_ = testing::paid_contract(3);
  GameOffer offer_ = testing::make_offer(testing::kStartMs / 1000);
  testing::ChessNode node_;
  std::unique_ptr<StakeLedger> ledger_;
  ChessStore store_{[this] { return now_ms_; }};
  ChessBusStore bus_;
  std::unique_ptr<testing::ArbiterGame> game_;
};

TEST_F(GameAbortsTest, ReservedStakeIsKeptUntilItsOfferExpires) {
  now_ms_ += 600 * 1000;  // expires exactly now
  pass();
  EXPECT_EQ(stake(), "reserved|");
  now_ms_ += 1000;
  pass();
  EXPECT_EQ(stake(), "settled|arbiter-cancel-offer:offer-1|winner=");
  EXPECT_EQ(balance(kWhite), 10 * kCoin);
  EXPECT_EQ(store_.load_game_offer(kOfferId)->status, "withdrawn");
}

TEST_F(GameAbortsTest, RunningGameWithinTheHeartbeatIsLeftAlone) {
  accept();
  game_->move("e2e4");
  pass();
  now_ms_ += 120 * 1000;
  pass();
  EXPECT_EQ(stake(), "active|");
  EXPECT_EQ(transactions(), 2);
  EXPECT_EQ(finance().number("SELECT last_tick FROM chess_stake_heartbeat;"), now());
  EXPECT_EQ(decisions_to(kWhite), "0");
}

TEST_F(GameAbortsTest, HeartbeatGapAbortsTheRunningGameAndReturnsBothStakes) {
  accept();
  game_->move("e2e4");
  pass();
  now_ms_ += 121 * 1000;
  pass();
  std::string error;
  const std::optional<GameSnapshot> final_snapshot =
      store_.load_game_snapshot(contract_.game_id, &error);
  ASSERT_TRUE(final_snapshot) << error;
  EXPECT_EQ(final_snapshot->side_to_move, "finished");
  EXPECT_EQ(final_snapshot->sequence, 2);
  // The abort keeps the clocks the game had.
  EXPECT_EQ(final_snapshot->white_time_ms, game_->committed()[0].event.white_remaining_ms);
  EXPECT_EQ(stake(), "settled|" + final_proof("*") + "|winner=");
  EXPECT_EQ(balance(kWhite), 10 * kCoin);
  EXPECT_EQ(balance(kBlack), 10 * kCoin);
  EXPECT_EQ(decisions_to(kWhite), "1");
  EXPECT_EQ(decisions_to(kBlack), "1");
  const std::vector<GameEvent> events = store_.load_game_events(contract_.game_id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].action.action_type, ActionType::technical_abort);
  EXPECT_EQ(events[1].action.event_id,
            "technical-" + stable_hash(contract_.game_id + contract_hash(contract_)));
}

TEST_F(GameAbortsTest, FinishedGameSettlesByItsResult) {
  struct Case {
    std::string_view name;
    std::string_view result;
    std::int64_t white;
    std::int64_t black;
    std::string_view winner;
  } const cases[] = {
      {"white resigns", "0-1", 7, 13, kBlack},
      {"draw agreed", "1/2-1/2", 10, 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    accept();
    if (c.result == "0-1") {
      game_->resign(Colour::white);
    } else {
      game_->play(testing::move_action(game_->state(), "e2e4", /*draw_offer=*/true));
      GameAction agree = testing::next_action(game_->state(), ActionType::drawagree, Colour::black);
      agree.event_id = "game-1-agree";
      game_->play(agree);
    }
    pass();
    EXPECT_EQ(stake(), "settled|" + final_proof(c.result) + "|winner=" + std::string(c.winner));
    EXPECT_EQ(balance(kWhite), c.white * kCoin);
    EXPECT_EQ(balance(kBlack), c.black * kCoin);
    EXPECT_EQ(decisions_to(kWhite), "1");
    EXPECT_EQ(decisions_to(kBlack), "1");
    const std::int64_t written = transactions();
    pass();  // a repeated run settles nothing again
    EXPECT_EQ(transactions(), written);
  }
}

TEST_F(GameAbortsTest, StakeWhoseGameNeverCameToBeIsRefunded) {
  accept(/*create=*/false);
  EXPECT_EQ(stake(), "accepting|");
  pass();
  EXPECT_EQ(stake(), "settled|arbiter-cancel-game:game-1|winner=");
  EXPECT_EQ(balance(kWhite), 10 * kCoin);
  EXPECT_EQ(balance(kBlack), 10 * kCoin);
}

TEST_F(GameAbortsTest, PassStopsOnStakesItCannotAccountFor) {
  accept(/*create=*/false);
  activate_stake(*ledger_, kOfferId);  // active, yet no game and the offer not cancelled
  EXPECT_EQ(pass_error(), "stake game unavailable: game not found");
  EXPECT_EQ(stake(), "active|");

  finance().exec("UPDATE chess_stakes SET contract = '0000000000000000';");
  game_ = std::make_unique<testing::ArbiterGame>(node_, contract_);
  EXPECT_EQ(pass_error(), "stake contract mismatch");
  EXPECT_EQ(transactions(), 2);
}

TEST_F(GameAbortsTest, OperatorAbortArchivesQueuesOnceToEachRecipientAndReturnsStakes) {
  accept();
  game_->move("e2e4");
  ASSERT_TRUE(store_.register_spectator(contract_.game_id, kSpectator, now()));
  ASSERT_TRUE(store_.register_spectator(contract_.game_id, kWhite, now()));
  EXPECT_EQ(abort_operator(), 0);
  EXPECT_EQ(take_out(), "Game archived; game=game-1 result=* history queued to 3 recipients\n");
  for (std::string_view peer : {kWhite, kBlack, kSpectator}) EXPECT_EQ(decisions_to(peer), "1");
  EXPECT_EQ(stake(), "settled|" + final_proof("*") + "|winner=");
  EXPECT_EQ(balance(kWhite), 10 * kCoin);
  EXPECT_EQ(balance(kBlack), 10 * kCoin);
  const std::vector<GameEvent> events = store_.load_game_events(contract_.game_id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].action.event_id.rfind("operator-abort-", 0), 0u);

  // Again on the finished game: no second abort, nothing paid twice.
  const std::int64_t written = transactions();
  now_ms_ += 60 * 1000;
  EXPECT_EQ(abort_operator(), 0);
  EXPECT_EQ(take_out(), "Game archived; game=game-1 result=* history queued to 2 recipients\n");
  EXPECT_EQ(store_.load_game_events(contract_.game_id).size(), 2u);
  EXPECT_EQ(transactions(), written);
}

TEST_F(GameAbortsTest, OperatorAbortRefusesWhatIsNotThisArbitersToEnd) {
  accept();
  {
    const ArbiterLock running(node_.db());
    EXPECT_EQ(abort_error(), "arbiter is already processing");
  }
  ASSERT_TRUE(bus_.publish_runtime_value(kRuntimeLocalNodeId, kBlack, now()));
  EXPECT_EQ(abort_error(), "game must belong to this arbiter");
  ASSERT_TRUE(bus_.publish_runtime_value(kRuntimeLocalNodeId, kArbiter, now()));

  finance().exec("UPDATE chess_stakes SET coins = 4;");
  EXPECT_EQ(abort_error(), "paid game stake record is missing or mismatched");
  std::filesystem::rename(node_.dir / kVedevezDatabaseFile, node_.dir / "moved.sqlite");
  EXPECT_EQ(abort_error(), "paid game requires its Vedevez ledger");
  EXPECT_EQ(store_.load_game_events(contract_.game_id).size(), 0u);
  EXPECT_EQ(decisions_to(kWhite), "0");
}

}  // namespace
}  // namespace chess
