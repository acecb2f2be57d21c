#include "vedevez/ledger/protected_payments.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "vedevez/core/container.h"
#include "vedevez/ledger/protected_channel.h"
#include "vedevez/ledger/protected_clock.h"
#include "vedevez/ledger/protected_test_internal.h"

namespace vedevez::ledger_test {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

Container terms_container(std::map<std::string, std::string> changes) {
  std::map<std::string, std::string> fields = {
      {"id", "protected-1"}, {"payer", kA},          {"payee", kB},       {"issuer", kI},
      {"amount", "5"},       {"created", "1000"},    {"expires", "2000"}, {"state", "pending"},
      {"attempts", "0"},     {"version", "1"},       {"memo", "m"}};
  for (auto& [name, value] : changes) fields[name] = value;
  return peer_container("PROTECTED_STATE", kI, kB, fields);
}

TEST(ProtectedTermsTest, ParsingChecksEveryBound) {
  const std::string terms_error = "Invalid protected payment terms";
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{}, ""},
      {{{"expires", std::to_string(1000 + kMaxProtectedLifetime)}}, ""},
      {{{"attempts", "3"}, {"version", "10"}}, ""},
      {{{"id", "p" + std::string(99, 'x')}}, ""},
      {{{"id", "p" + std::string(100, 'x')}}, terms_error},
      {{{"id", "p x"}}, "invalid protected payment id"},
      {{{"payer", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}}, "Invalid protection node_id"},
      {{{"payer", kB}}, terms_error},
      {{{"expires", std::to_string(1001 + kMaxProtectedLifetime)}}, terms_error},
      {{{"attempts", "4"}}, terms_error},
      {{{"attempts", "-1"}}, terms_error},
      {{{"version", "11"}}, terms_error},
      {{{"version", "-1"}}, terms_error},
      {{{"memo", std::string(4097, 'm')}}, terms_error},
      {{{"sealed", std::string(16385, 's')}}, terms_error},
      {{{"amount", "0"}}, terms_error},
      {{{"state", ""}}, "missing field: state"},
  };
  for (const auto& [changes, error] : cases) {
    EXPECT_EQ(failure_of([&] { static_cast<void>(parse_protected_terms(terms_container(changes))); }),
              error)
        << (changes.empty() ? "" : changes.begin()->first);
  }
  const ProtectedPayment parsed = parse_protected_terms(terms_container({}));
  ProtectedPayment changed = parsed;
  changed.sealed = "s";
  changed.state = "completed";
  changed.attempts = 2;
  changed.version = 3;
  changed.tx = "t";
  changed.reason = "r";
  EXPECT_TRUE(same_protected_terms(parsed, changed));
  changed.memo = "other";
  EXPECT_FALSE(same_protected_terms(parsed, changed));
  // The field map carries exactly the record's 14 fields back.
  Container round = terms_container({});
  round.fields = protected_terms_fields(parsed);
  EXPECT_EQ(round.fields.size(), 14u);
  EXPECT_EQ(parse_protected_terms(round).memo, "m");
}

class ProtectedRecordsTest : public ProtectedNodes {};

TEST_F(ProtectedRecordsTest, OutboxKeepsOneMessagePerId) {
  const std::string message_id = protected_message_id("pp-create-x");
  EXPECT_EQ(message_id.size(), 67u);
  EXPECT_EQ(message_id.substr(0, 3), "pp-");
  Container first = peer_container("PROTECTED_CREATE", kA, kI, {{"id", "1"}});
  first.container_id = "pp-create-x";
  Container second = first;
  second.fields["id"] = "2";
  const std::string body_sql = "SELECT body LIKE '%id=2%', due FROM protected_outbox WHERE id = '" +
                               message_id + "';";
  queue_protected_outbox(*a_, first, false);
  exec_sql(a_->db(), "UPDATE protected_outbox SET due = 77;");
  queue_protected_outbox(*a_, second, false);
  EXPECT_EQ(rows(*a_, body_sql), "0|77|\n");
  queue_protected_outbox(*a_, second, true);
  EXPECT_EQ(rows(*a_, body_sql), "1|0|\n");
  // Another peer's message under the same id stays as it is.
  exec_sql(a_->db(), "UPDATE protected_outbox SET due = 5;");
  second.to_node = kB;
  queue_protected_outbox(*a_, second, true);
  EXPECT_EQ(rows(*a_, "SELECT peer, due FROM protected_outbox;"), std::string(kI) + "|5|\n");
  withdraw_protected_outbox(*a_, "pp-create-x", kB);
  EXPECT_EQ(outbox_count(*a_), 1);
  withdraw_protected_outbox(*a_, "pp-create-x", "");
  EXPECT_EQ(outbox_count(*a_), 0);
}

TEST_F(ProtectedRecordsTest, MoversKeepRoomForTheRefundReserve) {
  // A reserve of 100 toward I and a balance 6 below what that leaves.
  add_protected_payment(*a_, "protected-held", kA, kB, kI, 100, true, false);
  upsert_asset_balance(*a_, kI, kMax - 106, kStart, "fund");
  const std::string refused(kInsufficientProtectedAsset);
  EXPECT_EQ(failure_of([&] { move_asset_balance_reserved(*a_, kI, 7, "r", kStart); }), refused);
  EXPECT_EQ(failure_of([&] { move_asset_balance_reserved(*a_, kI, 6, "r", kStart); }), "");
  // Refunding the held payment itself leaves its own amount out.
  upsert_asset_balance(*a_, kI, kMax - 100, kStart, "fund");
  EXPECT_EQ(failure_of([&] { move_asset_balance_reserved(*a_, kI, 100, "protected-held", 9); }),
            "");
  EXPECT_EQ(rows(*a_, "SELECT updated_at, last_transaction_id FROM asset_balances;"),
            "9|protected-held|\n");
  upsert_asset_balance(*a_, kI, 50, kStart, "fund");
  EXPECT_EQ(failure_of([&] { move_asset_balance_reserved(*a_, kI, -51, "r", kStart); }), refused);
  EXPECT_EQ(failure_of([&] { move_asset_balance_reserved(*a_, kI, -50, "r", kStart); }), "");
  EXPECT_EQ(asset(*a_), 0);

  add_protected_payment(*i_, "protected-held", kA, kB, kI, 100, false, true);
  upsert_issuer_balance(*i_, kA, kMax - 106, kStart, "fund");
  EXPECT_EQ(failure_of([&] { move_issuer_balance_reserved(*i_, kA, 7, "r", kStart); }),
            kInsufficientProtectedRegister);
  EXPECT_EQ(failure_of([&] { move_issuer_balance_reserved(*i_, kA, 6, "r", kStart); }), "");
}

TEST_F(ProtectedRecordsTest, CreationRefusesBadTermsAndLeavesNothing) {
  fund(*a_, 10 * kUnit);
  struct Case {
    std::string payee;
    std::int64_t amount;
    std::uint64_t lifetime;
    std::string code;
    std::string memo;
    std::string error;
  };
  const std::string terms = "Use a different recipient, positive amount, and lifetime "
                            "60..31622400 seconds";
  const std::string code_error =
      "Protection code must contain 8..256 UTF-8 bytes without line breaks";
  const std::string memo_error =
      "Memo must be at most 4096 UTF-8 bytes and must not contain the protection code";
  const std::vector<Case> cases = {
      {kB, 1, 59, "12345678", "", terms},
      {kB, 1, 31622401, "12345678", "", terms},
      {kB, 0, 60, "12345678", "", terms},
      {kA, 1, 60, "12345678", "", terms},
      {"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", 1, 60, "12345678", "", "Invalid protection node_id"},
      {kB, 1, 60, "1234567", "", code_error},
      {kB, 1, 60, std::string(257, 'c'), "", code_error},
      {kB, 1, 60, "1234\n5678", "", code_error},
      {kB, 1, 60, "12345678", "memo 12345678 memo", memo_error},
      {kB, 1, 60, "12345678", std::string(4097, 'm'), memo_error},
      {kB, 11 * kUnit, 60, "12345678", "", std::string(kInsufficientProtectedAsset)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] {
                static_cast<void>(
                    create_protected_payment(*a_, c.payee, kI, c.amount, c.lifetime, c.code, c.memo));
              }),
              c.error)
        << c.error << " " << c.lifetime;
  }
  EXPECT_EQ(query_number(a_->db(), "SELECT COUNT(*) FROM protected_payments;"), 0);
  EXPECT_EQ(outbox_count(*a_), 0);
  EXPECT_EQ(asset(*a_), 10 * kUnit);
  for (const std::uint64_t lifetime : {60u, 31622400u}) {
    EXPECT_EQ(failure_of([&] {
                static_cast<void>(create_protected_payment(*a_, kB, kI, 1, lifetime, "12345678", ""));
              }),
              "");
  }
  EXPECT_EQ(rows(*a_, "SELECT peer, body LIKE '%PROTECTED_CREATE%' FROM protected_outbox;"),
            std::string(kI) + "|1|\n" + kI + "|1|\n");
}

TEST_F(ProtectedRecordsTest, ChannelKeysAreMadeOnceByTheIssuer) {
  ProtectedPayment payment;
  payment.id = "protected-1";
  payment.issuer = kI;
  EXPECT_EQ(protection_channel_keys(*b_, payment, false), std::nullopt);
  EXPECT_EQ(failure_of([&] { static_cast<void>(protection_channel_keys(*b_, payment, true)); }),
            "Only issuer creates protection channel");
  const std::optional<std::string> key = protection_channel_keys(*i_, payment, true);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(protection_channel_keys(*i_, payment, true), key);
  EXPECT_EQ(query_number(i_->db(), "SELECT COUNT(*) FROM protected_channels;"), 1);
  EXPECT_EQ(channel_public_key(protection_channel_secret(*i_, payment.id)), *key);

  exec_sql(b_->db(), "INSERT INTO protected_channels(payment, public_key) VALUES('protected-1', '" +
                         base64_encode(*key) + "');");
  EXPECT_EQ(protection_channel_keys(*b_, payment, false), key);
  exec_sql(b_->db(), "UPDATE protected_channels SET public_key = '" +
                         base64_encode(std::string(31, 'k')) + "';");
  EXPECT_EQ(failure_of([&] { static_cast<void>(protection_channel_keys(*b_, payment, false)); }),
            "Invalid stored protection channel");
}

TEST(ProtectionChannelTest, PayeeAndIssuerDeriveTheSameKeyText) {
  const std::string channel_secret = random_channel_secret();
  const std::string attempt_secret = random_channel_secret();
  const std::string channel = channel_public_key(channel_secret);
  const std::string attempt = channel_public_key(attempt_secret);
  const std::string payee = derive_channel_key(attempt_secret, channel, channel, attempt, "p", "a");
  const std::string issuer = derive_channel_key(channel_secret, attempt, channel, attempt, "p", "a");
  EXPECT_EQ(payee, issuer);
  EXPECT_EQ(payee.size(), 64u);
  EXPECT_EQ(payee.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(derive_channel_key(channel_secret, attempt, attempt, channel, "p", "a"), issuer);
  EXPECT_NE(derive_channel_key(channel_secret, attempt, channel, attempt, "p", "b"), issuer);
  EXPECT_EQ(failure_of([&] {
              static_cast<void>(derive_channel_key(channel_secret, std::string(32, '\0'), channel,
                                                   attempt, "p", "a"));
            }),
            "Invalid protection channel point");
  EXPECT_EQ(failure_of([&] { static_cast<void>(channel_public_key(std::string(31, 's'))); }),
            "Invalid protection channel key");
}

class ProtectedClockTest : public ::testing::Test {
 protected:
  ProtectedClockTest()
      : previous_(set_protected_clock_readings(
            {[this] { return wall_ * 10000000; }, [this] { return tick_; }})) {}
  ~ProtectedClockTest() override { set_protected_clock_readings(previous_); }

  std::string check() {
    return failure_of([&] { last_ = check_protected_clock(*engine_); });
  }

  std::int64_t wall_ = kStart;
  std::int64_t tick_ = 1000000;
  std::int64_t last_ = 0;
  ProtectedClockReadings previous_;
  test_support::TestNode node_;
  std::unique_ptr<VedevezEngine> engine_ = node_.start_without_mail(ledger_startup());
};

TEST_F(ProtectedClockTest, FollowsTheMonotonicCounterAndRefusesDisagreement) {
  ASSERT_EQ(check(), "");
  EXPECT_EQ(last_, kStart);
  wall_ += 100;  // the wall clock alone moves nothing
  ASSERT_EQ(check(), "");
  EXPECT_EQ(last_, kStart);
  tick_ += 10000;
  wall_ = kStart + 10 - 5;
  ASSERT_EQ(check(), "");
  EXPECT_EQ(last_, kStart + 10);
  wall_ = kStart + 10 - 6;
  EXPECT_EQ(check(), "retry: Issuer clock is uncertain; protected processing is paused");
  wall_ = kStart + 10;
  tick_ -= 20000;
  EXPECT_EQ(check(), "retry: Issuer boot clock moved backwards");
  tick_ += 20000;
  ASSERT_EQ(check(), "");
  EXPECT_EQ(query_number(engine_->db(), "SELECT high_water FROM protected_clock;"), kStart + 10);
}

TEST_F(ProtectedClockTest, AMarkAheadOfTheWallClockWaitsForIt) {
  exec_sql(engine_->db(), "INSERT INTO protected_clock(singleton, high_water) VALUES(1, " +
                              std::to_string(kStart + 3) + ");");
  EXPECT_EQ(check(),
            "retry: Issuer clock moved backwards; restore correct time before processing "
            "protected payments");
  wall_ = kStart + 3;
  ASSERT_EQ(check(), "");
  EXPECT_EQ(last_, kStart + 3);
}

}  // namespace
}  // namespace vedevez::ledger_test
