#include "vedevez/ledger/protected_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vedevez/core/container.h"
#include "vedevez/core/crypto.h"
#include "vedevez/ledger/protected_channel.h"
#include "vedevez/ledger/protected_payments.h"
#include "vedevez/ledger/protected_test_internal.h"

namespace vedevez::ledger_test {
namespace {

constexpr char kCode[] = "correct horse";

class ProtectedProtocolTest : public ProtectedNodes {
 protected:
  // A payment of 4 units from A to B, registered at I and announced to B.
  std::string registered_payment(std::int64_t lifetime = 3600) {
    fund(*a_, 10 * kUnit);
    const std::string id =
        create_protected_payment(*a_, kB, kI, 4 * kUnit, lifetime, kCode, "rent");
    settle();
    return id;
  }
  // The versions of the states I sent to B, in order.
  std::vector<std::string> state_versions_to_b() {
    std::vector<std::string> versions;
    for (const Container& state : sent(*i_, "PROTECTED_STATE")) {
      if (state.to_node == kB) versions.push_back(state.fields.at("version"));
    }
    return versions;
  }
};

TEST_F(ProtectedProtocolTest, RightCodeReleasesTheAmountAfterAWrongOne) {
  fund(*a_, 10 * kUnit);
  const std::string id = create_protected_payment(*a_, kB, kI, 4 * kUnit, 3600, kCode, "rent");
  EXPECT_EQ(asset(*a_), 6 * kUnit);
  EXPECT_EQ(record(*a_, id), "registering|0|0||1|0||\n");
  settle();
  EXPECT_EQ(record(*i_, id), "pending|0|1||0|1||\n");
  EXPECT_EQ(registered(kA), 6 * kUnit);
  EXPECT_EQ(record(*b_, id), "pending|0|1||0|0||\n");
  EXPECT_EQ(rows(*b_, "SELECT public_key, private_key FROM protected_channels;"),
            rows(*i_, "SELECT public_key, '' FROM protected_channels;"));

  const std::string wrong = submit_protected_attempt(*b_, id, "wrong horse");
  // A second code before the answer is an attempt of its own, judged too.
  EXPECT_NE(submit_protected_attempt(*b_, id, "wronger horse"), wrong);
  EXPECT_EQ(outbox_count(*b_), 2);
  settle();
  EXPECT_EQ(record(*i_, id), "pending|2|3|incorrect code|0|1||\n");
  EXPECT_EQ(record(*b_, id), "pending|2|3|incorrect code|0|0||\n");

  const std::string right = submit_protected_attempt(*b_, id, kCode);
  EXPECT_NE(right, wrong);
  settle();
  EXPECT_EQ(record(*i_, id), "completed|2|4|code accepted|0|0||\n");
  EXPECT_EQ(record(*a_, id), "completed|2|4|code accepted|0|0||\n");
  EXPECT_EQ(record(*b_, id), "completed|2|4|code accepted|0|0||\n");
  EXPECT_EQ(registered(kA), 6 * kUnit);
  EXPECT_EQ(registered(kB), 4 * kUnit);
  EXPECT_EQ(asset(*a_), 6 * kUnit);
  EXPECT_EQ(asset(*b_), 4 * kUnit);
  const std::string row_sql =
      "SELECT canonical_row FROM transaction_rows WHERE transaction_id = 'tx-" + id + "';";
  const std::string row = rows(*i_, row_sql);
  EXPECT_NE(row.find("\tTRANSFER\t"), std::string::npos);
  EXPECT_EQ(rows(*a_, row_sql), row);
  EXPECT_EQ(rows(*b_, row_sql), row);
  EXPECT_EQ(rows(*i_, "SELECT tx FROM protected_payments;"), row);
  for (VedevezEngine* engine : {i_.get(), a_.get(), b_.get()}) EXPECT_EQ(outbox_count(*engine), 0);

  // The channel secret travels nowhere and is noted nowhere.
  const std::string secret = rows(*i_, "SELECT private_key FROM protected_channels;");
  ASSERT_EQ(secret.size(), 46u);
  for (VedevezEngine* engine : {i_.get(), a_.get(), b_.get()}) {
    const std::string texts = rows(*engine, "SELECT plaintext FROM containers;") +
                              rows(*engine, "SELECT details FROM vedevez_events;");
    EXPECT_EQ(texts.find(secret.substr(0, 44)), std::string::npos);
  }
}

TEST_F(ProtectedProtocolTest, ARightCodeSentBeforeTheAnswerToAWrongOneIsJudged) {
  const std::string id = registered_payment();
  const std::string wrong = submit_protected_attempt(*b_, id, "wrong horse");
  pump_protected_outbox(*b_);
  carrier_.carry();
  process_inbox(*i_);  // judged wrong; the answer is queued at I, not yet sent
  EXPECT_EQ(record(*i_, id), "pending|1|2|incorrect code|0|1||\n");
  EXPECT_EQ(record(*b_, id), "pending|0|1||0|0|" + wrong + "|\n");

  const std::string right = submit_protected_attempt(*b_, id, kCode);
  EXPECT_NE(right, wrong);
  settle();
  for (VedevezEngine* engine : {i_.get(), a_.get(), b_.get()}) {
    EXPECT_EQ(record(*engine, id), "completed|1|3|code accepted|0|0||\n");
    EXPECT_EQ(outbox_count(*engine), 0);
  }
  EXPECT_EQ(asset(*b_), 4 * kUnit);
  EXPECT_EQ(registered(kB), 4 * kUnit);
}

TEST_F(ProtectedProtocolTest, ThreeWrongCodesRefundThePayer) {
  const std::string id = registered_payment();
  for (const char* code : {"wrong 1", "wrong 2", "wrong 3"}) {
    static_cast<void>(submit_protected_attempt(*b_, id, code));
    settle();
  }
  EXPECT_EQ(record(*i_, id), "cancelled|3|4|three incorrect codes|0|0||\n");
  EXPECT_EQ(record(*a_, id), "cancelled|3|4|three incorrect codes|0|0||\n");
  EXPECT_EQ(state_versions_to_b(), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(registered(kA), 10 * kUnit);
  EXPECT_EQ(asset(*a_), 10 * kUnit);
  EXPECT_EQ(asset(*b_), 0);
  EXPECT_EQ(failure_of([&] { static_cast<void>(submit_protected_attempt(*b_, id, kCode)); }),
            "Payment is not pending for this recipient");
}

TEST_F(ProtectedProtocolTest, IssuerClockExpiresPendingPayments) {
  const std::string id = registered_payment(60);
  const std::int64_t expires = query_number(i_->db(), "SELECT expires FROM protected_payments;");
  now_ = expires - 1;
  pump_protected_outbox(*i_);
  EXPECT_EQ(record(*i_, id), "pending|0|1||0|1||\n");
  now_ = expires;
  settle();
  EXPECT_EQ(record(*i_, id), "cancelled|0|2|expired|0|0||\n");
  EXPECT_EQ(record(*a_, id), "cancelled|0|2|expired|0|0||\n");
  EXPECT_EQ(asset(*a_), 10 * kUnit);
  EXPECT_EQ(registered(kA), 10 * kUnit);

  // A right code that reaches the issuer at expiry is recorded, not opened.
  const std::string late = create_protected_payment(*a_, kB, kI, kUnit, 60, kCode, "");
  settle();
  const std::string attempt = submit_protected_attempt(*b_, late, kCode);
  now_ += 60;
  pump_protected_outbox(*b_);
  exchange();
  EXPECT_EQ(record(*i_, late), "cancelled|0|2|expired|0|0||\n");
  EXPECT_EQ(query_number(i_->db(), "SELECT COUNT(*) FROM protected_attempts WHERE attempt = '" +
                                       attempt + "';"),
            1);
  settle();
  EXPECT_EQ(record(*b_, late), "cancelled|0|2|expired|0|0||\n");
  EXPECT_EQ(outbox_count(*b_), 0);
}

TEST_F(ProtectedProtocolTest, AClockThatRefusesDefersExpiryButNotSending) {
  const std::string id = registered_payment(60);
  now_ += 120;
  const ProtectedClockReadings real =
      set_protected_clock_readings({[this] { return (now_ - 10) * 10000000; },
                                    [this] { return now_ * 1000; }});
  static_cast<void>(submit_protected_attempt(*b_, id, kCode));
  testing::internal::CaptureStderr();
  pump_protected_outbox(*i_);
  pump_protected_outbox(*b_);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Protected expiry deferred: Issuer clock is uncertain; protected processing is "
            "paused\n");
  EXPECT_EQ(record(*i_, id), "pending|0|1||0|1||\n");
  EXPECT_EQ(carrier_.carry().size(), 1u);  // the attempt still goes out
  set_protected_clock_readings(real);
}

TEST_F(ProtectedProtocolTest, PumpResendsEveryThirtySecondsUntilAcknowledged) {
  fund(*a_, 10 * kUnit);
  static_cast<void>(create_protected_payment(*a_, kB, kI, kUnit, 3600, kCode, ""));
  pump_protected_outbox(*a_);
  EXPECT_EQ(carrier_.carry().size(), 1u);
  now_ += 29;
  pump_protected_outbox(*a_);
  EXPECT_EQ(carrier_.carry().size(), 0u);
  now_ += 1;
  pump_protected_outbox(*a_);
  EXPECT_EQ(carrier_.carry().size(), 1u);
  // The issuer handles both copies; its acknowledgements end the resends.
  EXPECT_EQ(process_inbox(*i_), (std::vector<std::string>{"processed", "processed"}));
  EXPECT_EQ(registered(kA), 9 * kUnit);
  EXPECT_EQ(carrier_.carry().size(), 2u);
  static_cast<void>(process_inbox(*a_));
  EXPECT_EQ(outbox_count(*a_), 0);
  now_ += 30;
  pump_protected_outbox(*a_);
  EXPECT_EQ(carrier_.carry().size(), 0u);
}

TEST_F(ProtectedProtocolTest, PayeeAsksForAMissingChannelUntilItArrives) {
  const std::string id = registered_payment();
  exec_sql(b_->db(), "DELETE FROM protected_channels;");
  EXPECT_EQ(failure_of([&] { static_cast<void>(submit_protected_attempt(*b_, id, kCode)); }),
            "retry: Waiting for the issuer's automatic protection channel announcement");
  pump_protected_outbox(*b_);
  pump_protected_outbox(*b_);
  EXPECT_EQ(rows(*b_, "SELECT peer FROM protected_outbox;"), std::string(kI) + "|\n");
  EXPECT_EQ(carrier_.carry().size(), 1u);
  static_cast<void>(process_inbox(*i_));  // queues the state again
  settle();
  EXPECT_EQ(query_number(b_->db(), "SELECT COUNT(*) FROM protected_channels;"), 1);
  EXPECT_EQ(outbox_count(*b_), 0);
  now_ += 60;
  pump_protected_outbox(*b_);
  EXPECT_EQ(outbox_count(*b_), 0);
}

TEST_F(ProtectedProtocolTest, RegistrationByTheIssuer) {
  // The payer's register holds less than its copy says: rejected, refunded.
  fund(*a_, 10 * kUnit, false);
  const std::string poor = create_protected_payment(*a_, kB, kI, 4 * kUnit, 3600, kCode, "");
  settle();
  EXPECT_EQ(record(*i_, poor), "rejected|0|1|insufficient issuer-register funds|0|0||\n");
  EXPECT_EQ(record(*a_, poor), "rejected|0|1|insufficient issuer-register funds|0|0||\n");
  EXPECT_EQ(asset(*a_), 10 * kUnit);

  // A repeated creation debits once; another memo under the same id is a
  // conflict.
  upsert_issuer_balance(*i_, kA, 10 * kUnit, kStart, "fund");
  const std::string id = create_protected_payment(*a_, kB, kI, 4 * kUnit, 3600, kCode, "");
  settle();
  Container create = sent(*a_, "PROTECTED_CREATE").back();
  ASSERT_EQ(create.fields.at("id"), id);
  handle_protected_container(*i_, create, kA);
  EXPECT_EQ(registered(kA), 6 * kUnit);
  create.fields["memo"] = "other";
  EXPECT_EQ(failure_of([&] { handle_protected_container(*i_, create, kA); }),
            "Protected payment id conflict");

  // The payer's creation time against the issuer time.
  struct Case {
    std::int64_t created_lead;
    std::int64_t lifetime;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {300, 3600, "pending||"},
      {301, 3600, "rejected|payer clock is ahead of issuer|"},
      {-60, 60, "cancelled|expired before registration|"},
  };
  for (const Case& c : cases) {
    create.fields["id"] = random_hex_id("protected");
    create.fields["memo"] = "";
    create.fields["created"] = std::to_string(now_ + c.created_lead);
    create.fields["expires"] = std::to_string(now_ + c.created_lead + c.lifetime);
    handle_protected_container(*i_, create, kA);
    EXPECT_EQ(rows(*i_, "SELECT state, reason FROM protected_payments WHERE id = '" +
                            create.fields["id"] + "';"),
              c.expected + "\n")
        << c.created_lead;
  }
}

TEST_F(ProtectedProtocolTest, ProtocolRefusals) {
  const std::string id = registered_payment();
  const std::string channel = rows(*b_, "SELECT public_key FROM protected_channels;");
  const std::string channel_key = channel.substr(0, channel.size() - 2);
  const std::string zero_key = base64_encode(std::string(32, '\0'));
  const std::string other_key = base64_encode(std::string(32, '\x07'));
  std::map<std::string, std::string> state = {
      {"id", id},        {"payer", kA},        {"payee", kB},      {"issuer", kI},
      {"amount", std::to_string(4 * kUnit)}, {"memo", "rent"},
      {"created", rows(*i_, "SELECT created FROM protected_payments;").substr(0, 10)},
      {"expires", rows(*i_, "SELECT expires FROM protected_payments;").substr(0, 10)},
      {"state", "pending"}, {"attempts", "0"}, {"version", "1"}, {"attempt", ""}};
  const std::map<std::string, std::string> attempt = {
      {"id", id}, {"attempt", "attempt-1"}, {"channel_public", other_key},
      {"sealed_code", base64_encode("not a sealed code")}};
  auto with = [](std::map<std::string, std::string> fields, const std::string& name,
                 const std::string& value) {
    if (value.empty()) {
      fields.erase(name);
    } else {
      fields[name] = value;
    }
    return fields;
  };
  const std::int64_t expires = std::stoll(state.at("expires"));
  const std::string late_row = "KF-TX/1\ttx-" + id + "\tTRANSFER\t" + kI + "\t" + kA + "\t" + kB +
                               "\t" + std::to_string(4 * kUnit) + "\t" + id + "\t" +
                               std::to_string(expires) + "\trent";

  struct Case {
    VedevezEngine* engine;
    Container container;
    std::string sender;
    std::string error;
  };
  const std::vector<Case> cases = {
      {i_.get(), peer_container("PROTECTED_ACK", kA, kI, {{"packet", "x"}}), kB,
       "Protected packet sender mismatch"},
      {i_.get(), peer_container("PROTECTED_OTHER", kA, kI, {}), kA,
       "Unknown protected payment packet"},
      {i_.get(), peer_container("PROTECTED_CREATE", kB, kI, with(state, "state", "registering")),
       kB, "Unauthorized protected creation"},
      {i_.get(), peer_container("PROTECTED_CHANNEL_REQUEST", kA, kI, {{"id", id}}), kA,
       "Unauthorized protection channel request"},
      {a_.get(), peer_container("PROTECTED_STATE", kB, kA, state), kB,
       "Unauthorized protected state"},
      {a_.get(), peer_container("PROTECTED_STATE", kI, kA, with(state, "id", "protected-other")),
       kI, "Unknown outgoing protected payment"},
      {b_.get(), peer_container("PROTECTED_STATE", kI, kB, with(state, "amount", "5")), kI,
       "Protected state terms conflict"},
      {b_.get(), peer_container("PROTECTED_STATE", kI, kB, with(state, "channel_public", "abc")),
       kI, "Invalid protection channel announcement"},
      {b_.get(),
       peer_container("PROTECTED_STATE", kI, kB, with(state, "channel_public", other_key)), kI,
       "Protection channel changed unexpectedly"},
      {b_.get(),
       peer_container("PROTECTED_STATE", kI, kB,
                      with(with(with(state, "state", "completed"), "version", "2"), "tx",
                           late_row)),
       kI, "Invalid protected issuer transaction"},
      {i_.get(), peer_container("PROTECTED_ATTEMPT", kA, kI, attempt), kA,
       "Only the intended recipient may submit a protection code"},
      {i_.get(), peer_container("PROTECTED_ATTEMPT", kB, kI, with(attempt, "channel_public", "")),
       kB, "Invalid protection attempt public key"},
      {i_.get(), peer_container("PROTECTED_ATTEMPT", kB, kI, with(attempt, "sealed_code", "!!")),
       kB, "Invalid sealed code attempt"},
      {i_.get(),
       peer_container("PROTECTED_ATTEMPT", kB, kI, with(attempt, "channel_public", zero_key)), kB,
       "Invalid protection channel point"},
      {i_.get(), peer_container("PROTECTED_ATTEMPT", kB, kI, attempt), kB,
       "retry: Cannot open protection attempt; awaiting retransmission"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { handle_protected_container(*c.engine, c.container, c.sender); }),
              c.error)
        << c.container.type;
  }
  // Nothing of the refused containers stuck.
  EXPECT_EQ(record(*i_, id), "pending|0|1||0|1||\n");
  EXPECT_EQ(record(*b_, id), "pending|0|1||0|0||\n");
  EXPECT_EQ(query_number(i_->db(), "SELECT COUNT(*) FROM protected_attempts;"), 0);
  EXPECT_EQ(rows(*b_, "SELECT public_key FROM protected_channels;"), channel_key + "|\n");
}

TEST_F(ProtectedProtocolTest, AnIssuerPaysOutOfItsOwnUnitsAndRedeemsItsOwn) {
  // The payer is the issuer: pending at once, no debit, an ISSUE row.
  const std::string issued = create_protected_payment(*i_, kB, kI, 3 * kUnit, 3600, kCode, "");
  EXPECT_EQ(record(*i_, issued), "pending|0|1||0|0||\n");
  settle();
  static_cast<void>(submit_protected_attempt(*b_, issued, kCode));
  settle();
  EXPECT_EQ(record(*b_, issued), "completed|0|2|code accepted|0|0||\n");
  EXPECT_EQ(asset(*b_), 3 * kUnit);
  EXPECT_NE(rows(*b_, "SELECT canonical_row FROM transaction_rows;").find("\tISSUE\t"),
            std::string::npos);

  // The payee is the issuer: its own attempt is judged at once, a REDEEM.
  const std::string redeemed = create_protected_payment(*b_, kI, kI, kUnit, 3600, kCode, "");
  settle();
  EXPECT_EQ(asset(*b_), 2 * kUnit);
  EXPECT_EQ(record(*i_, redeemed), "pending|0|1||0|1||\n");
  static_cast<void>(submit_protected_attempt(*i_, redeemed, kCode));
  EXPECT_EQ(record(*i_, redeemed), "completed|0|2|code accepted|0|0||\n");
  EXPECT_EQ(outbox_count(*i_), 1);  // the state for B only
  EXPECT_EQ(registered(kB), 2 * kUnit);
  settle();
  EXPECT_EQ(record(*b_, redeemed), "completed|0|2|code accepted|0|0||\n");
  EXPECT_EQ(asset(*b_), 2 * kUnit);
}

TEST_F(ProtectedProtocolTest, StartUpGivesPendingPaymentsOfThisIssuerAChannel) {
  add_protected_payment(*i_, "protected-1", kA, kB, kI, 5, false, true);
  add_protected_payment(*i_, "protected-2", kA, kB, kI, 5, false, true);
  exec_sql(i_->db(), "UPDATE protected_payments SET state = 'completed' WHERE id = 'protected-2';");
  i_.reset();
  i_ = i_node_.start(ledger_startup());
  EXPECT_EQ(rows(*i_, "SELECT payment, length(private_key) FROM protected_channels;"),
            "protected-1|44|\n");
  EXPECT_EQ(rows(*i_, "SELECT id, version FROM protected_payments ORDER BY id;"),
            "protected-1|1|\nprotected-2|0|\n");
  EXPECT_EQ(rows(*i_, "SELECT peer FROM protected_outbox ORDER BY peer;"),
            std::string(kA) + "|\n" + kB + "|\n");
}

}  // namespace
}  // namespace vedevez::ledger_test
