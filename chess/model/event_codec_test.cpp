#include "chess/model/event_codec.h"

#include <gtest/gtest.h>

#include "chess/model/field_codec.h"
#include "chess/model/rules_test_internal.h"

namespace chess {
namespace {

GameAction sample_action() {
  GameAction action;
  action.action_type = ActionType::move;
  action.game_id = "game|1";
  action.sequence = 7;
  action.event_id = "ev-7";
  action.color = Colour::black;
  action.piece = PieceType::knight;
  action.from_square = Square{6, 7};
  action.to_square = Square{5, 5};
  action.actor_node_id = "node-black";
  action.base_state_hash = "0123456789abcdef";
  action.draw_offer = true;
  action.notation = "Ng8-f6\r\n%";
  return action;
}

GameEvent sample_event() {
  GameEvent event;
  event.action = sample_action();
  event.resulting_state_hash = "fedcba9876543210";
  event.arbiter_node_id = "node-arbiter";
  event.white_remaining_ms = 299000;
  event.black_remaining_ms = 1;
  event.white_clock_started = true;
  event.active_color = "white";
  event.created_at = 1700000000123;
  return event;
}

void expect_same_action(const GameAction& a, const GameAction& b) {
  EXPECT_EQ(a.action_type, b.action_type);
  EXPECT_EQ(a.game_id, b.game_id);
  EXPECT_EQ(a.sequence, b.sequence);
  EXPECT_EQ(a.event_id, b.event_id);
  EXPECT_EQ(a.color, b.color);
  EXPECT_EQ(a.piece, b.piece);
  EXPECT_EQ(a.from_square, b.from_square);
  EXPECT_EQ(a.to_square, b.to_square);
  EXPECT_EQ(a.actor_node_id, b.actor_node_id);
  EXPECT_EQ(a.base_state_hash, b.base_state_hash);
  EXPECT_EQ(a.draw_offer, b.draw_offer);
  EXPECT_EQ(a.notation, b.notation);
}

TEST(EventCodec, ProposalRoundTrips) {
  std::string text = build_proposal(sample_action());
  EXPECT_EQ(text,
            "VOZUZARU-PROPOSAL3|game%7C1|7|ev-7|move|black|knight|g8|f6|node-black|"
            "0123456789abcdef|1|Ng8-f6%0D%0A%25");
  auto read = parse_proposal(text);
  ASSERT_TRUE(read);
  expect_same_action(*read, sample_action());
  auto with_cr = parse_proposal(text + "\r");
  ASSERT_TRUE(with_cr);
  EXPECT_EQ(build_proposal(*with_cr), text);
}

TEST(EventCodec, OldProposalIsWrittenBackInTheNewForm) {
  auto read = parse_proposal("VOZUZARU-PROPOSAL2|g1|3|e3|place_piece|white|rook|h8|nw|hash|0");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->action_type, ActionType::placement);
  EXPECT_EQ(read->from_square, (Square{0, 0}));
  EXPECT_EQ(read->to_square, (Square{7, 7}));
  EXPECT_TRUE(read->notation.empty());
  EXPECT_EQ(build_proposal(*read),
            "VOZUZARU-PROPOSAL3|g1|3|e3|placement|white|rook|a1|h8|nw|hash|0|");
  auto accept = parse_proposal("VOZUZARU-PROPOSAL2|g1|4|e4|draw_accept|black|pawn|a1|nb|h|0");
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->action_type, ActionType::drawagree);
}

TEST(EventCodec, ProposalRefusals) {
  const std::string good = build_proposal(sample_action());
  struct Case {
    std::string text;
    const char* code;
  };
  auto with_field = [&](int index, std::string value) {
    return testing::with_field(good, index, std::move(value));
  };
  const Case cases[] = {
      {"VOZUZARU-PROPOSAL3|a|1|e|move|white|pawn|e2|e4|n|h|0", "invalid_proposal_format"},
      {"VOZUZARU-PROPOSAL2|a|1|e|move|white|pawn|e2|e4|n|h|0|", "invalid_proposal_format"},
      {"", "invalid_proposal_format"},
      {with_field(0, "VOZUZARU-PROPOSAL4"), "invalid_proposal_format"},
      {with_field(2, "+7"), "invalid_proposal_field"},
      {with_field(2, ""), "invalid_proposal_field"},
      {with_field(2, "-1"), "invalid_proposal_field"},
      {with_field(4, "Move"), "invalid_proposal_field"},
      {with_field(5, "White"), "invalid_proposal_field"},
      {with_field(6, "horse"), "invalid_proposal_field"},
      {with_field(7, "i1"), "invalid_proposal_field"},
      {with_field(8, "a10"), "invalid_proposal_field"},
      {with_field(11, "true"), "invalid_proposal_field"},
      {with_field(1, "ab%4"), "invalid_proposal_field"},
      {with_field(1, "%G1"), "invalid_proposal_field"},
      // Only one final CR goes: a line feed stays in the last field.
      {"VOZUZARU-PROPOSAL2|g1|3|e3|move|white|rook|h8|nw|hash|0\n", "invalid_proposal_field"},
      {"VOZUZARU-PROPOSAL2|g1|3|e3|move|white|rook|h8|nw|hash|0\r\n", "invalid_proposal_field"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_proposal(c.text, &error)) << c.text;
    EXPECT_EQ(error, c.code) << c.text;
  }
  auto lower = parse_proposal(with_field(1, "game%7c1"));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->game_id, "game|1");
}

TEST(EventCodec, EventRoundTrips) {
  std::string text = build_event(sample_event());
  EXPECT_TRUE(text.starts_with("VOZUZARU4|game%7C1|7|"));
  EXPECT_TRUE(text.ends_with("|fedcba9876543210|node-arbiter|299000|1|1|0|white|1700000000123"));
  auto read = parse_event(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->format_version, 4);
  expect_same_action(read->action, sample_event().action);
  EXPECT_EQ(read->resulting_state_hash, "fedcba9876543210");
  EXPECT_EQ(read->arbiter_node_id, "node-arbiter");
  EXPECT_EQ(read->white_remaining_ms, 299000);
  EXPECT_EQ(read->black_remaining_ms, 1);
  EXPECT_TRUE(read->white_clock_started);
  EXPECT_FALSE(read->black_clock_started);
  EXPECT_EQ(read->active_color, "white");
  EXPECT_EQ(read->created_at, 1700000000123);
  EXPECT_EQ(build_event(*read), text);
}

TEST(EventCodec, OlderEventsAreWrittenAsFormatFour) {
  auto v3 = parse_event("VOZUZARU3|g1|2|e2|move|black|pawn|e7|e5|nb|h1|0|pe7-e5|h2|arb");
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->format_version, 3);
  EXPECT_EQ(build_event(*v3),
            "VOZUZARU4|g1|2|e2|move|black|pawn|e7|e5|nb|h1|0|pe7-e5|h2|arb|0|0|0|0||0");

  auto v2 = parse_event("VOZUZARU2|g1|1|e1|placement|white|king|e1|nw|h0|1|h1|arb");
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->format_version, 2);
  EXPECT_EQ(v2->action.to_square, (Square{4, 0}));
  EXPECT_EQ(v2->action.from_square, (Square{0, 0}));
  EXPECT_TRUE(v2->action.notation.empty());
  EXPECT_TRUE(v2->action.draw_offer);
  EXPECT_EQ(v2->resulting_state_hash, "h1");
  EXPECT_EQ(v2->arbiter_node_id, "arb");
  EXPECT_EQ(v2->created_at, 0);
}

// The embedded proposal is read as a text of its own: one carriage return
// at the end of its last field goes, as at the end of a proposal.
TEST(EventCodec, EmbeddedProposalLosesOneFinalCarriageReturn) {
  auto v2 = parse_event("VOZUZARU2|g1|1|e1|placement|white|king|e1|nw|h0|1\r|h1|arb");
  ASSERT_TRUE(v2);
  EXPECT_TRUE(v2->action.draw_offer);
  auto v4 = parse_event(testing::with_field(build_event(sample_event()), 12, "pe2-e4\r"));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->action.notation, "pe2-e4");
  std::string error;
  EXPECT_FALSE(parse_event("VOZUZARU2|g1|1|e1|placement|white|king|e1|nw|h0|1\r\r|h1|arb", &error));
  EXPECT_EQ(error, "invalid_event_field");
}

TEST(EventCodec, EventRefusals) {
  const std::string good = build_event(sample_event());
  auto with_field = [&](int index, std::string value) {
    return testing::with_field(good, index, std::move(value));
  };
  struct Case {
    std::string text;
    const char* code;
  };
  const Case cases[] = {
      {"VOZUZARU4|a", "invalid_event_format"},
      {with_field(0, "VOZUZARU3"), "invalid_event_format"},
      {with_field(4, "castle"), "invalid_event_field"},
      {with_field(2, "x"), "invalid_event_field"},
      {with_field(13, "%"), "invalid_event_field"},
      {with_field(14, "a%zz"), "invalid_event_field"},
      {with_field(15, "-1"), "invalid_event_clock"},
      {with_field(16, "1.5"), "invalid_event_clock"},
      {with_field(17, "2"), "invalid_event_clock"},
      {with_field(19, "White"), "invalid_event_clock"},
      {with_field(20, ""), "invalid_event_clock"},
      {good + "\n", "invalid_event_clock"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_event(c.text, &error)) << c.text;
    EXPECT_EQ(error, c.code) << c.text;
  }
  auto no_active = parse_event(with_field(19, ""));
  ASSERT_TRUE(no_active);
  EXPECT_TRUE(no_active->active_color.empty());
  EXPECT_TRUE(parse_event(good + "\r"));
}

}  // namespace
}  // namespace chess
