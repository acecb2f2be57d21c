// Arbiter decisions and cancellations of unstarted games in the chess store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chess/model/arbiter_decision.h"
#include "chess/model/chess_store.h"
#include "chess/model/event_codec.h"
#include "chess/model/store_test_internal.h"

namespace chess {
namespace {

using testing::commit_move;
using testing::Committed;

class DecisionStoreTest : public testing::LiveGameTest {
 protected:
  // The arbiter's own game of the contract: e2e4, then black resigns.
  void SetUp() override {
    LiveGameTest::SetUp();
    arbiter_ = init_game_from_contract(contract_);
    played_.push_back(commit_move(arbiter_, "e2e4", now_ms_));
    GameAction resign = testing::next_action(arbiter_, ActionType::resign, Colour::black);
    resign.event_id = "resign-1";
    played_.push_back(testing::commit(arbiter_, resign, now_ms_ + 1500));
  }
  ArbiterDecision decision() const {
    ArbiterDecision d = make_arbiter_decision(arbiter_, played_.back().snapshot);
    for (const Committed& c : played_) d.event_payloads.push_back(build_event(c.event));
    return d;
  }
  bool store(const ArbiterDecision& d, std::string* error,
             std::string_view sender = testing::kArbiter) {
    return store_.store_arbiter_decision(d, sender, error);
  }

  GameState arbiter_;
  std::vector<Committed> played_;
};

TEST_F(DecisionStoreTest, DecisionArchivesAGameWhoseEventsNeverCame) {
  create(GameRole::white);
  std::string error;
  ASSERT_TRUE(store(decision(), &error)) << error;
  auto db = raw();
  EXPECT_EQ(db.number("SELECT count(*) FROM games;"), 0);
  EXPECT_EQ(db.text("SELECT result || ',' || termination_reason || ',' || canonical_sequence || "
                    "',' || side_to_move || ',' || local_role || ',' || finished_at || ',' || "
                    "archived_at FROM archived_games;"),
            "1-0,resignation,2,finished,white," + std::to_string((now_ms_ + 1500) / 1000) + "," +
                std::to_string(now()));
  EXPECT_EQ(db.text("SELECT canonical_state_hash FROM archived_games;"), arbiter_.state_hash);
  EXPECT_EQ(db.number("SELECT count(*) FROM archived_game_events;"), 2);
  EXPECT_EQ(store_.load_game_events(contract_.game_id).size(), 2u);
  const std::optional<ArbiterDecision> stored = store_.load_decision_payload(contract_.game_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(build_decision(*stored), build_decision(decision()));

  // The same decision again changes nothing; another one is refused.
  now_ms_ += 60000;
  EXPECT_TRUE(store(decision(), &error)) << error;
  EXPECT_EQ(db.number("SELECT received_at FROM arbiter_decisions;"), now() - 60);
  ArbiterDecision other = decision();
  other.final_snapshot.termination_reason = "timeout";
  EXPECT_FALSE(store(other, &error));
  EXPECT_EQ(error, "conflicting final arbiter decision");
}

TEST_F(DecisionStoreTest, ListedEventsPastTheEndOrFromAnotherArbiterStayOut) {
  create(GameRole::black);
  ArbiterDecision d = decision();
  d.final_snapshot.sequence = 1;  // the decision ends the game after the first event
  GameEvent foreign = played_[0].event;
  foreign.arbiter_node_id = "node-other";
  d.event_payloads = {build_event(foreign), build_event(played_[1].event), "not an event"};
  std::string error;
  ASSERT_TRUE(store(d, &error)) << error;
  EXPECT_EQ(raw().number("SELECT count(*) FROM archived_game_events;"), 0);
  EXPECT_EQ(raw().number("SELECT canonical_sequence FROM archived_games;"), 1);
}

TEST_F(DecisionStoreTest, DecisionUpdatesAGameArchivedByItsFinalEvent) {
  create(GameRole::white);
  for (const Committed& c : played_) {
    std::string error;
    ASSERT_TRUE(store_.store_committed_event(c.event, c.snapshot, &error)) << error;
  }
  now_ms_ += 5000;
  ArbiterDecision d = decision();
  d.final_snapshot.created_at = 1'700'000'123'999;
  std::string error;
  ASSERT_TRUE(store(d, &error)) << error;
  EXPECT_EQ(raw().text("SELECT finished_at || ',' || archived_at FROM archived_games;"),
            "1700000123," + std::to_string(now()));
  EXPECT_EQ(raw().number("SELECT count(*) FROM archived_game_events;"), 2);
}

TEST_F(DecisionStoreTest, DecisionsNotFromTheGamesArbiterOrForAnotherGameAreRefused) {
  std::string error;
  EXPECT_FALSE(store(decision(), &error));
  EXPECT_EQ(error, "arbiter decision does not match the local contract");  // no local game

  create(GameRole::white);
  EXPECT_FALSE(store(decision(), &error, testing::kWhite));
  EXPECT_EQ(error, "arbiter decision authority mismatch");
  ArbiterDecision mixed = decision();
  mixed.final_snapshot.game_id = "game-2";
  error.clear();
  EXPECT_FALSE(store(mixed, &error));
  EXPECT_EQ(error, "arbiter decision authority mismatch");
  ArbiterDecision other_terms = decision();
  other_terms.contract.increment_ms += 1;
  error.clear();
  EXPECT_FALSE(store(other_terms, &error));
  EXPECT_EQ(error, "arbiter decision does not match the local contract");
  EXPECT_EQ(raw().number("SELECT count(*) FROM games;"), 1);
}

TEST_F(DecisionStoreTest, TheArbiterTakesNoDecisionOnItsOwnGame) {
  create(GameRole::arbiter);
  std::string error;
  EXPECT_FALSE(store(decision(), &error));
  EXPECT_EQ(error, "arbiter decision does not match the local contract");
}

// ---- Cancellations ----

class CancellationTest : public testing::LiveGameTest {
 protected:
  // The standard game, accepted by black from white's offer and linked.
  GameState create_from_offer(std::string offer_id) {
    GameOffer offer;
    offer.offer_id = offer_id;
    offer.arbiter_node_id = std::string(testing::kArbiter);
    offer.creator_player_id = std::string(testing::kWhite);
    offer.ruleset_id = std::string(kVariantStandard);
    offer.created_at = now();
    offer.expires_at = now() + 300;
    std::string error;
    EXPECT_TRUE(store_.create_offer(offer, &error)) << error;
    EXPECT_TRUE(store_.mark_offer_accepted(offer_id, testing::kBlack, now(), &error)) << error;
    GameState state = create();
    EXPECT_TRUE(store_.link_game_to_offer(contract_.game_id, offer_id, now(), now() + 90, &error))
        << error;
    return state;
  }
  std::string offer_row(std::string_view offer_id) {
    return raw().text(
        "SELECT status || ',' || coalesce(accepted_by_player_id, 'none') FROM "
        "game_offers WHERE offer_id = '" +
        std::string(offer_id) + "';");
  }
};

TEST_F(CancellationTest, ReopenedOfferBarsTheLatePlayer) {
  GameState state = create_from_offer("offer-1");
  store_move(state, "e2e4");
  std::string error;
  ASSERT_TRUE(store_.cancel_unstarted_game(contract_.game_id, true, testing::kBlack, &error))
      << error;
  EXPECT_EQ(offer_row("offer-1"), "open,none");
  EXPECT_TRUE(store_.is_excluded_from_offer("offer-1", testing::kBlack));
  EXPECT_EQ(store_.load_cancellation_payload(contract_.game_id, testing::kWhite),
            "VOZUZARU-GAME-CANCELLED/1|game-1|offer-1|1|node-white|node-black|game_cancelled");
  for (const char* table :
       {"games", "game_events", "game_clocks", "game_replicas", "game_snapshots"}) {
    EXPECT_EQ(raw().number(std::string("SELECT count(*) FROM ") + table + ";"), 0) << table;
  }
  EXPECT_FALSE(store_.create_game(contract_, GameRole::arbiter, &error));
  EXPECT_EQ(error, "game was cancelled by its arbiter");
  // A second cancellation finds no game; the first text stays.
  error.clear();
  EXPECT_FALSE(store_.cancel_unstarted_game(contract_.game_id, false, "", &error, "other"));
  EXPECT_EQ(error, "unstarted game cancellation failed");
  EXPECT_EQ(raw().text("SELECT payload FROM game_cancellations;").substr(0, 26),
            "VOZUZARU-GAME-CANCELLED/1|");
}

TEST_F(CancellationTest, CancelledOfferBarsNobodyAndGivenTextsAreKept) {
  create_from_offer("offer-1");
  std::string error;
  const std::string text =
      "VOZUZARU-GAME-CANCELLED/1|game-1|offer-1|0|node-white|node-white|white_first_move_timeout";
  ASSERT_TRUE(store_.cancel_unstarted_game(contract_.game_id, false, testing::kWhite, &error, text))
      << error;
  EXPECT_EQ(offer_row("offer-1"), "cancelled,none");
  EXPECT_FALSE(store_.is_excluded_from_offer("offer-1", testing::kWhite));
  EXPECT_EQ(store_.load_cancellation_payload(contract_.game_id, testing::kBlack, &error,
                                             testing::kArbiter),
            text);
}

TEST_F(CancellationTest, GameWithoutOfferAndGamePastItsFirstMove) {
  contract_.game_id = "no-offer";
  create();
  std::string error;
  ASSERT_TRUE(store_.cancel_unstarted_game("no-offer", true, "node-late", &error)) << error;
  EXPECT_EQ(store_.load_cancellation_payload("no-offer", testing::kWhite),
            "VOZUZARU-GAME-CANCELLED/1|no-offer||1||node-late|game_cancelled");
  EXPECT_EQ(raw().number("SELECT count(*) FROM offer_exclusions;"), 0);

  contract_.game_id = "started";
  GameState state = create();
  store_move(state, "e2e4");
  store_move(state, "e7e5");
  EXPECT_FALSE(store_.cancel_unstarted_game("started", false, "", &error));
  EXPECT_EQ(error, "unstarted game cancellation failed");
  EXPECT_EQ(raw().number("SELECT canonical_sequence FROM games WHERE game_id = 'started';"), 2);
}

}  // namespace
}  // namespace chess
