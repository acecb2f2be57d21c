#include "vedevez/core/local_mail.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vedevez/core/clock.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_database.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez {
namespace {

using test_support::TestNode;

constexpr char kPeer[] = "fedcba9876543210fedcba9876543210";

std::string bus_rows(sqlite3* bus, const std::string& where = "1") {
  return test_support::query_text(bus,
                                  "SELECT * FROM bus_messages WHERE " + where + " ORDER BY rowid;");
}

class LocalMailTest : public ::testing::Test {
 protected:
  std::int64_t now_ = 1700000000;
  ScopedClockSource clock_{[this] { return now_; }};
  TestNode node_;
};

TEST_F(LocalMailTest, BodyIsPrefixAndBase64) {
  EXPECT_EQ(vedevez_mail_body("kivabc"), "KIV_VEDEVEZ_B64_1:a2l2YWJj");
  EXPECT_EQ(read_vedevez_mail_body("KIV_VEDEVEZ_B64_1:a2l2YWJj"), "kivabc");
  EXPECT_EQ(read_vedevez_mail_body("KIV_VEDEVEZ_B64_1:a2l2YWJ"), std::nullopt);
  EXPECT_EQ(read_vedevez_mail_body("kiv_vedevez_b64_1:a2l2YWJj"), std::nullopt);
}

TEST_F(LocalMailTest, SendRowBeforeTheNodeMadeTheBus) {
  ASSERT_TRUE(send_via_local_mail(node_.path(), kPeer, "KIV_VEDEVEZ_B64_1:eA=="));
  ASSERT_TRUE(send_via_local_mail(node_.path(), kPeer, "second"));
  Database bus;
  open_database(bus, (node_.path() / kProgramBusFile).string());
  const std::string rows = bus_rows(bus.get());
  const std::string tail = std::string("|program_to_node|request|org.kivnodes.mail|send||") +
                           kPeer + "||KIV_VEDEVEZ_B64_1:eA==|pending|1700000000|NULL|NULL||0||\n";
  ASSERT_GT(rows.size(), 44u);
  EXPECT_EQ(rows.substr(0, 11), "local-mail-");
  EXPECT_EQ(rows.substr(43, tail.size()), tail);
  // Two envelopes, two rows with their own ids.
  Statement ids(bus.get(), "SELECT COUNT(DISTINCT message_id) FROM bus_messages;");
  ASSERT_TRUE(ids.step_row());
  EXPECT_EQ(ids.column_int64(0), 2);
}

TEST_F(LocalMailTest, RefusesBadRecipientOrEmptyPayload) {
  EXPECT_FALSE(send_via_local_mail(node_.path(), std::string(129, 'a'), "x"));
  EXPECT_FALSE(send_via_local_mail(node_.path(), "two words", "x"));
  EXPECT_FALSE(send_via_local_mail(node_.path(), kPeer, ""));
  EXPECT_FALSE(std::filesystem::exists(node_.path() / kProgramBusFile));
}

TEST_F(LocalMailTest, RefreshAtMostOneOpenAndOneAMinute) {
  auto engine = node_.start();
  const std::string refreshes = "command = 'refresh'";
  request_mail_refresh(*engine, kPeer);
  request_mail_refresh(*engine, kPeer);
  Statement count(engine->bus(), "SELECT COUNT(*) FROM bus_messages WHERE command = 'refresh';");
  auto refresh_count = [&count] {
    EXPECT_TRUE(count.step_row());
    const std::int64_t value = count.column_int64(0);
    count.reset();  // a row left open would hold the read across the writes below
    return value;
  };
  EXPECT_EQ(refresh_count(), 1);
  const std::string row = bus_rows(engine->bus(), refreshes);
  EXPECT_EQ(row.substr(0, 13), "mail-refresh-");
  EXPECT_EQ(row.substr(45), std::string("|program_to_node|request|org.kivnodes.mail|refresh||") +
                                kPeer + "|||pending|1700000000|NULL|NULL||0||\n");
  // Completed but made within the minute: still none.
  exec_sql(engine->bus(), "UPDATE bus_messages SET status = 'completed';");
  now_ += 30;
  request_mail_refresh(*engine, kPeer);
  EXPECT_EQ(refresh_count(), 1);
  now_ += 31;
  request_mail_refresh(*engine, kPeer);
  EXPECT_EQ(refresh_count(), 2);
  // Another peer has its own allowance.
  request_mail_refresh(*engine, "other-peer");
  EXPECT_EQ(refresh_count(), 3);
}

TEST_F(LocalMailTest, StaleClaimedRefreshIsOfferedAgain) {
  auto engine = node_.start();
  exec_sql(engine->bus(),
           "INSERT INTO bus_messages(message_id, direction, kind, program_id, command, "
           "peer_node_id, payload, status, created_at, claimed_at) VALUES "
           "('r61', 'program_to_node', 'request', 'org.kivnodes.mail', 'refresh', 'a', '', "
           "'claimed', 1, 1699999939), "
           "('r59', 'program_to_node', 'request', 'org.kivnodes.mail', 'refresh', 'b', '', "
           "'claimed', 1, 1699999941);");
  request_mail_refresh(*engine, "c");
  Statement status(engine->bus(), "SELECT message_id, status FROM bus_messages ORDER BY rowid;");
  std::string text;
  while (status.step_row()) {
    text += status.column_text(0).substr(0, 3) + "=" + status.column_text(1) + " ";
  }
  EXPECT_EQ(text, "r61=pending r59=claimed mai=pending ");
}

TEST_F(LocalMailTest, NoRefreshWithoutMailSender) {
  auto engine = node_.start_without_mail();
  request_mail_refresh(*engine, kPeer);
  EXPECT_EQ(bus_rows(engine->bus()), "");
}

}  // namespace
}  // namespace vedevez
