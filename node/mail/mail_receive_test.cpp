#include "node/mail/mail_receive.h"

#include <gtest/gtest.h>

#include "node/mail/mail_schedule.h"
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
    handle_mail_receive(*node_, *sender_, p, Peer{kSender, "127.0.0.1", 40128},
                        [&acks] { ++acks; });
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
  EXPECT_EQ(events_of("MAIL_RECEIPT_TX").size(), 2u);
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

TEST_F(MailReceiveTest, DuplicateIsReceiptedAgainAndCollisionGetsNoReceipt) {
  const MailMessage m = mail("mail_6", "hello");
  EXPECT_EQ(receive(packet_of(m)), 1);
  EXPECT_EQ(receive(packet_of(m)), 1);
  EXPECT_EQ(files_in("mail/inbox").size(), 1u);
  const std::vector<std::string> receipts = events_of("MAIL_RECEIPT_TX");
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[0], "mail_id=mail_6 receipt_id=receipt_mail_6 from=" + own_id() + " to=" +
                             kSender + " status=received");
  EXPECT_EQ(events_of("MAIL_RECEIPT_QUEUED").size(), 2u);
  // Each receipt is a packet of its own to the sender, kept until acknowledged.
  const std::vector<std::string> queued = node_->transactions().pending_ids();
  ASSERT_EQ(queued.size(), 2u);
  const std::optional<PersistentTransaction> first = node_->transactions().find_transaction(queued[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->packet.type, "MAIL_RECEIPT");
  EXPECT_EQ(first->packet.to, kSender);
  EXPECT_EQ(first->packet.ttl, 5);
  const MailReceipt r = parse_receipt_json(first->packet.payload);
  EXPECT_EQ(r.id, "receipt_mail_6");
  EXPECT_EQ(r.status, "received");
  EXPECT_TRUE(store_->load_receipt("receipt_mail_6"));

  EXPECT_EQ(receive(packet_of(mail("mail_6", "another body"))), 0);
  EXPECT_TRUE(has_event("MAIL_REJECT id_collision mail_6 from " + kSender));
  EXPECT_EQ(events_of("MAIL_RECEIPT_TX").size(), 2u);
}

TEST_F(MailReceiveTest, LocalPathOfAPeerIsNeverStoredNorHashed) {
  write(dir_ / "mail" / "files" / "secret.bin", "ours");
  MailMessage m = mail("mail_7", "see file");
  MailAttachment claim;
  claim.kind = "file";
  claim.name = "secret.bin";
  claim.encoding = "local_path";
  claim.value = "mail/files/secret.bin";
  m.attachments.push_back(claim);
  EXPECT_EQ(receive(packet_of(m)), 1);
  const std::vector<MailMessage> inbox = store_->list_mail_folder("inbox");
  ASSERT_EQ(inbox.size(), 1u);
  ASSERT_EQ(inbox[0].attachments.size(), 1u);
  EXPECT_EQ(inbox[0].attachments[0].encoding, "");
  EXPECT_EQ(inbox[0].attachments[0].value, "");
  EXPECT_EQ(read(dir_ / "mail" / "files" / "secret.bin"), "ours");
}

TEST_F(MailReceiveTest, MailForAnotherNodeIsHeldOnlyInBootstrapMode) {
  MailMessage m = mail("mail_8", "for later");
  m.to = "fedcba9876543210fedcba9876543210";
  Packet p = packet_of(m);
  p.to = m.to;
  EXPECT_EQ(receive(p), 0);
  node_->set_bootstrap_mode(true);
  EXPECT_EQ(receive(p), 1);
  EXPECT_TRUE(has_event("MAIL_RELAY_HOLD mail_8 to=" + m.to + " via=" + kSender));
  EXPECT_EQ(store_->list_mail_folder("relay").size(), 1u);
  EXPECT_TRUE(events_of("MAIL_RECEIPT_TX").empty());
}

TEST_F(MailReceiveTest, CustodyCopyIsHeldOnlyFromItsWriter) {
  MailMessage m = mail("mail_9", "custody");
  m.to = "fedcba9876543210fedcba9876543210";
  Packet p = packet_of(m);
  p.type = "MAIL_CUSTODY";
  p.to = own_id();
  auto hold = [&](const Packet& packet) {
    int acks = 0;
    handle_mail_relay_hold(*node_, *sender_, packet, Peer{kSender, "127.0.0.1", 40128},
                           [&acks] { ++acks; });
    return acks;
  };
  EXPECT_EQ(hold(p), 0);  // not a bootstrap node
  node_->set_bootstrap_mode(true);
  Packet forged = p;
  forged.from = "00000000000000000000000000000001";
  EXPECT_EQ(hold(forged), 0);
  EXPECT_TRUE(has_event("MAIL_CUSTODY_REJECT packet_id=" + forged.id + " bootstrap=1 packet_from=" +
                        forged.from + " mail_from=" + kSender + " packet_to=" + own_id() +
                        " local=" + own_id() + " final=" + m.to));
  EXPECT_EQ(hold(p), 1);
  EXPECT_EQ(hold(p), 1);
  EXPECT_TRUE(has_event("MAIL_RELAY_HOLD mail_9 to=" + m.to + " via=" + kSender));
  EXPECT_EQ(store_->list_mail_folder("relay").size(), 1u);
}

// The sender's last attempt travels in the mail; it does not space this
// node's offers, so the first relay pass offers a mail just held.
TEST_F(MailReceiveTest, HeldMailIsOfferedByTheFirstRelayPass) {
  start_node();
  node_->set_bootstrap_mode(true);
  for (const char* type : {"MAIL_SEND", "MAIL_CUSTODY"}) {
    MailMessage m = mail(std::string("mail_") + type, "held");
    m.to = "fedcba9876543210fedcba9876543210";
    m.last_attempt = kNow;
    Packet p = packet_of(m);
    p.type = type;
    p.to = p.type == "MAIL_SEND" ? m.to : own_id();
    int acks = 0;
    const auto ack = [&acks] { ++acks; };
    const Peer from{kSender, "127.0.0.1", 40128};
    if (p.type == "MAIL_SEND") {
      handle_mail_receive(*node_, *sender_, p, from, ack);
    } else {
      handle_mail_relay_hold(*node_, *sender_, p, from, ack);
    }
    EXPECT_EQ(acks, 1) << type;
  }
  schedule_relay_mail(*node_, *sender_, "", /*forced=*/false);
  for (const char* type : {"MAIL_SEND", "MAIL_CUSTODY"}) {
    EXPECT_TRUE(has_event(std::string("MAIL_RELAY_SCHEDULED mail_id=mail_") + type +
                          " to=fedcba9876543210fedcba9876543210"))
        << type;
  }
}

TEST_F(MailReceiveTest, StatusQueryOfAMailNotProcessedHereIsRefused) {
  MailReceipt q;
  q.mail_id = "mail_10";
  q.from = kSender;
  q.to = own_id();
  Packet p = packet_of(mail("mail_10", "x"));
  p.type = "MAIL_STATUS_QUERY";
  p.payload = receipt_json_text(q);
  EXPECT_FALSE(handle_mail_status_query(*node_, *sender_, p));
}

TEST_F(MailReceiveTest, StoreFailureIsLoggedNotThrown) {
  write(dir_ / "mail", "a file where the folder belongs");
  EXPECT_EQ(receive(packet_of(mail("mail_5", "x"))), 0);
  EXPECT_EQ(events_of("MAIL_RECEIVE_ERROR").size(), 1u);
}

}  // namespace
}  // namespace node
