#include "chess/model/replica.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "chess/model/canonical_text.h"
#include "chess/model/rules_engine.h"
#include "chess/model/rules_test_internal.h"
#include "chess/model/start_position.h"

namespace chess {
namespace {

using testing::make_contract;
using testing::move_action;
using testing::next_action;

// The arbiter's events of `moves`, committed with every end test on.
std::vector<GameEvent> arbiter_events(const std::vector<std::string_view>& moves) {
  GameState arbiter = init_game_from_contract(make_contract());
  std::vector<GameEvent> events;
  for (std::string_view uci : moves) {
    GameEvent event;
    ActionResult result = apply_player_proposal(arbiter, move_action(arbiter, uci), &event);
    EXPECT_TRUE(result.accepted) << uci << ": " << result.code;
    events.push_back(event);
  }
  return events;
}

TEST(Replica, ConstructionChecksContractThenNodeId) {
  GameContract bad = make_contract();
  bad.game_id = "a/b";
  try {
    make_replica_state(bad, "");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid game contract: invalid_identifier");
  }
  try {
    make_replica_state(make_contract(), "");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "replica node id is empty");
  }
  ReplicaState replica = make_replica_state(make_contract(), testing::kWhite);
  EXPECT_EQ(replica.local_node_id, testing::kWhite);
  EXPECT_TRUE(replica_move_history(replica).empty());
}

TEST(Replica, FollowsTheArbiterEventByEvent) {
  std::vector<GameEvent> events = arbiter_events({"e2e4", "e7e5", "g1f3"});
  ReplicaState replica = make_replica_state(make_contract(), testing::kBlack);
  for (const GameEvent& event : events) {
    ActionResult result = apply_committed_event(replica, event);
    ASSERT_TRUE(result.accepted) << result.code;
    EXPECT_EQ(result.code, "accepted");
    EXPECT_EQ(result.state_hash, event.resulting_state_hash);
  }
  EXPECT_EQ(replica.game.last_notation, "Ng1-f3");
  EXPECT_EQ(replica_move_history(replica).size(), 3u);
}

TEST(Replica, RefusesEveryAlteredEventAndStaysUnchanged) {
  std::vector<GameEvent> events = arbiter_events({"e2e4", "e7e5", "g1f3"});
  struct Case {
    const char* code;
    std::function<void(GameEvent&)> alter;
  };
  const std::vector<Case> cases = {
      {"unsupported_event_format", [](GameEvent& e) { e.format_version = 5; }},
      {"unsupported_event_format", [](GameEvent& e) { e.format_version = 1; }},
      {"wrong_arbiter", [](GameEvent& e) { e.arbiter_node_id = "node-other"; }},
      // Checked before anything is re-applied, so a bad action does not matter.
      {"wrong_arbiter",
       [](GameEvent& e) {
         e.arbiter_node_id = "node-other";
         e.action.sequence = 9;
       }},
      {"wrong_sequence", [](GameEvent& e) { e.action.sequence += 1; }},
      {"state_mismatch", [](GameEvent& e) { e.action.base_state_hash = "0123456789abcdef"; }},
      {"wrong_game", [](GameEvent& e) { e.action.game_id = "game-2"; }},
      {"illegal_move", [](GameEvent& e) { e.action.to_square = testing::square("f4"); }},
      {"move_notation_mismatch", [](GameEvent& e) { e.action.notation = "Ng1xf3"; }},
      {"resulting_hash_mismatch", [](GameEvent& e) { e.resulting_state_hash[0] ^= 1; }},
  };
  ReplicaState replica = make_replica_state(make_contract(), testing::kWhite);
  ASSERT_TRUE(apply_committed_event(replica, events[0]).accepted);
  ASSERT_TRUE(apply_committed_event(replica, events[1]).accepted);
  const std::string text_before = serialize_game_state(replica.game);
  const std::string hash_before = replica.game.state_hash;
  for (const Case& c : cases) {
    GameEvent altered = events[2];
    c.alter(altered);
    ActionResult result = apply_committed_event(replica, altered);
    EXPECT_FALSE(result.accepted) << c.code;
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.state_hash, hash_before) << c.code;
    EXPECT_EQ(serialize_game_state(replica.game), text_before) << c.code;
    EXPECT_EQ(replica.game.history.size(), 2u) << c.code;
  }
  EXPECT_TRUE(apply_committed_event(replica, events[2]).accepted);
}

TEST(Replica, TimeoutEventMustCarryTheResult) {
  GameState arbiter = init_game_from_contract(make_contract());
  GameEvent event;
  ASSERT_TRUE(apply_arbiter_action(arbiter,
                                   next_action(arbiter, ActionType::timeout, Colour::white), &event)
                  .accepted);
  EXPECT_EQ(event.action.notation, "0-1");
  ReplicaState replica = make_replica_state(make_contract(), testing::kBlack);
  GameEvent claimed = event;
  claimed.action.notation = "1-0";
  EXPECT_EQ(apply_committed_event(replica, claimed).code, "timeout_result_mismatch");
  EXPECT_TRUE(apply_committed_event(replica, event).accepted);
  EXPECT_EQ(replica.game.result, "0-1");
}

TEST(Replica, JournalCodesAnswerAHistoryThatDisagrees) {
  std::vector<GameEvent> events = arbiter_events({"e2e4", "e7e5", "g1f3"});
  GameState state = init_game_from_contract(make_contract());
  ASSERT_TRUE(apply_event_to_game_state(state, events[0]).accepted);
  ASSERT_TRUE(apply_event_to_game_state(state, events[1]).accepted);

  GameState no_history = state;
  no_history.history.clear();
  EXPECT_EQ(apply_event_to_game_state(no_history, events[2]).code, "journal_must_start_at_one");

  GameState gap = state;
  gap.history.back().action.sequence = 1;
  EXPECT_EQ(apply_event_to_game_state(gap, events[2]).code, "journal_sequence_gap");

  GameState broken_chain = state;
  broken_chain.history.back().resulting_state_hash = "ffffffffffffffff";
  ActionResult result = apply_event_to_game_state(broken_chain, events[2]);
  EXPECT_EQ(result.code, "journal_hash_chain_mismatch");
  EXPECT_EQ(result.state_hash, state.state_hash);
  EXPECT_EQ(broken_chain.last_sequence, 2);

  std::vector<GameEvent> journal;
  std::string code;
  EXPECT_FALSE(check_event_journal(journal, events[1], &code));
  EXPECT_EQ(code, "journal_must_start_at_one");
  EXPECT_TRUE(journal.empty());
}

TEST(Replica, ReplaysAnEventThatContinuedPastARepetition) {
  // An arbiter that did not count the repetition kept the game going; the
  // checked replay still reproduces its hashes.
  const std::vector<std::string_view> dance = {"g1f3", "g8f6", "f3g1", "f6g8", "g1f3",
                                               "g8f6", "f3g1", "f6g8", "e2e4"};
  GameState arbiter = init_game_from_contract(make_contract());
  std::vector<GameEvent> events;
  for (std::string_view uci : dance) {
    GameEvent event;
    event.action = move_action(arbiter, uci);
    ASSERT_TRUE(apply_proposal(arbiter, event.action, false).accepted);
    event.action.notation = arbiter.last_notation;
    event.resulting_state_hash = arbiter.state_hash;
    event.arbiter_node_id = std::string(testing::kArbiter);
    events.push_back(event);
  }
  GameState rebuilt = init_game_from_contract(make_contract());
  ReplicaState replica = make_replica_state(make_contract(), testing::kWhite);
  for (const GameEvent& event : events) {
    ActionResult result = apply_event_to_game_state(rebuilt, event);
    ASSERT_TRUE(result.accepted) << result.code;
    ASSERT_TRUE(apply_committed_event(replica, event).accepted);
  }
  EXPECT_EQ(rebuilt.phase, GamePhase::chess);
  EXPECT_EQ(rebuilt.state_hash, arbiter.state_hash);
  EXPECT_EQ(replica.game.state_hash, arbiter.state_hash);
}

TEST(Replica, RebuildsAFinishedGameFromItsJournal) {
  std::vector<GameEvent> events = arbiter_events({"f2f3", "e7e5", "g2g4", "d8h4"});
  GameState state = init_game_from_contract(make_contract());
  for (const GameEvent& event : events) {
    ASSERT_TRUE(apply_event_to_game_state(state, event).accepted);
  }
  EXPECT_EQ(state.result, "0-1");
  EXPECT_EQ(state.termination_reason, "checkmate");
}

}  // namespace
}  // namespace chess
