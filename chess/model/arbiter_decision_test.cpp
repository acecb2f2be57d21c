#include "chess/model/arbiter_decision.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "chess/model/canonical_text.h"
#include "chess/model/event_codec.h"
#include "chess/model/field_codec.h"
#include "chess/model/replica.h"
#include "chess/model/rules_engine.h"
#include "chess/model/rules_test_internal.h"
#include "chess/model/start_position.h"

namespace chess {
namespace {

using testing::make_contract;
using testing::move_action;

// The decision of a fool's mate, with the journal as its payloads.
ArbiterDecision finished_decision() {
  GameContract contract = make_contract();
  contract.stake_coins = 3;
  contract.settlement_version = 1;
  GameState state = init_game_from_contract(contract);
  std::vector<std::string> payloads;
  for (std::string_view uci : {"f2f3", "e7e5", "g2g4", "d8h4"}) {
    GameEvent event;
    EXPECT_TRUE(apply_player_proposal(state, move_action(state, uci), &event).accepted);
    event.created_at = 1700000000000 + state.last_sequence;
    payloads.push_back(build_event(event));
  }
  GameSnapshot snapshot;
  snapshot.game_id = contract.game_id;
  snapshot.sequence = state.last_sequence;
  snapshot.position_text = format_game_record(state, state.history);
  snapshot.side_to_move = "finished";
  snapshot.result = state.result;
  snapshot.termination_reason = state.termination_reason;
  snapshot.white_time_ms = 290000;
  snapshot.black_time_ms = 295500;
  snapshot.white_clock_started = true;
  snapshot.black_clock_started = true;
  snapshot.state_hash = state.state_hash;
  snapshot.created_at = 1700000000004;
  ArbiterDecision decision = make_arbiter_decision(state, snapshot);
  decision.event_payloads = payloads;
  return decision;
}

using testing::with_field;

TEST(ArbiterDecision, MadeFromAFinishedGame) {
  ArbiterDecision decision = finished_decision();
  EXPECT_EQ(decision.board_ply, 4);
  EXPECT_EQ(decision.board_cells,
            "RNBQKBNRPPPPP..P.....P........Pq....p...........pppp.ppprnb.kbnr");
  EXPECT_EQ(decision.reserve_counts[0][5], 0);
  EXPECT_EQ(decision.final_snapshot.result, "0-1");
}

TEST(ArbiterDecision, RoundTripsToAnEqualRecord) {
  ArbiterDecision decision = finished_decision();
  std::string text = build_decision(decision);
  EXPECT_EQ(count_fields(text), 27u);
  std::string error;
  auto read = parse_decision(text, &error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(contract_hash(read->contract), contract_hash(decision.contract));
  const GameSnapshot& a = read->final_snapshot;
  const GameSnapshot& b = decision.final_snapshot;
  EXPECT_EQ(a.game_id, b.game_id);
  EXPECT_EQ(a.sequence, b.sequence);
  EXPECT_EQ(a.position_text, b.position_text);
  EXPECT_EQ(a.side_to_move, "finished");
  EXPECT_EQ(a.result, b.result);
  EXPECT_EQ(a.termination_reason, b.termination_reason);
  EXPECT_EQ(a.white_time_ms, b.white_time_ms);
  EXPECT_EQ(a.black_time_ms, b.black_time_ms);
  EXPECT_EQ(a.white_clock_started, b.white_clock_started);
  EXPECT_EQ(a.black_clock_started, b.black_clock_started);
  EXPECT_EQ(a.state_hash, b.state_hash);
  EXPECT_EQ(a.created_at, b.created_at);
  EXPECT_EQ(read->board_ply, decision.board_ply);
  EXPECT_EQ(read->board_cells, decision.board_cells);
  EXPECT_EQ(read->reserve_counts, decision.reserve_counts);
  EXPECT_EQ(read->event_payloads, decision.event_payloads);
  EXPECT_EQ(build_decision(*read), text);

  // The journal inside replays to the decided state.
  GameState replay = init_game_from_contract(read->contract);
  for (const std::string& payload : read->event_payloads) {
    auto event = parse_event(payload);
    ASSERT_TRUE(event);
    ASSERT_TRUE(apply_event_to_game_state(replay, *event).accepted);
  }
  EXPECT_EQ(replay.state_hash, a.state_hash);
}

TEST(ArbiterDecision, Refusals) {
  const std::string good = build_decision(finished_decision());
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {std::string(kMaxDecisionBytes + 1, 'x'), "decision too large"},
      {good + "|", "invalid decision format"},
      {with_field(good, 0, "VOZUZARU-DECISION/2"), "invalid decision format"},
      {with_field(good, 1, encode_hex_text("VOZUZARU-CONTRACT/2|x")),
       "invalid game contract message"},
      {with_field(good, 2, "9223372036854775808"), "decision sequence overflow"},
      {with_field(good, 2, "+4"), "invalid decision number"},
      {with_field(good, 3, ""), "invalid decision number"},
      {with_field(good, 9, "-5"), "invalid decision number"},
      {with_field(good, 12, "2"), "invalid decision clock flags"},
      {with_field(good, 20, "65"), "invalid reserve count"},
      {with_field(good, 14, "2147483648"), "invalid decision number"},
      {with_field(good, 7, std::string(63, '.')), "invalid decision data"},
      {with_field(good, 7, std::string(65, '.')), "invalid decision data"},
      {with_field(good, 7, std::string(63, '.') + "x"), "invalid decision data"},
      {with_field(good, 5, ""), "invalid decision data"},
      {with_field(good, 4, ""), "invalid decision data"},
      {with_field(good, 5, "3A"), "invalid hex field"},
      {with_field(good, 5, "312"), "odd hex field"},
      {with_field(good, 5, "3100"), "NUL in decision field"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_decision(c.text, &error)) << c.message;
    EXPECT_EQ(error, c.message);
  }
  auto no_reason = parse_decision(with_field(good, 6, ""));
  ASSERT_TRUE(no_reason);
  EXPECT_TRUE(no_reason->final_snapshot.termination_reason.empty());
  auto two = parse_decision(with_field(good, 26, encode_hex_text("a\n\nb")));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->event_payloads, (std::vector<std::string>{"a", "b"}));
}

TEST(ArbiterDecision, NumberReaders) {
  EXPECT_EQ(parse_decision_int32("2147483647"), 2147483647);
  EXPECT_EQ(parse_decision_int64("0"), 0);
  EXPECT_EQ(parse_decision_uint64("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "x"}) {
    EXPECT_THROW(parse_decision_int64(bad), std::invalid_argument) << bad;
  }
  EXPECT_THROW(parse_decision_int32("2147483648"), std::invalid_argument);
  EXPECT_THROW(parse_decision_uint64("18446744073709551616"), std::invalid_argument);
  EXPECT_EQ(decode_hex_field(""), "");
  EXPECT_EQ(decode_hex_field("0aff"), "\x0a\xff");
}

TEST(ArbiterDecision, FinishedAcknowledgementAndRowIds) {
  ClockReceipt receipt{"game-1", 4, "0123456789abcdef", "node-white"};
  std::string text = build_finished_ack(receipt);
  EXPECT_EQ(text, "VOZUZARU-FINISHED-ACK/1|game-1|4|0123456789abcdef|node-white");
  auto read = parse_finished_ack(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->sequence, 4);
  std::string error;
  EXPECT_FALSE(parse_finished_ack(build_clock_receipt(receipt), &error));
  EXPECT_EQ(error, "invalid Chess clock receipt");

  std::string id = decision_message_id("g", "n", "h", 120);
  EXPECT_EQ(id, "decision-" + stable_hash("gnh2"));
  EXPECT_EQ(decision_message_id("g", "n", "h", 179), id);
  EXPECT_NE(decision_message_id("g", "n", "h", 180), id);
  EXPECT_EQ(finished_ack_message_id("g", "n", "h", 60), "decision-ack-" + stable_hash("gnh1"));
}

}  // namespace
}  // namespace chess
