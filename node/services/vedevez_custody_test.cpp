// Finance custody between a sender S, a custodian C in bootstrap mode and a
// recipient R, each a node of its own (not started); packets are carried
// by hand from one transaction store to the next.

#include "node/services/vedevez_custody.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "node/core/node.h"
#include "node/core/resend_loop.h"
#include "node/mail/mail_sender.h"
#include "node/mail/mail_store.h"

namespace node {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kNow = 1700000000;
const std::string kBody = "KIV_VEDEVEZ_B64_1:Zm9v";

struct Side {
  Side(const fs::path& root, const std::string& name, std::vector<Peer>* custodians)
      : dir(root / name) {
    fs::create_directories(dir);
    NodeOptions options;
    options.node_dir = dir;
    options.hooks.print_line = [](std::string_view) {};
    options.hooks.observe_event = [this](std::string_view kind, std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(std::string(kind) + " " + std::string(text));
    };
    options.hooks.mail.transaction_summary.mail_fields = mail_payload_fields;
    options.hooks.mail.transaction_summary.is_vedevez_mail_packet =
        VedevezCustody::is_vedevez_transfer_packet;
    node = std::make_unique<Node>(std::move(options));
    store = std::make_unique<MailStore>(dir, [] { return kNow; });
    MailCustodyHooks hooks;
    hooks.is_vedevez_mail_packet = [this](const Packet& p) {
      return custody->is_vedevez_mail_packet(p);
    };
    hooks.enqueue_vedevez_custody = [this](Node& n, const Packet& p, int level) {
      custody->enqueue_vedevez_custody(n, p, level);
    };
    sender = std::make_unique<MailSender>(*store, &pending, MailRouteHooks{}, std::move(hooks),
                                          [] { return kNow; });
    CustodyHooks reach;
    reach.load_bootstrap_entries = [custodians](Node&) { return *custodians; };
    reach.peer_endpoints_of = [](std::string_view) { return std::vector<PeerEntry>{}; };
    custody = std::make_unique<VedevezCustody>(*sender, &pending, std::move(reach),
                                               [this] { return steady; });
  }
  const std::string& id() const { return node->node_id(); }
  bool has_event(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(events.begin(), events.end(), line) != events.end();
  }
  std::vector<Packet> stored(const std::string& type) {
    std::vector<Packet> packets;
    for (const std::string& txn : node->transactions().pending_ids()) {
      std::optional<PersistentTransaction> t = node->transactions().find_transaction(txn);
      if (t && t->packet.type == type) packets.push_back(t->packet);
    }
    return packets;
  }
  std::size_t transaction_files() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "transactions", ec)) {
      n += e.path().extension() == ".txn";
    }
    return n;
  }
  // What this side's reader hands to custody when `packet` arrives.
  bool receive(const Packet& packet) {
    return custody->intercept_vedevez_packet(*node, packet, /*bound_route=*/true);
  }
  Packet ack_of(const Packet& packet) const {
    Packet ack = init_packet();
    ack.id = new_packet_id(id());
    ack.from = id();
    ack.to = packet.from;
    ack.category = std::string(PacketCategory::kControl);
    ack.type = "ACK";
    ack.payload = packet.id;
    return ack;
  }

  fs::path dir;
  std::mutex mutex;
  std::vector<std::string> events;
  std::unique_ptr<Node> node;
  std::unique_ptr<MailStore> store;
  PendingPacketTable pending;
  std::unique_ptr<MailSender> sender;
  std::unique_ptr<VedevezCustody> custody;
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
};

class VedevezCustodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vedevez_custody_" + std::to_string(std::random_device{}()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    s_ = std::make_unique<Side>(root_, "s", &custodians_);
    c_ = std::make_unique<Side>(root_, "c", &custodians_);
    r_ = std::make_unique<Side>(root_, "r", &custodians_);
    custodians_ = {Peer{c_->id(), "127.0.0.1", 40127}};
    c_->node->set_bootstrap_mode(true);
  }
  void TearDown() override { fs::remove_all(root_); }

  // S's finance mail to R, queued as the mail bridge queues it.
  MailMessage send_from_s() {
    EXPECT_TRUE(s_->sender->send_outbox_mail(*s_->node, r_->id(), kBody, {}, ""));
    std::vector<MailMessage> out = s_->store->list_outbox_mails();
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? MailMessage{} : out.front();
  }

  fs::path root_;
  std::vector<Peer> custodians_;
  std::unique_ptr<Side> s_, c_, r_;
};

TEST_F(VedevezCustodyTest, CustodianHoldsDeliversAndEveryTransactionEnds) {
  const MailMessage mail = send_from_s();
  ASSERT_TRUE(s_->custody->files().load_custody_record("origins", mail.id));
  std::vector<Packet> copies = s_->stored("MAIL_CUSTODY");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].id, vedevez_custody_id(mail, c_->id()));
  EXPECT_EQ(copies[0].to, c_->id());

  // C holds the copy; S takes C's acknowledgement.
  EXPECT_TRUE(c_->receive(copies[0]));
  EXPECT_TRUE(c_->has_event("VEDEVEZ_CUSTODY_HELD mail_id=" + mail.id + " recipient=" + r_->id()));
  EXPECT_TRUE(s_->receive(c_->ack_of(copies[0])));
  EXPECT_TRUE(s_->has_event("VEDEVEZ_CUSTODY_ACCEPTED mail_id=" + mail.id + " bootstrap=" + c_->id()));
  EXPECT_TRUE(s_->stored("MAIL_CUSTODY").empty());
  EXPECT_TRUE(s_->custody->files().custody_accepted_by(mail, c_->id()));

  // C's custody pass delivers to R, who stores the mail in its inbox.
  c_->custody->run_vedevez_custody_pass(*c_->node);
  std::vector<Packet> deliveries = c_->stored("MAIL_SEND");
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].id, vedevez_delivery_id(mail));
  EXPECT_TRUE(r_->receive(deliveries[0]));
  EXPECT_TRUE(r_->has_event("VEDEVEZ_INBOX_STORED mail_id=" + mail.id + " from=" + s_->id()));
  EXPECT_TRUE(fs::exists(mail_record_path(r_->store->inbox_folder_path(), mail.id)));
  // A second delivery of the same mail writes nothing new.
  EXPECT_TRUE(r_->receive(deliveries[0]));

  // R's acknowledgement: C builds the receipt and sends it to S.
  EXPECT_TRUE(c_->receive(r_->ack_of(deliveries[0])));
  EXPECT_TRUE(c_->has_event("VEDEVEZ_INBOX_CONFIRMED mail_id=" + mail.id + " recipient=" + r_->id()));
  EXPECT_TRUE(fs::exists(c_->custody->files().custody_record_path("delivered/held", mail.id)));
  std::vector<Packet> receipts = c_->stored("MAIL_CUSTODY_RECEIPT");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].to, s_->id());

  EXPECT_TRUE(s_->receive(receipts[0]));
  EXPECT_TRUE(s_->has_event("VEDEVEZ_CUSTODY_CONFIRMED mail_id=" + mail.id));
  EXPECT_TRUE(fs::exists(mail_record_path(s_->store->sent_folder_path(), mail.id)));
  EXPECT_FALSE(fs::exists(mail_record_path(s_->store->outbox_folder_path(), mail.id)));
  EXPECT_TRUE(s_->custody->files().vedevez_receipt_known(mail));

  EXPECT_TRUE(c_->receive(s_->ack_of(receipts[0])));
  EXPECT_TRUE(c_->custody->files().record_exists("receipt_acks", receipts[0].id));
  EXPECT_EQ(s_->transaction_files(), 0u);
  EXPECT_EQ(c_->transaction_files(), 0u);
  EXPECT_EQ(r_->transaction_files(), 0u);
}

TEST_F(VedevezCustodyTest, AckFromAnotherNodeThanTheAddresseeLeavesTheTransaction) {
  const MailMessage mail = send_from_s();
  const Packet copy = s_->stored("MAIL_CUSTODY").at(0);
  // R is not the copy's addressee: consumed, nothing changes.
  EXPECT_TRUE(s_->receive(r_->ack_of(copy)));
  EXPECT_EQ(s_->stored("MAIL_CUSTODY").size(), 1u);
  EXPECT_FALSE(s_->custody->files().custody_accepted_by(mail, c_->id()));
  // Not over a route bound to C: left to the dispatcher's refusal.
  EXPECT_FALSE(s_->custody->intercept_vedevez_packet(*s_->node, c_->ack_of(copy), false));
  EXPECT_EQ(s_->stored("MAIL_CUSTODY").size(), 1u);
  // C's own: the copy is accepted; a second ACK finds no transaction.
  EXPECT_TRUE(s_->receive(c_->ack_of(copy)));
  EXPECT_TRUE(s_->stored("MAIL_CUSTODY").empty());
  EXPECT_FALSE(s_->receive(c_->ack_of(copy)));
}

TEST_F(VedevezCustodyTest, InvalidReceiptsAreDroppedUnstored) {
  const MailMessage mail = send_from_s();
  Packet good = init_packet();
  good.id = "vedevez-receipt-x";
  good.from = c_->id();
  good.to = s_->id();
  good.category = std::string(PacketCategory::kMail);
  good.type = "MAIL_CUSTODY_RECEIPT";
  good.reply_to = mail.id;
  good.client_node_id = s_->id();
  good.exit_node_id = r_->id();
  good.payload = vedevez_mail_hash(mail);

  struct Case {
    const char* name;
    std::function<void(Packet&)> change;
  };
  const Case cases[] = {
      {"hop count 2", [](Packet& p) { p.hop_count = 2; }},
      {"uppercase hash", [](Packet& p) {
         std::transform(p.payload.begin(), p.payload.end(), p.payload.begin(), ::toupper);
       }},
      {"id of 241 characters", [](Packet& p) { p.reply_to = std::string(241, 'm'); }},
      {"foreign sender", [&](Packet& p) { p.from = std::string(32, 'e'); }},
      {"other content", [](Packet& p) { p.payload = std::string(64, '0'); }},
  };
  for (const Case& c : cases) {
    Packet p = good;
    c.change(p);
    EXPECT_TRUE(s_->receive(p)) << c.name;
    EXPECT_FALSE(s_->custody->files().record_exists("receipts", mail.id)) << c.name;
  }
  // Not over the custodian's own route.
  EXPECT_TRUE(s_->custody->intercept_vedevez_packet(*s_->node, good, false));
  EXPECT_FALSE(s_->custody->files().record_exists("receipts", mail.id));
  EXPECT_EQ(s_->stored("MAIL_SEND").size(), 1u);
  // The sound one settles the mail.
  EXPECT_TRUE(s_->receive(good));
  EXPECT_TRUE(s_->custody->files().vedevez_receipt_known(mail));
  EXPECT_EQ(s_->transaction_files(), 0u);
}

TEST_F(VedevezCustodyTest, NodeOutOfBootstrapModeDropsCopiesForOthers) {
  const MailMessage mail = send_from_s();
  const Packet copy = s_->stored("MAIL_CUSTODY").at(0);
  c_->node->set_bootstrap_mode(false);
  EXPECT_TRUE(c_->receive(copy));
  EXPECT_FALSE(c_->custody->files().record_exists("held", mail.id));
  // A finance MAIL_SEND for another node is consumed and never stored.
  Packet send = s_->stored("MAIL_SEND").at(0);
  send.to = c_->id();
  EXPECT_TRUE(c_->receive(send));
  EXPECT_TRUE(c_->store->list_mail_folder("inbox").empty());
  EXPECT_TRUE(c_->store->list_mail_folder("relay").empty());
}

TEST_F(VedevezCustodyTest, RecoveryWaitsForTheRestoreAndRequeuesUnderItsIds) {
  // Two outbox mails of S without transactions: ids of 117 and 118 characters.
  MailMessage short_id = new_mail_message(s_->id(), r_->id(), "", kBody, {}, 20, kNow);
  short_id.id = std::string(117, 'a');
  MailMessage long_id = short_id;
  long_id.id = std::string(118, 'b');
  ASSERT_TRUE(s_->store->save_outbox_mail(short_id));
  ASSERT_TRUE(s_->store->save_outbox_mail(long_id));

  s_->node->set_history_restored(false);
  s_->custody->run_recovery_cycle(*s_->node, s_->steady);
  EXPECT_FALSE(s_->has_event("VEDEVEZ_RECOVERY_START batch_limit=8 budget_ms=50"));
  EXPECT_TRUE(s_->stored("MAIL_SEND").empty());

  s_->node->set_history_restored(true);
  s_->custody->run_recovery_cycle(*s_->node, s_->steady);
  EXPECT_TRUE(s_->has_event("VEDEVEZ_RECOVERY_START batch_limit=8 budget_ms=50"));
  EXPECT_TRUE(s_->has_event("VEDEVEZ_RECOVERY_DONE next_pass_after_seconds=100"));
  std::vector<std::string> ids;
  for (const Packet& p : s_->stored("MAIL_SEND")) ids.push_back(p.id);
  std::sort(ids.begin(), ids.end());
  const std::vector<std::string> expected = {"mail-retry-" + short_id.id,
                                             "vedevez-recovery-" + base::sha256_hex(long_id.id)};
  EXPECT_EQ(ids, expected);
  // Each offered to custody as well.
  EXPECT_EQ(s_->stored("MAIL_CUSTODY").size(), 2u);
}

TEST_F(VedevezCustodyTest, RecoveryKeepsAStoredSendAndUsesTheOrigin) {
  const MailMessage mail = send_from_s();
  const std::string first = s_->stored("MAIL_SEND").at(0).id;
  s_->custody->run_recovery_cycle(*s_->node, s_->steady);
  ASSERT_EQ(s_->stored("MAIL_SEND").size(), 1u);
  EXPECT_EQ(s_->stored("MAIL_SEND")[0].id, first);

  // The transaction gone: the "origins" packet is queued again.
  ASSERT_TRUE(s_->node->transactions().remove_transaction(first));
  s_->custody->run_recovery_cycle(*s_->node, s_->steady + std::chrono::seconds(101));
  ASSERT_EQ(s_->stored("MAIL_SEND").size(), 1u);
  EXPECT_EQ(s_->stored("MAIL_SEND")[0].id, first);
  (void)mail;
}

TEST_F(VedevezCustodyTest, RelayFinanceMailBecomesHeldAtACustodian) {
  MailMessage mail = new_mail_message(s_->id(), r_->id(), "", kBody, {}, 20, kNow);
  ASSERT_TRUE(c_->store->save_relay_mail(mail));
  c_->custody->run_recovery_cycle(*c_->node, c_->steady);
  std::optional<Packet> held = c_->custody->files().load_custody_record("held", mail.id);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->type, "MAIL_SEND");
  EXPECT_EQ(held->client_node_id, s_->id());
  EXPECT_EQ(held->hop_count, 0);
  EXPECT_TRUE(fs::exists(mail_record_path(c_->store->relay_folder_path(), mail.id)));
}

TEST_F(VedevezCustodyTest, CustodyAttemptWaitsForARouteAnswer) {
  Side& c = *c_;
  const std::string d = r_->id();
  const std::string keeper = std::string(32, 'f');
  EXPECT_FALSE(c.custody->allow_custody_attempt(*c.node, keeper, d, "m1"));
  std::optional<VedevezRouteQuery> q = c.custody->route_query(keeper, d);
  ASSERT_TRUE(q);
  ASSERT_FALSE(q->query_id.empty());
  EXPECT_EQ(q->mail_id, "m1");

  // The sent query (no link and no endpoint, so nothing leaves; the
  // crypto hook is asked first), then the keeper's "1".
  std::vector<std::string> asked;
  LinkCrypto crypto;
  crypto.request_auto_strong_crypto = [&asked](std::string_view peer, const Packet& p, bool weak) {
    asked.push_back(std::string(peer) + " " + p.type + " " + p.id + (weak ? " weak" : ""));
  };
  c.node->links().set_crypto(std::move(crypto));
  c.custody->send_vedevez_custody_queries(*c.node);
  EXPECT_TRUE(c.custody->route_query(keeper, d)->awaiting);
  EXPECT_EQ(asked,
            std::vector<std::string>{keeper + " VEDEVEZ_CUSTODY_QUERY " + q->query_id + " weak"});
  custodians_.push_back(Peer{keeper, "127.0.0.1", 1});
  Packet known = init_packet();
  known.id = "answer-1";
  known.from = keeper;
  known.to = c.id();
  known.category = std::string(PacketCategory::kControl);
  known.type = "VEDEVEZ_CUSTODY_KNOWN";
  known.client_node_id = d;
  known.payload = "1";
  known.reply_to = "an-older-query";
  EXPECT_TRUE(c.receive(known));
  EXPECT_FALSE(c.custody->allow_custody_attempt(*c.node, keeper, d, ""));
  known.reply_to = q->query_id;
  EXPECT_TRUE(c.receive(known));
  EXPECT_TRUE(c.has_event("VEDEVEZ_ROUTE_RESULT recipient=" + d + " known=1 keeper=" + keeper));
  EXPECT_TRUE(c.custody->allow_custody_attempt(*c.node, keeper, d, ""));
  c.steady += std::chrono::seconds(301);
  EXPECT_FALSE(c.custody->allow_custody_attempt(*c.node, keeper, d, ""));
}

TEST_F(VedevezCustodyTest, FullRouteQueryMapRefusesNewPairs) {
  Side& c = *c_;
  for (int i = 0; i < 256; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    (void)c.custody->allow_custody_attempt(*c.node, id, r_->id(), "");
  }
  EXPECT_FALSE(c.custody->allow_custody_attempt(*c.node, std::string(32, 'e'), r_->id(), ""));
  EXPECT_FALSE(c.custody->route_query(std::string(32, 'e'), r_->id()));
}

}  // namespace
}  // namespace node
