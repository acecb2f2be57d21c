// Every chess message reader, fed mutated forms of valid texts, answers
// with a value or a refusal and never crashes.

#include <gtest/gtest.h>

#include <random>

#include "chess/model/arbiter_decision.h"
#include "chess/model/event_codec.h"
#include "chess/model/message_codec.h"
#include "chess/model/rules_test_internal.h"

namespace chess {
namespace {

std::string mutate(std::string text, std::mt19937& random) {
  static constexpr char kBytes[] = "|%\r\n0123456789abcdefABCDEF-+ .x\0";
  std::uniform_int_distribution<int> kind(0, 3);
  int edits = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < edits && !text.empty(); ++i) {
    std::size_t at = random() % text.size();
    char byte = kBytes[random() % (sizeof kBytes - 1)];
    switch (kind(random)) {
      case 0:
        text[at] = byte;
        break;
      case 1:
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte);
        break;
      case 2:
        text.erase(at, 1 + random() % 8);
        break;
      default:
        text.resize(at);
        break;
    }
  }
  return text;
}

TEST(ChessReaders, SurviveMutatedTexts) {
  GameEvent event;
  event.action.game_id = "game-1";
  event.action.event_id = "ev-1";
  event.action.sequence = 1;
  event.resulting_state_hash = "0123456789abcdef";
  event.arbiter_node_id = "node-arbiter";
  GameOffer offer;
  offer.offer_id = "o";
  offer.arbiter_node_id = "a";
  offer.creator_player_id = "c";
  offer.variant_parameters = "p";
  offer.base_time_ms = 60000;
  PlayerProfile profile;
  profile.player_id = "p";
  profile.display_name = "name";
  profile.about = "about";
  ArbiterDecision decision;
  decision.contract = testing::make_contract();
  decision.final_snapshot.state_hash = "0123456789abcdef";
  decision.final_snapshot.result = "1-0";
  decision.board_cells = std::string(64, '.');
  decision.event_payloads = {build_event(event)};

  const std::vector<std::string> seeds = {
      build_proposal(event.action),
      build_event(event),
      build_offer_message(offer),
      build_contract_message(testing::make_contract(), "origin"),
      build_profile_message(profile),
      build_public_profile_message(profile),
      build_clock_receipt(ClockReceipt{"g", 1, "h", "n"}),
      build_decision(decision),
  };
  std::mt19937 random(20261215);
  std::string error;
  for (int round = 0; round < 3000; ++round) {
    for (const std::string& seed : seeds) {
      std::string text = mutate(seed, random);
      (void)parse_proposal(text, &error);
      (void)parse_event(text, &error);
      (void)parse_offer_message(text, &error);
      (void)parse_contract_message(text, nullptr, &error);
      (void)parse_profile_message(text, &error);
      (void)parse_clock_receipt(text, &error);
      (void)parse_finished_ack(text, &error);
      (void)parse_decision(text, &error);
    }
  }
  for (const std::string& seed : seeds) {
    EXPECT_TRUE(parse_proposal(seed) || parse_event(seed) || parse_offer_message(seed) ||
                parse_contract_message(seed) || parse_profile_message(seed) ||
                parse_clock_receipt(seed) || parse_decision(seed))
        << seed;
  }
}

}  // namespace
}  // namespace chess
