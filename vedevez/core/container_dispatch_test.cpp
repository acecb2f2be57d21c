#include "vedevez/core/container_dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/local_mail.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/test_support/mail_carrier.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;
using test_support::file_text;
using test_support::MailCarrier;
using test_support::process_inbox;
using test_support::query_text;
using test_support::TestNode;
using Words = std::vector<std::string>;

constexpr char kNodeA[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr char kNodeB[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

std::string field_of(sqlite3* db, const std::string& sql) {
  Statement statement(db, sql);
  return statement.step_row() ? statement.column_text(0) : std::string();
}

class PingPongTest : public ::testing::Test {
 protected:
  PingPongTest() {
    carrier_.add_node(a_.path());
    carrier_.add_node(b_.path());
  }
  std::string report_text(const TestNode& node, const std::string& mail_id) {
    return file_text(node.path() / "mail" / "processed_reports" / (mail_id + ".json"));
  }
  std::string expected_report(const std::string& mail_id, const std::string& from,
                              const std::string& to) {
    return "{\"type\":\"MAIL_RECEIPT\",\"id\":\"processed_" + mail_id + "\",\"mail_id\":\"" +
           mail_id + "\",\"from\":\"" + from + "\",\"to\":\"" + to +
           "\",\"status\":\"processed\",\"created\":1700000000}";
  }

  ScopedClockSource clock_{[] { return std::int64_t{1700000000}; }};
  TestNode a_{kNodeA};
  TestNode b_{kNodeB};
  MailCarrier carrier_{[] { return std::int64_t{1700000000}; }};
};

TEST_F(PingPongTest, PingFromAToBAndPongBack) {
  auto a = a_.start();
  auto b = b_.start();
  const std::string ping_id = send_ping(*a, kNodeB);
  EXPECT_EQ(query_text(a->db(), "SELECT event_type, related_id, details FROM vedevez_events;"),
            "PING_SENT|" + ping_id + "|to=" + kNodeB + "|\n");

  const std::vector<test_support::CarriedMail> to_b = carrier_.carry();
  ASSERT_EQ(to_b.size(), 1u);
  EXPECT_EQ(to_b[0].body.rfind("KIV_VEDEVEZ_B64_1:", 0), 0u);
  EXPECT_EQ(query_text(a->bus(), "SELECT status, consumer_id FROM bus_messages;"),
            std::string("completed|node-") + kNodeA + "|\n");
  EXPECT_EQ(process_inbox(*b), Words{"processed"});
  EXPECT_EQ(query_text(b->db(), "SELECT event_type, related_id, details FROM vedevez_events;"),
            "PING_RECEIVED|" + ping_id + "|from=" + kNodeA + "|\n");
  EXPECT_EQ(report_text(b_, to_b[0].mail_id), expected_report(to_b[0].mail_id, kNodeB, kNodeA));

  const std::vector<test_support::CarriedMail> to_a = carrier_.carry();
  ASSERT_EQ(to_a.size(), 1u);
  EXPECT_EQ(to_a[0].to, kNodeA);
  EXPECT_EQ(process_inbox(*a), Words{"processed"});
  const std::string nonce =
      field_of(a->db(), "SELECT plaintext FROM containers WHERE container_type = 'PING';");
  const std::optional<Container> ping = parse_container(nonce);
  ASSERT_TRUE(ping);
  const std::string& sent_nonce = ping->fields.at("nonce");
  EXPECT_EQ(sent_nonce.rfind("ping-", 0), 0u);
  EXPECT_EQ(query_text(a->db(),
                       "SELECT event_type, related_id, details FROM vedevez_events "
                       "ORDER BY event_id;"),
            "PING_SENT|" + ping_id + "|to=" + kNodeB + "|\nPONG_RECEIVED|" + ping_id +
                "|from=" + kNodeB + " nonce=" + sent_nonce + "|\n");
  EXPECT_EQ(report_text(a_, to_a[0].mail_id), expected_report(to_a[0].mail_id, kNodeA, kNodeB));
  // The PONG carries A's nonce and the PING's id, and went only to A.
  const std::optional<Container> pong = parse_container(
      field_of(b->db(), "SELECT plaintext FROM containers WHERE container_type = 'PONG';"));
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->to_node, kNodeA);
  EXPECT_EQ(pong->fields.at("nonce"), sent_nonce);
  EXPECT_EQ(pong->fields.at("ping_container_id"), ping_id);
  EXPECT_EQ(carrier_.carry().size(), 0u);
  EXPECT_EQ(process_inbox(*a), Words{});
  EXPECT_EQ(process_inbox(*b), Words{});
}

TEST_F(PingPongTest, WithoutMailSenderThePingIsOneBusEvent) {
  auto a = a_.start_without_mail();
  const std::string ping_id = send_ping(*a, kNodeB);
  EXPECT_EQ(
      query_text(a->bus(),
                 "SELECT message_id, direction, kind, program_id, command, peer_node_id, status "
                 "FROM bus_messages;"),
      ping_id + "|program_to_node|event|org.kivnodes.vedevez|vedevez|" + kNodeB + "|pending|\n");
  EXPECT_EQ(carrier_.carry().size(), 0u);
  EXPECT_THROW(send_ping(*a, "two words"), std::runtime_error);
}

TEST_F(PingPongTest, PingWithoutNonceFails) {
  auto b = b_.start();
  Container ping;
  ping.container_id = "ctr-1";
  ping.type = "PING";
  ping.from_node = kNodeA;
  ping.to_node = kNodeB;
  ping.created_at = 1;
  test_support::deliver_mail(
      b_.path(), "mail_1", kNodeA, kNodeB,
      vedevez_mail_body(wrap_envelope(kNodeA, 1, write_container(ping), kNodeA)));
  EXPECT_EQ(process_inbox(*b), Words{"failed"});
  EXPECT_EQ(field_of(b->db(), "SELECT status_reason FROM mail_inbox_state;"),
            "missing field: nonce");
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    startup_.handlers.backup = [this](VedevezEngine&, const Container&, const std::string&) {
      throw_failure();
    };
    startup_.handlers.protected_payment = startup_.handlers.backup;
    startup_.handlers.info = [this](VedevezEngine&, const Container& c, const std::string&) {
      seen_.push_back("info:" + c.type);
    };
    startup_.handlers.infocenter = [this](VedevezEngine&, const Container& c, const std::string&) {
      seen_.push_back("ic:" + c.type);
    };
    startup_.handlers.info_part = [this](VedevezEngine&, const Container& c, const std::string&) {
      seen_.push_back("part:" + c.type);
    };
    engine_ = node_.start(startup_);
  }
  void throw_failure() {
    if (failure_ == "busy") throw SqliteError("database is locked");
    if (failure_ == "sql") throw SqliteError("no such table: backups");
    throw std::runtime_error(failure_);
  }
  Container container(const std::string& type) {
    Container c;
    c.container_id = "ctr-" + type;
    c.type = type;
    c.from_node = kNodeB;
    c.to_node = kNodeA;
    c.created_at = 1;
    return c;
  }
  std::string dispatch_error(const Container& c) {
    try {
      dispatch_container(*engine_, c, kNodeB, "");
    } catch (const RetryLater& e) {
      return std::string("retry:") + e.what();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  std::string replies() {
    std::string text;
    Statement select(engine_->bus(), "SELECT payload FROM bus_messages WHERE command = 'send';");
    while (select.step_row()) {
      const std::optional<std::string> envelope = read_vedevez_mail_body(select.column_text(0));
      const std::optional<std::string> plain = open_envelope(*parse_envelope(*envelope), kNodeA);
      const Container reply = *parse_container(*plain);
      text += reply.type + " to=" + reply.to_node + " backup_id=" + reply.fields.at("backup_id") +
              " reason=" + reply.fields.at("reason") + "\n";
    }
    return text;
  }

  ScopedClockSource clock_{[] { return std::int64_t{1700000000}; }};
  TestNode node_{kNodeA};
  EngineStartup startup_;
  std::unique_ptr<VedevezEngine> engine_;
  std::string failure_ = "refused";
  std::vector<std::string> seen_;
};

TEST_F(DispatchTest, ExactTypesAndFamilies) {
  EXPECT_EQ(dispatch_error(container("INFO")), "");
  EXPECT_EQ(dispatch_error(container("INFO_PART")), "");
  EXPECT_EQ(dispatch_error(container("IC_")), "");
  EXPECT_EQ(dispatch_error(container("IC_ANYTHING")), "");
  EXPECT_EQ(seen_, (Words{"info:INFO", "part:INFO_PART", "ic:IC_", "ic:IC_ANYTHING"}));
  for (const char* type : {"PINGS", "ping", "INFOS", "IC", "ORDER_STATUSES", "NEW_TYPE"}) {
    EXPECT_EQ(dispatch_error(container(type)), std::string("unsupported container type: ") + type);
  }
  // A known type whose handler this program lacks is refused the same way.
  EXPECT_EQ(dispatch_error(container("ORDER")), "unsupported container type: ORDER");
}

TEST_F(DispatchTest, ProtectedFamilyWaitsOnlyOnLockContention) {
  failure_ = "busy";
  EXPECT_EQ(dispatch_error(container("PROTECTED_STATE")), "retry:database is locked");
  failure_ = "sql";
  EXPECT_EQ(dispatch_error(container("PROTECTED_")), "no such table: backups");
  failure_ = "bad code";
  EXPECT_EQ(dispatch_error(container("PROTECTED_ATTEMPT")), "bad code");
}

TEST_F(DispatchTest, FailedBackupContainerIsAnsweredWithBackupError) {
  Container begin = container("BACKUP_BEGIN");
  begin.fields["backup_id"] = "bk-1";
  failure_ = std::string(300, 'r');
  EXPECT_EQ(dispatch_error(begin), failure_);
  EXPECT_EQ(replies(), std::string("BACKUP_ERROR to=") + kNodeB +
                           " backup_id=bk-1 reason=" + std::string(240, 'r') + "\n");
}

TEST_F(DispatchTest, SomeBackupFailuresGetNoAnswer) {
  Container error = container("BACKUP_ERROR");
  error.fields["backup_id"] = "bk-1";
  Container dotted = container("BACKUP_DATA");
  dotted.fields["backup_id"] = "bk.1";
  const Container absent = container("BACKUP_");
  Container busy = container("BACKUP_CHUNK");
  busy.fields["backup_id"] = "bk-2";
  EXPECT_EQ(dispatch_error(error), "refused");
  EXPECT_EQ(dispatch_error(dotted), "refused");
  EXPECT_EQ(dispatch_error(absent), "refused");
  failure_ = "busy";
  EXPECT_EQ(dispatch_error(busy), "retry:database is locked");
  EXPECT_EQ(replies(), "");
}

}  // namespace
}  // namespace vedevez
