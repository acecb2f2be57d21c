// The stake ledger against a finance database made by the finance engine.

#include "chess/arbiter/stake_ledger.h"

#include <gtest/gtest.h>

#include "chess/arbiter/arbiter_test_internal.h"
#include "chess/model/canonical_text.h"
#include "vedevez/ledger/transaction_row.h"

namespace chess {
namespace {

constexpr std::string_view kArbiter = testing::kPaidArbiter;

using testing::kBlack;
using testing::kOfferId;
using testing::kWhite;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kThreeCoins = 3 * kStakeCoinMinor;

class StakeLedgerTest : public testing::NodeFolderTest {
 protected:
  void SetUp() override {
    NodeFolderTest::SetUp();
    testing::make_finance_database(dir_, kArbiter);
    fund(kWhite, 10 * kStakeCoinMinor);
    fund(kBlack, 10 * kStakeCoinMinor);
    ledger_ = open_stake_ledger(finance_path(), kArbiter);
  }
  std::string finance_path() const { return path(kVedevezDatabaseFile); }
  testing::Sql finance() { return testing::Sql(finance_path()); }

  void fund(std::string_view player, std::int64_t minor) {
    finance().exec("INSERT OR REPLACE INTO issuer_balances VALUES ('" + std::string(kArbiter) +
                   "', '" + std::string(player) + "', " + std::to_string(minor) + ", 1, 'seed');");
  }
  std::int64_t balance(std::string_view player) {
    return finance().number("SELECT balance_minor FROM issuer_balances WHERE holder_node_id = '" +
                            std::string(player) + "';");
  }
  std::int64_t count(std::string_view table) {
    return finance().number("SELECT count(*) FROM " + std::string(table) + ";");
  }
  std::string state() {
    return finance().rows("SELECT state FROM chess_stakes WHERE offer = 'offer-1';");
  }
  // Reserved, accepted and active: the game of the offer runs.
  void start_paid_game() {
    reserve_creator_stake(*ledger_, offer_, kNow);
    reserve_opponent_stake(*ledger_, offer_, contract_, kBlack, kNow + 1);
    activate_stake(*ledger_, kOfferId);
  }

  std::unique_ptr<StakeLedger> ledger_;
  GameOffer offer_ = testing::make_offer(kNow);
  GameContract contract_ = testing::paid_contract(3);
};

template <typename F>
std::string thrown_text(F&& f) {
  try {
    f();
  } catch (const StakeError& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

TEST_F(StakeLedgerTest, OpeningChecksFileIdentityAndCapability) {
  EXPECT_EQ(thrown_text([&] { open_stake_ledger(path("missing.sqlite"), kArbiter); }),
            "stake_vedevez_unavailable");
  EXPECT_FALSE(std::filesystem::exists(path("missing.sqlite")));
  EXPECT_EQ(thrown_text([&] { open_stake_ledger(finance_path(), kWhite); }),
            "stake_vedevez_identity_mismatch");
  finance().exec("UPDATE chess_stake_capability SET version = 2;");
  EXPECT_EQ(thrown_text([&] { open_stake_ledger(finance_path(), kArbiter); }),
            "stake_vedevez_upgrade_required");
  finance().exec("DELETE FROM chess_stake_capability;");
  EXPECT_EQ(thrown_text([&] { open_stake_ledger(finance_path(), kArbiter); }),
            "stake_vedevez_upgrade_required");
  finance().exec("DROP TABLE chess_stake_capability;");
  EXPECT_EQ(thrown_text([&] { open_stake_ledger(finance_path(), kArbiter); }),
            "no such table: chess_stake_capability");
}

TEST(StakeCoins, ReadsTheOfferVariantParameters) {
  struct Case {
    std::string_view parameters;
    std::string_view expected;  // the coins, or the refusal
  } const cases[] = {
      {"", "0"},
      {"stake=0", "0"},
      {"stake=100", "100"},
      {"stake=3", "3"},
      {"stake=-0", "0"},
      {"stake=101", "invalid_stake"},
      {"stake=+5", "invalid_stake"},
      {"stake=5x", "invalid_stake"},
      {"stake=", "invalid_stake"},
      {"stake=-1", "invalid_stake"},
      {"stake=99999999999", "invalid_stake"},
      {"bet=5", "unsupported_stake_terms"},
      {"stak", "unsupported_stake_terms"},
  };
  for (const Case& c : cases) {
    GameOffer offer;
    offer.variant_parameters = std::string(c.parameters);
    std::string got;
    try {
      got = std::to_string(stake_coins_of_offer(offer));
    } catch (const StakeError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.parameters;
  }
}

TEST(StakeTerms, PinEveryTermButTheTimes) {
  const GameOffer offer = testing::make_offer(kNow);
  GameOffer later = offer;
  later.created_at += 50;
  later.expires_at += 50;
  EXPECT_EQ(stake_terms_of_offer(offer), stake_terms_of_offer(later));
  EXPECT_EQ(stake_terms_of_offer(offer).find_first_not_of("0123456789abcdef"), std::string::npos);
  for (auto change : {+[](GameOffer& o) { o.variant_parameters = "stake=4"; },
                      +[](GameOffer& o) { o.preferred_color = "black"; },
                      +[](GameOffer& o) { o.base_time_ms += 1; }}) {
    GameOffer changed = offer;
    change(changed);
    EXPECT_NE(stake_terms_of_offer(changed), stake_terms_of_offer(offer));
  }
}

TEST_F(StakeLedgerTest, CreatorReservationWritesTheTransactionRow) {
  reserve_creator_stake(*ledger_, offer_, kNow);
  const std::string id = "tx-chess-" + std::string(kArbiter) + ":offer-1:reserve-creator";
  const std::string memo = "Chess-reserve-creator-" + stable_hash(kOfferId);
  EXPECT_EQ(finance().rows("SELECT transaction_id, transaction_kind, issuer_node_id, "
                           "from_node_id, to_node_id, amount_minor, order_id, occurred_at, memo, "
                           "authority_node_id, received_from_node_id, local_balance_after "
                           "FROM transaction_rows;"),
            id + "|REDEEM|" + std::string(kArbiter) + "|" + std::string(kWhite) + "|" +
                std::string(kArbiter) + "|300000000|" + id.substr(3) + "|1700000000|" + memo + "|" +
                std::string(kArbiter) + "|" + std::string(kWhite) + "|");
  // The canonical row is the finance programs' own form of the same row.
  const std::string canonical = finance().rows("SELECT canonical_row FROM transaction_rows;");
  const std::optional<vedevez::TransactionRow> parsed = vedevez::parse_transaction_row(canonical);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(vedevez::format_transaction_row(*parsed), canonical);
  EXPECT_EQ(parsed->memo, memo);
  EXPECT_EQ(parsed->amount_minor, kThreeCoins);

  EXPECT_EQ(balance(kWhite), 7 * kStakeCoinMinor);
  EXPECT_EQ(finance().rows("SELECT last_transaction_id, updated_at FROM issuer_balances "
                           "WHERE holder_node_id = '" +
                           std::string(kWhite) + "';"),
            id + "|1700000000");
  EXPECT_EQ(finance().rows("SELECT transaction_id, recipient, created_at, submitted "
                           "FROM chess_stake_outbox;"),
            id + "|" + std::string(kWhite) + "|1700000000|0");
  EXPECT_EQ(finance().rows("SELECT creator, opponent, game, contract, coins, state, proof, terms "
                           "= '" +
                           stake_terms_of_offer(offer_) + "' FROM chess_stakes;"),
            std::string(kWhite) + "||||3|reserved||1");
}

TEST_F(StakeLedgerTest, RepeatedCreatorReservationIsAcceptedOnceAndClosedAfterAcceptance) {
  reserve_creator_stake(*ledger_, offer_, kNow);
  reserve_creator_stake(*ledger_, offer_, kNow + 5);
  EXPECT_EQ(count("transaction_rows"), 1);
  EXPECT_EQ(balance(kWhite), 7 * kStakeCoinMinor);

  GameOffer changed = offer_;
  changed.increment_ms = 0;
  EXPECT_EQ(thrown_text([&] { reserve_creator_stake(*ledger_, changed, kNow); }),
            "stake_offer_closed_or_changed");
  reserve_opponent_stake(*ledger_, offer_, contract_, kBlack, kNow + 1);
  EXPECT_EQ(thrown_text([&] { reserve_creator_stake(*ledger_, offer_, kNow); }),
            "stake_offer_closed_or_changed");
  EXPECT_EQ(count("transaction_rows"), 2);
}

TEST_F(StakeLedgerTest, ReservationRefusals) {
  GameOffer free_offer = testing::make_offer(kNow, "");
  GameOffer foreign = offer_;
  foreign.arbiter_node_id = std::string(kBlack);
  GameOffer own = offer_;
  own.creator_player_id = std::string(kArbiter);
  for (const GameOffer& offer : {free_offer, foreign, own}) {
    EXPECT_EQ(thrown_text([&] { reserve_creator_stake(*ledger_, offer, kNow); }),
              "invalid_stake_owner");
  }
  EXPECT_EQ(thrown_text([&] { reserve_opponent_stake(*ledger_, offer_, contract_, kBlack, kNow); }),
            "stake_offer_unavailable");
  reserve_creator_stake(*ledger_, offer_, kNow);
  GameContract other_arbiter = contract_;
  other_arbiter.arbiter_node_id = std::string(kBlack);
  EXPECT_EQ(thrown_text([&] { reserve_opponent_stake(*ledger_, offer_, contract_, kWhite, kNow); }),
            "invalid_stake_opponent");
  EXPECT_EQ(
      thrown_text([&] { reserve_opponent_stake(*ledger_, offer_, contract_, kArbiter, kNow); }),
      "invalid_stake_opponent");
  EXPECT_EQ(
      thrown_text([&] { reserve_opponent_stake(*ledger_, offer_, other_arbiter, kBlack, kNow); }),
      "invalid_stake_opponent");
  EXPECT_EQ(thrown_text([&] { activate_stake(*ledger_, kOfferId); }), "stake_activation_failed");
  EXPECT_EQ(state(), "reserved");
}

TEST_F(StakeLedgerTest, ExactBalanceCanStakeOneMinorUnitLessCannot) {
  fund(kBlack, kThreeCoins);
  reserve_creator_stake(*ledger_, offer_, kNow);
  reserve_opponent_stake(*ledger_, offer_, contract_, kBlack, kNow);
  EXPECT_EQ(balance(kBlack), 0);
  EXPECT_EQ(state(), "accepting");
  EXPECT_EQ(finance().rows("SELECT opponent, game, contract FROM chess_stakes;"),
            std::string(kBlack) + "|game-1|" + contract_hash(contract_));

  finance().exec(
      "DELETE FROM chess_stakes; DELETE FROM transaction_rows; "
      "DELETE FROM chess_stake_outbox;");
  fund(kWhite, kThreeCoins - 1);
  EXPECT_EQ(thrown_text([&] { reserve_creator_stake(*ledger_, offer_, kNow); }),
            "insufficient_arbiter_currency");
  EXPECT_EQ(count("chess_stakes"), 0);
  EXPECT_EQ(count("transaction_rows"), 0);
  EXPECT_EQ(count("chess_stake_outbox"), 0);
  EXPECT_EQ(balance(kWhite), kThreeCoins - 1);
}

TEST_F(StakeLedgerTest, PayoutGoesOnceToTheWinner) {
  start_paid_game();
  EXPECT_EQ(state(), "active");
  settle_stake(*ledger_, kOfferId, kBlack, "proof-1", kNow + 60);
  EXPECT_EQ(balance(kBlack), 13 * kStakeCoinMinor);
  EXPECT_EQ(balance(kWhite), 7 * kStakeCoinMinor);
  EXPECT_EQ(finance().rows("SELECT amount_minor, transaction_kind, to_node_id FROM "
                           "transaction_rows WHERE transaction_id LIKE '%:payout';"),
            "600000000|ISSUE|" + std::string(kBlack));
  EXPECT_EQ(finance().rows("SELECT state, proof FROM chess_stakes;"),
            "settled|proof-1|winner=" + std::string(kBlack));

  settle_stake(*ledger_, kOfferId, kBlack, "proof-1", kNow + 70);  // a repeated run
  EXPECT_EQ(balance(kBlack), 13 * kStakeCoinMinor);
  EXPECT_EQ(count("transaction_rows"), 3);
  EXPECT_EQ(count("chess_stake_outbox"), 3);
  EXPECT_EQ(thrown_text([&] { settle_stake(*ledger_, kOfferId, kWhite, "proof-1", kNow); }),
            "stake_result_conflict");
  EXPECT_EQ(thrown_text([&] { settle_stake(*ledger_, kOfferId, kBlack, "proof-2", kNow); }),
            "stake_result_conflict");
  EXPECT_TRUE(list_unsettled_stakes(*ledger_).empty());
}

TEST_F(StakeLedgerTest, RefundsReturnEachRecordedStake) {
  reserve_creator_stake(*ledger_, offer_, kNow);
  settle_stake(*ledger_, kOfferId, "", "arbiter-cancel-offer:offer-1", kNow + 1);
  EXPECT_EQ(balance(kWhite), 10 * kStakeCoinMinor);
  EXPECT_EQ(count("transaction_rows"), 2);  // reserve and refund of the creator only

  finance().exec("DELETE FROM chess_stakes;");
  GameOffer second = offer_;
  second.offer_id = "offer-2";
  reserve_creator_stake(*ledger_, second, kNow);
  reserve_opponent_stake(*ledger_, second, contract_, kBlack, kNow);
  settle_stake(*ledger_, "offer-2", "", "arbiter-cancel-game:game-1", kNow + 1);
  EXPECT_EQ(balance(kWhite), 10 * kStakeCoinMinor);
  EXPECT_EQ(balance(kBlack), 10 * kStakeCoinMinor);
  EXPECT_EQ(finance().rows("SELECT transaction_kind, amount_minor FROM transaction_rows "
                           "WHERE transaction_id LIKE '%offer-2:refund-opponent';"),
            "ISSUE|300000000");
}

TEST_F(StakeLedgerTest, SettlementRefusalsChangeNothing) {
  EXPECT_EQ(thrown_text([&] { settle_stake(*ledger_, kOfferId, "", "", kNow); }),
            "stake_result_proof_required");
  EXPECT_EQ(thrown_text([&] { settle_stake(*ledger_, kOfferId, "", "p", kNow); }),
            "stake_not_found");
  reserve_creator_stake(*ledger_, offer_, kNow);
  EXPECT_EQ(thrown_text([&] { settle_stake(*ledger_, kOfferId, kWhite, "p", kNow); }),
            "invalid_stake_winner");
  reserve_opponent_stake(*ledger_, offer_, contract_, kBlack, kNow);
  EXPECT_EQ(thrown_text([&] { settle_stake(*ledger_, kOfferId, kBlack, "p", kNow); }),
            "invalid_stake_winner");
  activate_stake(*ledger_, kOfferId);
  EXPECT_EQ(thrown_text([&] { settle_stake(*ledger_, kOfferId, testing::kSpectator, "p", kNow); }),
            "invalid_stake_winner");
  EXPECT_EQ(state(), "active");
  EXPECT_EQ(count("transaction_rows"), 2);
  EXPECT_EQ(balance(kWhite) + balance(kBlack), 14 * kStakeCoinMinor);
}

TEST_F(StakeLedgerTest, HeartbeatGapBoundaries) {
  struct Case {
    std::int64_t last_tick_offset;  // last tick relative to now
    bool aborts;
  } const cases[] = {{-120, false}, {-121, true}, {1, true}, {0, false}};
  for (const Case& c : cases) {
    finance().exec(
        "DELETE FROM chess_stakes; DELETE FROM transaction_rows; "
        "DELETE FROM chess_stake_outbox;");
    fund(kWhite, 10 * kStakeCoinMinor);
    fund(kBlack, 10 * kStakeCoinMinor);
    start_paid_game();
    finance().exec("INSERT OR REPLACE INTO chess_stake_heartbeat VALUES ('" +
                   std::string(kArbiter) + "', " + std::to_string(kNow + c.last_tick_offset) +
                   ");");
    EXPECT_EQ(stake_heartbeat(*ledger_, kNow), c.aborts) << c.last_tick_offset;
    EXPECT_EQ(state(), c.aborts ? "aborting" : "active") << c.last_tick_offset;
    EXPECT_EQ(finance().number("SELECT last_tick FROM chess_stake_heartbeat;"), kNow);
  }
}

TEST_F(StakeLedgerTest, FirstHeartbeatNeverAborts) {
  start_paid_game();
  EXPECT_FALSE(stake_heartbeat(*ledger_, kNow));
  EXPECT_EQ(state(), "active");
  ASSERT_EQ(list_unsettled_stakes(*ledger_).size(), 1u);
  const StakeRow row = list_unsettled_stakes(*ledger_)[0];
  EXPECT_EQ(row.offer, kOfferId);
  EXPECT_EQ(row.game, "game-1");
  EXPECT_EQ(row.contract, contract_hash(contract_));
  EXPECT_EQ(row.coins, 3);
}

TEST_F(StakeLedgerTest, OverlongIdentifiersAreRefused) {
  offer_.offer_id = std::string(100, 'o');
  EXPECT_EQ(thrown_text([&] { reserve_creator_stake(*ledger_, offer_, kNow); }),
            "stake_identifier_too_long");
  EXPECT_EQ(count("chess_stakes"), 0);
}

}  // namespace
}  // namespace chess
