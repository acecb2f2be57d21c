#include "vedevez/test_support/mail_carrier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "node/mail/mail_record.h"
#include "node/mail/mail_store.h"
#include "vedevez/core/local_mail.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_database.h"
#include "vedevez/test_support/test_node.h"

namespace vedevez::test_support {
namespace {

TEST(MailCarrier, CarriesSendRowsAsTheNodeStoresMail) {
  TestNode a;
  TestNode b;
  TestNode stranger;
  MailCarrier carrier([] { return std::int64_t{1700000000}; });
  carrier.add_node(a.path());
  carrier.add_node(b.path());
  ASSERT_TRUE(send_via_local_mail(a.path(), b.node_id(), "KIV_VEDEVEZ_B64_1:eA=="));
  ASSERT_TRUE(send_via_local_mail(a.path(), stranger.node_id(), "for nobody we serve"));
  {
    auto engine = a.start();
    request_mail_refresh(*engine, b.node_id());
  }

  const std::vector<CarriedMail> carried = carrier.carry();
  ASSERT_EQ(carried.size(), 1u);
  const CarriedMail& mail = carried[0];
  EXPECT_EQ(mail.from, a.node_id());
  EXPECT_EQ(mail.to, b.node_id());
  EXPECT_EQ(mail.mail_id.rfind("mail_1700000000_", 0), 0u);
  const std::filesystem::path file =
      b.path() / "mail" / "inbox" / (node::record_file_name(mail.mail_id) + ".json");
  const std::string text = node::load_file_text(file);
  node::MailMessage expected = node::parse_mail_json(text);
  EXPECT_EQ(expected.type, "MAIL");
  EXPECT_EQ(expected.id, mail.mail_id);
  EXPECT_EQ(expected.subject, "");
  EXPECT_EQ(expected.body, "KIV_VEDEVEZ_B64_1:eA==");
  EXPECT_EQ(expected.ttl, 20);
  EXPECT_EQ(expected.attempts, 1);
  EXPECT_EQ(expected.last_attempt, 1700000000u);
  EXPECT_TRUE(expected.attachments.empty());
  EXPECT_EQ(text, node::write_mail_json(expected));

  // The carried row is completed by the sender's node; the others wait.
  Database bus;
  open_database(bus, (a.path() / kProgramBusFile).string());
  Statement rows(bus.get(),
                 "SELECT command, peer_node_id, status, consumer_id FROM bus_messages "
                 "ORDER BY rowid;");
  std::string seen;
  while (rows.step_row()) {
    seen += rows.column_text(0) + " " + (rows.column_text(1) == b.node_id() ? "b" : "other") + " " +
            rows.column_text(2) + " " + rows.column_text(3) + "\n";
  }
  EXPECT_EQ(seen, "send b completed node-" + a.node_id() + "\nsend other pending \n" +
                      "refresh b pending \n");
  EXPECT_EQ(carrier.carry().size(), 0u);
}

TEST(MailCarrier, DeliverMailNamesTheFileAsTheNodeDoes) {
  TestNode b;
  const std::filesystem::path file = deliver_mail(b.path(), "m.1", "x", b.node_id(), "body");
  EXPECT_EQ(file.filename(), "_m.2e1.json");  // ids with other bytes are escaped
  EXPECT_EQ(node::parse_mail_json(node::load_file_text(file)).id, "m.1");
}

}  // namespace
}  // namespace vedevez::test_support
