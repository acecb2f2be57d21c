#include "node/mail/mail_schedule.h"

#include <gtest/gtest.h>

#include "node/mail/mail_completion.h"
#include "node/mail/mail_test_util.h"
#include "node/mail/mail_transactions.h"

namespace node {
namespace {

const std::string kPeer = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

TEST(MailRetryDelay, GrowsWithTheSquareUpToAnHour) {
  const std::pair<std::int32_t, std::uint32_t> cases[] = {
      {-5, 10}, {0, 10}, {1, 10}, {2, 40}, {3, 90}, {4, 160}, {5, 250}, {18, 3240},
      {19, 3600}, {1000, 3600}, {INT32_MAX, 3600}};
  for (const auto& [n, seconds] : cases) EXPECT_EQ(mail_retry_delay(n), seconds) << n;
}

class MailScheduleTest : public MailNodeTest {
 protected:
  MailMessage mail(const std::string& id, const std::string& from, const std::string& to,
                   std::int32_t attempts, std::uint64_t last_attempt) {
    MailMessage m;
    m.id = id;
    m.from = from;
    m.to = to;
    m.created = kNow - 1000;
    m.body = "body of " + id;
    m.attempts = attempts;
    m.last_attempt = last_attempt;
    return m;
  }
  std::optional<PersistentTransaction> txn(const std::string& id) {
    return node_->transactions().find_transaction(id);
  }
};

TEST_F(MailScheduleTest, OutboxRetryWaitsThirtySecondsAndReusesItsTransaction) {
  start_node();
  MailMessage m = mail("mail_r1", own_id(), kPeer, 1, kNow - 10);
  ASSERT_TRUE(store_->save_outbox_mail(m));
  EXPECT_FALSE(schedule_mail_retry(*node_, *sender_, m));
  m.last_attempt = kNow - 30;
  ASSERT_TRUE(schedule_mail_retry(*node_, *sender_, m));
  std::optional<PersistentTransaction> t = txn("mail-retry-mail_r1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->packet.type, "MAIL_SEND");
  EXPECT_EQ(t->packet.to, kPeer);
  EXPECT_EQ(parse_mail_json(t->packet.payload).id, "mail_r1");
  EXPECT_TRUE(sender_->is_mail_scheduled("mail_r1"));
  EXPECT_TRUE(has_event("MAIL_RETRY_SCHEDULED mail_id=mail_r1 target=" + kPeer));
  const MailMessage counted = store_->list_outbox_mails().front();
  EXPECT_EQ(counted.attempts, 2);
  EXPECT_EQ(counted.last_attempt, static_cast<std::uint64_t>(kNow));

  // No attempt limit; a later retry makes the same transaction due again.
  PersistentTransaction waiting = *t;
  waiting.next_attempt = kNow + 500;
  ASSERT_TRUE(node_->transactions().save_transaction(
      node_->transactions().make_transaction_path(waiting.packet.id), waiting));
  m.attempts = 25;
  m.last_attempt = kNow - 31;
  ASSERT_TRUE(schedule_mail_retry(*node_, *sender_, m));
  EXPECT_EQ(txn("mail-retry-mail_r1")->next_attempt, kNow);
  EXPECT_EQ(node_->transactions().pending_ids().size(), 1u);
}

TEST_F(MailScheduleTest, OutboxRetriesOfOnePeerOldestFirstWithinTheLimit) {
  start_node();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store_->save_outbox_mail(
        mail("mail_o" + std::to_string(i), own_id(), i == 2 ? kOther : kPeer, 1, kNow - 100 + i)));
  }
  EXPECT_EQ(schedule_outbox_retries(*node_, *sender_, kPeer, 2), 2u);
  EXPECT_TRUE(txn("mail-retry-mail_o0"));
  EXPECT_TRUE(txn("mail-retry-mail_o1"));
  EXPECT_FALSE(txn("mail-retry-mail_o2"));
  EXPECT_FALSE(txn("mail-retry-mail_o3"));
}

TEST_F(MailScheduleTest, HeldMailIsOfferedByItsSpacing) {
  start_node();
  struct Case {
    const char* id;
    std::int32_t attempts;
    std::uint64_t last_attempt;
    bool offered;
  };
  const Case cases[] = {
      {"mail_h0", 0, 0, true},
      {"mail_h1", 4, kNow - 249, false},
      {"mail_h2", 4, kNow - 250, true},
      {"mail_h3", 18, kNow - 3599, false},
      {"mail_h4", 30, kNow - 3600, true},
      {"mail_h5", 3, kNow + 100, true},  // a clock that went back
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_->save_relay_mail(mail(c.id, kOther, kPeer, c.attempts, c.last_attempt)));
  }
  schedule_relay_mail(*node_, *sender_, "", false);
  for (const Case& c : cases) {
    std::optional<PersistentTransaction> t = txn(std::string("mail-relay-") + c.id);
    EXPECT_EQ(t.has_value(), c.offered) << c.id;
    if (!t) continue;
    EXPECT_EQ(t->packet.type, "MAIL_SEND");
    EXPECT_EQ(t->packet.from, own_id());
    EXPECT_EQ(t->packet.to, kPeer);
    EXPECT_TRUE(has_event(std::string("MAIL_RELAY_SCHEDULED mail_id=") + c.id + " to=" + kPeer));
  }
  // Scheduled mail is skipped by the next unforced pass; a forced one for
  // the receiver offers all that is 30 s old (mail_h1 and mail_h3).
  const std::size_t before = events_of("MAIL_RELAY_SCHEDULED").size();
  schedule_relay_mail(*node_, *sender_, "", false);
  EXPECT_EQ(events_of("MAIL_RELAY_SCHEDULED").size(), before);
  schedule_relay_mail(*node_, *sender_, kPeer, true);
  EXPECT_EQ(events_of("MAIL_RELAY_SCHEDULED").size(), before + 2);
}

TEST_F(MailScheduleTest, DeliveredHeldMailIsAskedAboutNotSentAgain) {
  start_node();
  ASSERT_TRUE(store_->save_relay_mail(mail("mail_d", kOther, kPeer, 0, 0)));
  ASSERT_TRUE(mark_mail_delivered(*store_, "mail_d"));
  schedule_relay_mail(*node_, *sender_, "", false);
  std::optional<PersistentTransaction> t = txn("mail-relay-mail_d");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->packet.type, "MAIL_STATUS_QUERY");
  const MailReceipt q = parse_receipt_json(t->packet.payload);
  EXPECT_EQ(q.mail_id, "mail_d");
  EXPECT_EQ(q.from, kOther);
  EXPECT_EQ(q.to, kPeer);
  EXPECT_EQ(q.status, "received");
  EXPECT_EQ(q.id, "");
}

TEST_F(MailScheduleTest, TenDueHeldMailsGoEightThenTwo) {
  start_node();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(store_->save_relay_mail(
        mail("mail_t" + std::to_string(i), kOther, kPeer, 0, 1 + static_cast<std::uint64_t>(i))));
  }
  schedule_relay_mail(*node_, *sender_, "", false);
  EXPECT_EQ(events_of("MAIL_RELAY_SCHEDULED").size(), 8u);
  EXPECT_FALSE(txn("mail-relay-mail_t8"));
  EXPECT_FALSE(txn("mail-relay-mail_t9"));
  schedule_relay_mail(*node_, *sender_, "", false);
  EXPECT_EQ(events_of("MAIL_RELAY_SCHEDULED").size(), 10u);
  EXPECT_TRUE(txn("mail-relay-mail_t9"));
}

TEST(MailRefreshQueue, SameTargetOncePerMinuteAndAtMost64) {
  MailRefreshQueue queue;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(queue.push(kPeer, t0));
  EXPECT_FALSE(queue.push(kPeer, t0 + std::chrono::seconds(1)));  // queued already
  EXPECT_EQ(queue.pop(), kPeer);
  EXPECT_FALSE(queue.push(kPeer, t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(queue.push(kPeer, t0 + std::chrono::seconds(60)));
  EXPECT_TRUE(queue.push("", t0));
  for (int i = 0; i < 62; ++i) EXPECT_TRUE(queue.push("peer" + std::to_string(i), t0));
  EXPECT_FALSE(queue.push("one too many", t0));
  EXPECT_TRUE(queue.wait_for_target(std::chrono::milliseconds(0), {}));
}

TEST_F(MailScheduleTest, RefreshIsLoggedOnceAndForcedRefreshCountsEveryCandidate) {
  start_node();
  MailRefreshQueue queue;
  schedule_mail_refresh(*node_, queue, "");
  schedule_mail_refresh(*node_, queue, "");
  EXPECT_EQ(events_of("MAIL_REFRESH_SCHEDULED"), std::vector<std::string>{"target=all"});

  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(store_->save_outbox_mail(mail("mail_f" + std::to_string(i), own_id(),
                                              i % 2 ? kPeer : kOther, 1, 0)));
  }
  std::vector<std::string> asked;
  MailRouteHooks routes;
  routes.load_bootstrap_entries = [this](Node&) {
    return std::vector<Peer>{{kPeer, "127.0.0.2", 40127},
                             {own_id(), "127.0.0.1", 40127},
                             {"not an id", "127.0.0.3", 40127},
                             {kPeer, "127.0.0.2", 40127}};
  };
  routes.collect_recent_peers = [](Node&) {
    return std::vector<Peer>{{kOther, "127.0.0.4", 40128}};
  };
  routes.send_bootstrap_request = [&asked](Node&, const Peer& peer, std::string_view note) {
    asked.push_back(peer.node_id + " " + std::string(note));
  };
  make_sender(routes);
  const MailRefreshResult all = force_mail_refresh(*node_, *sender_, "");
  EXPECT_EQ(all.outbox_started, 32);
  EXPECT_EQ(all.custodians_contacted, 2);
  EXPECT_EQ(asked, (std::vector<std::string>{kPeer + " mail-refresh", kOther + " mail-refresh"}));
  EXPECT_TRUE(has_event("MAIL_FORCE_REFRESH outbox_started=32 custodians_contacted=2"));
  // The mails just retried are not due again: of the 8 left (ids in byte
  // order after mail_f37), 4 are kPeer's (mail_f39, f5, f7, f9).
  EXPECT_EQ(force_mail_refresh(*node_, *sender_, kPeer).outbox_started, 4);
}

}  // namespace
}  // namespace node
