#include "node/mail/mail_sender.h"

#include <gtest/gtest.h>

#include "node/core/packet_sender.h"
#include "node/core/text_util.h"
#include "node/mail/mail_completion.h"
#include "node/mail/mail_test_util.h"
#include "node/mail/mail_transactions.h"
#include "platform/files/file_size_limit_test_support.h"

namespace node {
namespace {

const std::string kReceiver = "0123456789abcdef0123456789abcdef";

std::string hex_id(int n) {
  std::string id = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c" + std::to_string(n % 10);
  return id;
}

class MailSenderTest : public MailNodeTest {
 protected:
  // The one mail of the outbox.
  MailMessage outbox_mail() {
    std::vector<MailMessage> mails = store_->list_outbox_mails();
    EXPECT_EQ(mails.size(), 1u);
    return mails.empty() ? MailMessage{} : mails.front();
  }
  std::vector<PersistentTransaction> transactions() {
    std::vector<PersistentTransaction> list;
    for (const auto& file : files_in("transactions")) {
      if (auto t = node_->transactions().load_transaction(file)) list.push_back(*t);
    }
    return list;
  }
};

TEST_F(MailSenderTest, NewMailGoesToTheOutboxAndBecomesAPriorityTransaction) {
  ASSERT_TRUE(sender_->send_outbox_mail(*node_, kReceiver, "hello", {}, ""));
  const MailMessage mail = outbox_mail();
  EXPECT_EQ(mail.from, own_id());
  EXPECT_EQ(mail.to, kReceiver);
  EXPECT_EQ(mail.created, static_cast<std::uint64_t>(kNow));
  EXPECT_EQ(mail.ttl, 20);
  EXPECT_EQ(mail.attempts, 1);
  EXPECT_EQ(mail.last_attempt, static_cast<std::uint64_t>(kNow));
  EXPECT_EQ(mail.subject, "");
  EXPECT_EQ(mail.body, "hello");

  const std::vector<PersistentTransaction> queued = transactions();
  ASSERT_EQ(queued.size(), 1u);
  const PersistentTransaction& t = queued.front();
  EXPECT_TRUE(t.priority);
  EXPECT_FALSE(t.force_weak);
  EXPECT_EQ(t.attempts, 0);
  EXPECT_EQ(t.created_at, kNow);
  EXPECT_EQ(t.next_attempt, kNow);
  EXPECT_EQ(t.packet.category, "MAIL");
  EXPECT_EQ(t.packet.type, "MAIL_SEND");
  EXPECT_EQ(t.packet.from, own_id());
  EXPECT_EQ(t.packet.to, kReceiver);
  EXPECT_EQ(t.packet.ttl, 20);
  EXPECT_EQ(t.packet.timestamp, kNow);
  EXPECT_EQ(parse_mail_json(t.packet.payload), mail);

  EXPECT_TRUE(has_event("MAIL_TX mail_id=" + mail.id + " packet_id=" + t.packet.id +
                        " from=" + own_id() + " to=" + kReceiver + " attempts=1"));
  EXPECT_TRUE(has_event("MAIL_QUEUED " + mail.id + " -> " + kReceiver));
  EXPECT_TRUE(sender_->is_mail_scheduled(mail.id));
  // Mail files leave no temporary behind.
  for (const auto& file : files_in("mail/outbox")) EXPECT_EQ(file.extension(), ".json");
}

TEST_F(MailSenderTest, AReceiverThatIsNoNodeIsRefusedBeforeAnythingIsWritten) {
  for (const char* receiver : {"not-a-node", "0123456789abcdef0123456789abcde", ""}) {
    EXPECT_FALSE(sender_->send_outbox_mail(*node_, receiver, "hello", {}, "")) << receiver;
    EXPECT_EQ(sender_->send_requested_mail(*node_, "local-mail-1", kNow, receiver, "hello"),
              MailRequestResult::not_a_node);
  }
  EXPECT_TRUE(store_->list_outbox_mails().empty());
  EXPECT_TRUE(transactions().empty());
  EXPECT_TRUE(has_event("MAIL_RECEIVER_REJECT receiver=not-a-node"));
}

TEST_F(MailSenderTest, StartQueuesOnlyOutboxMailThatNoTransactionCarries) {
  ASSERT_TRUE(sender_->send_outbox_mail(*node_, kReceiver, "queued", {}, ""));
  const std::string queued_id = outbox_mail().id;
  auto leave_in_outbox = [&](const std::string& id, std::int64_t created) {
    MailMessage mail = new_mail_message(own_id(), kReceiver, "", id, {}, 20, created);
    mail.id = id;
    ASSERT_TRUE(store_->save_outbox_mail(mail));
  };
  leave_in_outbox("left-behind", kNow - 1);
  leave_in_outbox("made-by-this-run", kNow);
  EXPECT_EQ(sender_->resume_outbox_mail(*node_, kNow), 1);
  EXPECT_TRUE(
      has_event("MAIL_OUTBOX_RESUMED mail_id=left-behind packet_id=mail-retry-left-behind"));
  EXPECT_EQ(mail_send_transaction_ids(node_->transactions(), "left-behind"),
            std::vector<std::string>{"mail-retry-left-behind"});
  EXPECT_EQ(mail_send_transaction_ids(node_->transactions(), queued_id).size(), 1u);
  EXPECT_TRUE(mail_send_transaction_ids(node_->transactions(), "made-by-this-run").empty());
  EXPECT_TRUE(sender_->is_mail_scheduled("left-behind"));
  // A second start finds it queued.
  EXPECT_EQ(sender_->resume_outbox_mail(*node_, kNow), 0);
  EXPECT_EQ(transactions().size(), 2u);
}

TEST_F(MailSenderTest, BodyIsMadeValidUtf8) {
  const std::string cp1251 = "\xcf\xf0\xe8\xe2\xe5\xf2";  // "Привет"
  ASSERT_TRUE(sender_->send_outbox_mail(*node_, kReceiver, cp1251, {}, ""));
  EXPECT_EQ(outbox_mail().body, repair_text_encoding(cp1251));
  EXPECT_NE(outbox_mail().body, cp1251);
}

TEST_F(MailSenderTest, OutboxWriteFailureQueuesNothing) {
  // The file size limit stops the outbox write part way.
  bool queued = true;
  ASSERT_TRUE(platform::files::testing::with_file_size_limit(65536, [&] {
    queued = sender_->send_outbox_mail(*node_, kReceiver, std::string(200000, 'b'), {}, "");
  }));
  EXPECT_FALSE(queued);
  EXPECT_TRUE(files_in("mail/outbox").empty());
  EXPECT_TRUE(files_in("transactions").empty());
  EXPECT_EQ(events_of("MAIL_OUTBOX_FAIL").size(), 1u);
  EXPECT_TRUE(events_of("MAIL_QUEUED").empty());
}

TEST_F(MailSenderTest, CompletedMailIsSettledOnItsNextAttempt) {
  ASSERT_TRUE(sender_->send_outbox_mail(*node_, kReceiver, "done", {}, ""));
  const MailMessage mail = outbox_mail();
  MailReceipt record;
  record.id = "receipt_" + mail.id;
  record.mail_id = mail.id;
  record.from = kReceiver;
  record.to = own_id();
  record.status = "processed";
  record.content_hash = mail_content_hash(mail, dir_);
  ASSERT_TRUE(mark_mail_completed(*store_, record, kNow));
  const PersistentTransaction t = transactions().front();
  pending_.add(t.packet, kNow);

  EXPECT_TRUE(sender_->send_mail(*node_, t));
  EXPECT_TRUE(transactions().empty());
  EXPECT_FALSE(sender_->is_mail_scheduled(mail.id));
  EXPECT_FALSE(pending_.contains(t.packet.id));
}

class CustodyTest : public MailSenderTest {
 protected:
  // Five custodians where nobody listens, and candidates that are skipped.
  void SetUp() override {
    MailSenderTest::SetUp();
    MailRouteHooks routes;
    routes.load_bootstrap_entries = [this](Node&) {
      std::vector<Peer> peers;
      for (int i = 0; i < 3; ++i) peers.push_back(Peer{hex_id(i), "127.0.0.1", 9 + i});
      peers.push_back(Peer{own_id(), "127.0.0.1", 20});     // the node itself
      peers.push_back(Peer{kReceiver, "127.0.0.1", 21});    // the receiver
      peers.push_back(Peer{hex_id(1), "127.0.0.1", 22});    // listed already
      peers.push_back(Peer{"c0ffee", "127.0.0.1", 23});     // not a node id
      peers.push_back(Peer{hex_id(7), "example.org", 24});  // not an address
      return peers;
    };
    routes.collect_recent_peers = [](Node&) {
      return std::vector<Peer>{Peer{hex_id(3), "127.0.0.1", 12}, Peer{hex_id(4), "127.0.0.1", 13}};
    };
    routes.start_route_recovery = [this](Node&, std::string_view peer) {
      recovered_.emplace_back(peer);
    };
    make_sender(std::move(routes));
    start_node();
  }
  std::vector<std::string> custodians_tried() {
    std::vector<std::string> order;
    for (const std::string& text : events_of("MAIL_CUSTODY_TRY")) {
      order.push_back(text.substr(text.rfind('=') + 1));
    }
    return order;
  }
  std::vector<std::string> recovered_;
};

TEST_F(CustodyTest, SuccessiveAttemptsStartWithSuccessiveCustodians) {
  ASSERT_TRUE(sender_->send_outbox_mail(*node_, kReceiver, "held", {}, ""));
  const Packet p = transactions().front().packet;
  {
    ScopedDeadline deadline(3000);
    EXPECT_FALSE(sender_->try_mail_custody(*node_, p, 3));
  }
  EXPECT_EQ(custodians_tried(),
            (std::vector<std::string>{hex_id(3), hex_id(4), hex_id(0), hex_id(1), hex_id(2)}));
  EXPECT_EQ(events_of("MAIL_CUSTODY_FAIL").size(), 5u);
  const MailMessage mail = outbox_mail();
  EXPECT_EQ(events_of("MAIL_CUSTODY_FAIL").front(),
            "mail_id=" + mail.id + " final=" + kReceiver + " custodian=" + hex_id(3));
}

TEST_F(CustodyTest, OnlyOwnMailSendsGoToCustodians) {
  ASSERT_TRUE(sender_->send_outbox_mail(*node_, kReceiver, "x", {}, ""));
  Packet passed_on = transactions().front().packet;
  MailMessage mail = parse_mail_json(passed_on.payload);
  mail.from = hex_id(8);  // held mail of another node
  passed_on.payload = mail_json_text(mail);
  Packet receipt = transactions().front().packet;
  receipt.type = "MAIL_RECEIPT";
  Packet misaddressed = transactions().front().packet;
  misaddressed.to = hex_id(9);
  for (const Packet& p : {passed_on, receipt, misaddressed}) {
    EXPECT_FALSE(sender_->try_mail_custody(*node_, p, 0)) << p.type;
  }
  EXPECT_TRUE(custodians_tried().empty());
}

TEST_F(CustodyTest, FinanceMailGoesToFinanceCustodyOnly) {
  std::vector<int> levels;
  MailCustodyHooks custody;
  custody.is_vedevez_mail_packet = [](const Packet&) { return true; };
  custody.enqueue_vedevez_custody = [&levels](Node&, const Packet&, int level) {
    levels.push_back(level);
  };
  make_sender({}, std::move(custody));
  ASSERT_TRUE(sender_->send_outbox_mail(*node_, kReceiver, "KIV_VEDEVEZ_B64_1:e30=", {}, ""));
  EXPECT_TRUE(sender_->try_mail_custody(*node_, transactions().front().packet, 0));
  EXPECT_EQ(levels, (std::vector<int>{0, 0}));
  EXPECT_TRUE(custodians_tried().empty());
}

TEST_F(MailSenderTest, FinanceMailWithoutCustodyLayerIsLoggedAsNotBuilt) {
  ASSERT_TRUE(sender_->send_outbox_mail(*node_, kReceiver, "KIV_VEDEVEZ_B64_1:e30=", {}, ""));
  EXPECT_EQ(events_of("VEDEVEZ_CUSTODY_NOT_BUILT"),
            std::vector<std::string>{"mail_id=" + outbox_mail().id});
  ASSERT_TRUE(sender_->send_outbox_mail(*node_, hex_id(5), "plain", {}, ""));
  EXPECT_EQ(events_of("VEDEVEZ_CUSTODY_NOT_BUILT").size(), 1u);
}

TEST_F(CustodyTest, UnreachableReceiverWithoutCustodiansStartsRouteRecovery) {
  make_sender({.start_route_recovery = [this](Node&, std::string_view peer) {
    recovered_.emplace_back(peer);
  }});
  ASSERT_TRUE(sender_->send_outbox_mail(*node_, kReceiver, "lost", {}, ""));
  const PersistentTransaction t = transactions().front();
  {
    ScopedDeadline deadline(10000);
    EXPECT_FALSE(sender_->send_mail(*node_, t));
  }
  EXPECT_EQ(
      events_of("MAIL_CUSTODY_INITIAL"),
      std::vector<std::string>{"packet_id=" + t.packet.id + " final=" + kReceiver + " started=0"});
  EXPECT_EQ(recovered_, std::vector<std::string>{kReceiver});
  // A later attempt logs the custody step under its other name.
  PersistentTransaction later = t;
  later.attempts = 2;
  {
    ScopedDeadline deadline(10000);
    EXPECT_FALSE(sender_->send_mail(*node_, later));
  }
  EXPECT_EQ(events_of("MAIL_CUSTODY_AFTER_NO_FINAL_ACK").size(), 1u);
}

// A route that takes every packet and delivers none of them.
class DeadRouteTest : public CustodyTest {
 protected:
  DeadRouteTest() {
    route_send_ = [this](std::string_view, const Packet&) {
      ++route_sends_;
      return true;
    };
  }
  int route_sends_ = 0;
};

TEST_F(DeadRouteTest, MailSentButNeverAcknowledgedGoesToCustody) {
  ASSERT_TRUE(sender_->send_outbox_mail(*node_, kReceiver, "into the void", {}, ""));
  PersistentTransaction t = transactions().front();
  // No acknowledgement removes the transaction: each retry sends it again.
  for (std::int32_t attempts = 0; attempts < 3; ++attempts) {
    t.attempts = attempts;
    ScopedDeadline deadline(10000);
    EXPECT_TRUE(sender_->send_mail(*node_, t));
    const std::size_t copies = attempts < kUnansweredSendsBeforeCustody ? 0u : 5u;
    EXPECT_EQ(custodians_tried().size(), copies) << "attempts " << attempts;
  }
  EXPECT_EQ(route_sends_, 3);
  EXPECT_EQ(events_of("MAIL_CHANNEL_TX").size(), 3u);
  // Successive custodians first, as for an unreachable receiver.
  EXPECT_EQ(custodians_tried().front(), hex_id(2));
  EXPECT_EQ(
      events_of("MAIL_CUSTODY_AFTER_NO_FINAL_ACK"),
      std::vector<std::string>{"packet_id=" + t.packet.id + " final=" + kReceiver + " started=0"});
  EXPECT_TRUE(recovered_.empty());
}

TEST_F(DeadRouteTest, MailOfOthersAndFinanceMailStayOffTheCustodians) {
  ASSERT_TRUE(sender_->send_outbox_mail(*node_, kReceiver, "x", {}, ""));
  PersistentTransaction held = transactions().front();
  MailMessage mail = parse_mail_json(held.packet.payload);
  mail.from = hex_id(8);
  held.packet.payload = mail_json_text(mail);
  held.attempts = 5;
  {
    ScopedDeadline deadline(10000);
    EXPECT_TRUE(sender_->send_mail(*node_, held));
  }
  int finance_offers = 0;
  MailCustodyHooks custody;
  custody.is_vedevez_mail_packet = [](const Packet&) { return true; };
  custody.enqueue_vedevez_custody = [&finance_offers](Node&, const Packet&, int) {
    ++finance_offers;
  };
  make_sender({.load_bootstrap_entries = [](Node&) {
                return std::vector<Peer>{Peer{hex_id(0), "127.0.0.1", 9}};
              }},
              std::move(custody));
  PersistentTransaction finance = transactions().front();
  finance.attempts = 5;
  {
    ScopedDeadline deadline(10000);
    EXPECT_TRUE(sender_->send_mail(*node_, finance));
  }
  EXPECT_TRUE(custodians_tried().empty());
  EXPECT_TRUE(events_of("MAIL_CUSTODY_AFTER_NO_FINAL_ACK").empty());
  EXPECT_EQ(finance_offers, 0);
}

TEST_F(MailSenderTest, ChatTextIsRepairedAndQueuedAsData) {
  const std::string cp1251 = "\xcf\xf0\xe8\xe2\xe5\xf2";
  sender_->send_chat_packet(*node_, kReceiver, cp1251);
  const std::vector<PersistentTransaction> queued = transactions();
  ASSERT_EQ(queued.size(), 1u);
  const Packet& p = queued.front().packet;
  EXPECT_EQ(p.category, "DATA");
  EXPECT_EQ(p.type, "CHAT");
  EXPECT_EQ(p.ttl, 5);
  EXPECT_EQ(p.payload, repair_text_encoding(cp1251));
  EXPECT_TRUE(queued.front().priority);
  EXPECT_TRUE(has_event("SEND " + p.id + " -> " + kReceiver));
  EXPECT_TRUE(has_event("MESSAGE_SENT to " + kReceiver + " " + repair_text_encoding(cp1251)));
}

}  // namespace
}  // namespace node
