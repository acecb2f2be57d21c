// The receipt dialogue between a sender and a receiver, each a node of its
// own; packets are carried by hand from one transaction store to the other.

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
#include "node/mail/mail_completion.h"
#include "node/mail/mail_receive.h"
#include "node/mail/mail_sender.h"
#include "node/mail/mail_store.h"

namespace node {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kNow = 1700000000;

struct Side {
  explicit Side(const fs::path& root, const std::string& name) : dir(root / name) {
    fs::create_directories(dir);
    NodeOptions options;
    options.node_dir = dir;
    options.hooks.print_line = [](std::string_view) {};
    options.hooks.observe_event = [this](std::string_view kind, std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(std::string(kind) + " " + std::string(text));
    };
    options.hooks.mail.transaction_summary.mail_fields = mail_payload_fields;
    node = std::make_unique<Node>(std::move(options));
    store = std::make_unique<MailStore>(dir, [] { return kNow; });
    sender = std::make_unique<MailSender>(*store, &pending, MailRouteHooks{}, MailCustodyHooks{},
                                          [] { return kNow; });
  }
  const std::string& id() const { return node->node_id(); }
  bool has_event(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(events.begin(), events.end(), line) != events.end();
  }
  std::vector<Packet> stored_packets(const std::string& type) {
    std::vector<Packet> packets;
    for (const std::string& txn : node->transactions().pending_ids()) {
      std::optional<PersistentTransaction> t = node->transactions().find_transaction(txn);
      if (t && t->packet.type == type) packets.push_back(t->packet);
    }
    return packets;
  }
  // A packet as the delivery lanes send it: noted as awaiting its ACK.
  Packet sent(const Packet& packet) {
    sender->note_pending_packet(packet, 1, kNow);
    return packet;
  }

  fs::path dir;
  std::mutex mutex;
  std::vector<std::string> events;
  std::unique_ptr<Node> node;
  std::unique_ptr<MailStore> store;
  PendingPacketTable pending;
  std::unique_ptr<MailSender> sender;
};

class MailReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("mail_receipt_" + std::to_string(std::random_device{}()));
    a_ = std::make_unique<Side>(root_, "a");
    b_ = std::make_unique<Side>(root_, "b");
    // A's mail to B, sent once: in the outbox, its MAIL_SEND stored.
    mail_ = new_mail_message(a_->id(), b_->id(), "", "hello", {}, 20, kNow);
    ASSERT_TRUE(a_->store->save_outbox_mail(mail_));
    send_ = a_->sender->make_mail_send_packet(*a_->node, mail_);
    ASSERT_TRUE(a_->node->transactions().enqueue_transaction(send_, false, true, kNow));
    (void)a_->sent(send_);
    a_->sender->note_mail_scheduled(mail_.id);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    fs::remove_all(root_);
  }

  // B receives the MAIL_SEND; returns its receipt packet.
  Packet deliver_to_b() {
    int acks = 0;
    handle_mail_receive(*b_->node, *b_->sender, send_, Peer{a_->id(), "127.0.0.1", 40127},
                        [&acks] { ++acks; });
    EXPECT_EQ(acks, 1);
    std::vector<Packet> receipts = b_->stored_packets("MAIL_RECEIPT");
    EXPECT_FALSE(receipts.empty());
    return receipts.empty() ? Packet{} : receipts.back();
  }
  // B's program processed the mail: a processed report becomes a mark.
  MailReceipt process_at_b() {
    MailReceipt report;
    report.id = "report_" + mail_.id;
    report.mail_id = mail_.id;
    report.from = b_->id();
    report.to = a_->id();
    report.status = "processed";
    EXPECT_TRUE(b_->store->write_receipt_record("processed_reports", report));
    std::vector<MailReceipt> marks = collect_processed_receipts(*b_->store);
    EXPECT_EQ(marks.size(), 1u);
    return marks.empty() ? MailReceipt{} : marks.front();
  }

  fs::path root_;
  std::unique_ptr<Side> a_;
  std::unique_ptr<Side> b_;
  MailMessage mail_;
  Packet send_;
};

TEST_F(MailReceiptTest, ReceivedReceiptSettlesTheSendAndMovesTheMailToSent) {
  const Packet receipt = deliver_to_b();
  ASSERT_TRUE(handle_mail_receipt(*a_->node, *a_->sender, receipt));
  EXPECT_TRUE(a_->stored_packets("MAIL_SEND").empty());
  EXPECT_FALSE(a_->sender->is_mail_scheduled(mail_.id));
  EXPECT_FALSE(a_->pending.contains(send_.id));
  EXPECT_EQ(a_->store->list_mail_folder("outbox").size(), 0u);
  EXPECT_EQ(a_->store->list_mail_folder("sent").size(), 1u);
  EXPECT_TRUE(a_->store->load_receipt("receipt_" + mail_.id));
  // A repeated receipt is taken again and changes nothing.
  EXPECT_TRUE(handle_mail_receipt(*a_->node, *a_->sender, receipt));
  EXPECT_EQ(a_->store->list_mail_folder("sent").size(), 1u);
}

TEST_F(MailReceiptTest, RefusedReceiptsChangeNothing) {
  const Packet good = deliver_to_b();
  const MailReceipt r = parse_receipt_json(good.payload);
  auto with = [&](auto change) {
    Packet p = good;
    MailReceipt copy = r;
    change(p, copy);
    p.payload = receipt_json_text(copy);
    return p;
  };
  const std::string stranger = "00000000000000000000000000000001";
  struct Case {
    const char* name;
    Packet packet;
  };
  const Case cases[] = {
      {"not for this node", with([&](Packet& p, MailReceipt&) { p.to = stranger; })},
      {"from another than the receiver",
       with([&](Packet& p, MailReceipt& c) { p.from = c.from = stranger; })},
      {"packet and receipt senders differ", with([&](Packet& p, MailReceipt&) { p.from = stranger; })},
      {"inbox_save_failed", with([](Packet&, MailReceipt& c) { c.status = "inbox_save_failed"; })},
      {"unknown mail", with([](Packet&, MailReceipt& c) { c.mail_id = "mail_unknown"; })},
      {"processed with a short hash", with([](Packet&, MailReceipt& c) {
         c.status = "processed";
         c.content_hash = "abc";
       })},
      {"processed with another hash", with([](Packet&, MailReceipt& c) {
         c.status = "processed";
         c.content_hash = std::string(64, 'a');
       })},
      {"processed_ack without a mark", with([](Packet&, MailReceipt& c) {
         c.status = "processed_ack";
       })},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(handle_mail_receipt(*a_->node, *a_->sender, c.packet)) << c.name;
  }
  EXPECT_EQ(a_->stored_packets("MAIL_SEND").size(), 1u);
  EXPECT_EQ(a_->store->list_mail_folder("outbox").size(), 1u);
  EXPECT_FALSE(a_->store->find_completed_mail(mail_.id));
}

TEST_F(MailReceiptTest, ProcessedRoundLeavesBothEndsCompletedAndNoTransaction) {
  (void)deliver_to_b();
  const MailReceipt mark = process_at_b();
  ASSERT_TRUE(send_processed_receipt(*b_->node, *b_->sender, mark, a_->id()));
  ASSERT_TRUE(send_processed_receipt(*b_->node, *b_->sender, mark, a_->id()));
  const std::vector<Packet> processed = b_->stored_packets("MAIL_RECEIPT");
  const std::string processed_id =
      "processed-" + base::sha256_hex(mail_.id + "|" + a_->id());
  const Packet* round = nullptr;
  for (const Packet& p : processed) {
    if (p.id == processed_id) round = &p;
  }
  ASSERT_NE(round, nullptr);
  EXPECT_EQ(round->ttl, 20);
  const Packet receipt = b_->sent(*round);

  // A: completion, no more sending of the mail, an acknowledgement back.
  ASSERT_TRUE(handle_mail_receipt(*a_->node, *a_->sender, receipt));
  EXPECT_TRUE(a_->has_event("MAIL_FINAL_CONFIRMED " + mail_.id + " from=" + b_->id()));
  EXPECT_TRUE(a_->store->find_completed_mail(mail_.id));
  EXPECT_TRUE(a_->stored_packets("MAIL_SEND").empty());
  EXPECT_EQ(a_->store->list_mail_folder("sent").size(), 1u);
  const std::vector<Packet> acks = a_->stored_packets("MAIL_RECEIPT");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].id, "processed-ack-" + base::sha256_hex(mail_.id + "|" + b_->id()));
  const MailReceipt ack = parse_receipt_json(acks[0].payload);
  EXPECT_EQ(ack.status, "processed_ack");
  EXPECT_EQ(ack.id, "final_ack_" + base::sha256_hex(mail_.id));

  // B: the acknowledgement completes the mail here and ends the resending.
  ASSERT_TRUE(handle_mail_receipt(*b_->node, *b_->sender, acks[0]));
  EXPECT_TRUE(b_->has_event("MAIL_FINAL_CONFIRMED " + mail_.id + " from=" + a_->id()));
  EXPECT_TRUE(b_->store->find_completed_mail(mail_.id));
  EXPECT_FALSE(b_->node->transactions().find_transaction(processed_id));
  EXPECT_FALSE(b_->pending.contains(processed_id));
  EXPECT_TRUE(collect_processed_receipts(*b_->store).empty());

  // A copy of the MAIL_SEND that arrives late gets the stored processed
  // receipt again, under the same packet id.
  int late_acks = 0;
  handle_mail_receive(*b_->node, *b_->sender, send_, Peer{a_->id(), "127.0.0.1", 40127},
                      [&late_acks] { ++late_acks; });
  EXPECT_EQ(late_acks, 1);
  EXPECT_TRUE(b_->node->transactions().find_transaction(processed_id));

  // A status query of a custodian is answered with the processed mark.
  MailReceipt q;
  q.mail_id = mail_.id;
  q.from = a_->id();
  q.to = b_->id();
  Packet query = send_;
  query.type = "MAIL_STATUS_QUERY";
  query.from = "00000000000000000000000000000009";
  query.payload = receipt_json_text(q);
  EXPECT_TRUE(handle_mail_status_query(*b_->node, *b_->sender, query));
  EXPECT_TRUE(b_->node->transactions().find_transaction(
      "processed-" + base::sha256_hex(mail_.id + "|" + query.from)));
}

}  // namespace
}  // namespace node
