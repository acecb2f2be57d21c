#include "node/mail/mail_receive.h"

#include <gtest/gtest.h>

#include "node/mail/mail_test_util.h"

namespace node {
namespace {

const std::string kSender = "0123456789abcdef0123456789abcdef";

class MailReceiveTest : public MailNodeTest {
 protected:
  MailMessage mail(const std::string& id, const std::string& body) {
    MailMessage m;
    m.id = id;
    m.from = kSender;
    m.to = own_id();
    m.created = kNow;
    m.body = body;
    m.attempts = 1;
    return m;
  }
  Packet packet_of(const MailMessage& m) {
    Packet p = init_packet();
    p.id = "pk-" + std::to_string(++packets_);
    p.from = kSender;
    p.to = m.to;
    p.category = "MAIL";
    p.type = "MAIL_SEND";
    p.ttl = 20;
    p.payload = mail_json_text(m);
    return p;
  }
  int receive(const Packet& p) {
    int acks = 0;
    handle_mail_receive(*node_, *store_, p, [&acks] { ++acks; });
    return acks;
  }
  int packets_ = 0;
};

TEST_F(MailReceiveTest, NewMailIsStoredOnceAndEveryCopyAcknowledged) {
  const MailMessage m = mail("mail_1_a", "hello");
  EXPECT_EQ(receive(packet_of(m)), 1);
  EXPECT_EQ(store_->list_mail_folder("inbox"), std::vector<MailMessage>{m});
  EXPECT_TRUE(has_event("MAIL_INBOX mail_1_a from " + kSender));
  EXPECT_EQ(receive(packet_of(m)), 1);
  EXPECT_EQ(store_->list_mail_folder("inbox").size(), 1u);
  EXPECT_TRUE(has_event("MAIL_INBOX_DUPLICATE mail_1_a from " + kSender));
  EXPECT_EQ(events_of("MAIL_RECEIPT_NOT_BUILT").size(), 2u);
  for (const auto& file : files_in("mail/inbox")) EXPECT_EQ(file.extension(), ".json");
}

TEST_F(MailReceiveTest, RefusedMailIsNeitherStoredNorAcknowledged) {
  ASSERT_EQ(receive(packet_of(mail("mail_2", "first"))), 1);
  struct Case {
    std::string name;
    Packet packet;
    std::string event;
  };
  Packet collision = packet_of(mail("mail_2", "another body"));
  Packet damaged = packet_of(mail("mail_3", "x"));
  damaged.payload = "{not json";
  Packet elsewhere = packet_of(mail("mail_4", "x"));
  MailMessage for_other = mail("mail_4", "x");
  for_other.to = kSender;
  elsewhere.payload = mail_json_text(for_other);
  elsewhere.to = kSender;
  Packet long_id = packet_of(mail(std::string(300, 'L'), "x"));
  const Case cases[] = {
      {"id collision", collision, "MAIL_REJECT id_collision mail_2 from " + kSender},
      {"damaged", damaged, "MAIL_REJECT invalid_json from " + kSender},
      {"for another node", elsewhere,
       "MAIL_RELAY_REJECT mail_4 to=" + kSender + " reason=not_custodian"},
      {"id too long", long_id, "MAIL_REJECT id_too_long from " + kSender},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(receive(c.packet), 0) << c.name;
    EXPECT_TRUE(has_event(c.event)) << c.name;
  }
  EXPECT_EQ(store_->list_mail_folder("inbox").size(), 1u);
  EXPECT_EQ(store_->list_mail_folder("inbox").front().body, "first");
  EXPECT_TRUE(events_of("MAIL_RECEIVE_ERROR").empty());
}

TEST_F(MailReceiveTest, StoreFailureIsLoggedNotThrown) {
  write(dir_ / "mail", "a file where the folder belongs");
  EXPECT_EQ(receive(packet_of(mail("mail_5", "x"))), 0);
  EXPECT_EQ(events_of("MAIL_RECEIVE_ERROR").size(), 1u);
}

}  // namespace
}  // namespace node
