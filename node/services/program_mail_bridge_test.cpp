#include "node/services/program_mail_bridge.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "node/mail/mail_store.h"
#include "node/mail/mail_test_util.h"

namespace node {
namespace {

const std::string kPeer = "0123456789abcdef0123456789abcdef";

class ProgramMailBridgeTest : public MailNodeTest {
 protected:
  void SetUp() override {
    is_chess_ = is_chess_program_message;
    MailNodeTest::SetUp();
    std::string error;
    ASSERT_TRUE(bus_.open_program_bus((dir_ / "program_bus.sqlite").string(), &error)) << error;
    bridge_ = std::make_unique<ProgramMailBridge>(ProgramMailBridge{bus_, *sender_, {}, {}, {}});
  }

  void insert(std::string_view id, std::string_view program, std::string_view command,
              std::string_view payload, std::string_view peer = kPeer) {
    base::StoreLock lock(bus_.connection());
    std::string error;
    base::StoreStatement s(lock.handle(),
                           "INSERT INTO bus_messages (message_id, direction, kind, program_id, "
                           "command, peer_node_id, payload, created_at) VALUES "
                           "(?1, 'program_to_node', 'request', ?2, ?3, ?4, ?5, ?6);",
                           &error);
    ASSERT_TRUE(s.bind_all_text({id, program, command, peer, payload})) << error;
    s.bind_int64(6, kNow);
    ASSERT_TRUE(s.run(&error)) << error;
  }
  std::string column(std::string_view id, std::string_view name) {
    base::StoreLock lock(bus_.connection());
    base::StoreStatement s(
        lock.handle(), "SELECT " + std::string(name) + " FROM bus_messages WHERE message_id = ?1;",
        nullptr);
    s.bind_text(1, id);
    if (s.step(nullptr) != base::StoreStep::row) return {};
    return s.column_text(0);
  }
  void exec(std::string_view sql) {
    base::StoreLock lock(bus_.connection());
    ASSERT_TRUE(base::exec_store_sql(lock.handle(), sql, nullptr));
  }
  bool tick() { return program_mail_bridge_tick(*node_, *bridge_, kNow); }
  std::vector<PersistentTransaction> transactions() {
    std::vector<PersistentTransaction> list;
    for (const auto& file : files_in("transactions")) {
      if (auto t = node_->transactions().load_transaction(file)) list.push_back(*t);
    }
    return list;
  }

  void expect_one_mail_after_a_stop(
      const std::function<void(const std::string& mail_id)>& stopped_serve,
      const std::string& packet_id);

  ProgramBus bus_;
  std::unique_ptr<ProgramMailBridge> bridge_;
};

TEST_F(ProgramMailBridgeTest, SendRowBecomesAnOutboxMailAndCompletes) {
  insert("local-mail-00000000000000000000000000000001", kMailProgramId, "send", "");
  EXPECT_TRUE(tick());
  EXPECT_FALSE(tick());
  const std::string id = "local-mail-00000000000000000000000000000001";
  EXPECT_EQ(column(id, "status"), "completed");
  EXPECT_EQ(column(id, "consumer_id"), "node-" + own_id());
  std::vector<MailMessage> mails = store_->list_outbox_mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to, kPeer);
  EXPECT_EQ(mails[0].body, "") << "an empty payload is an empty body";
  EXPECT_EQ(mails[0].subject, "");
  EXPECT_TRUE(mails[0].attachments.empty());
  ASSERT_EQ(transactions().size(), 1u);
  EXPECT_EQ(transactions()[0].packet.type, "MAIL_SEND");
  EXPECT_TRUE(has_event("PROGRAM_MAIL_QUEUED message=" + id));
}

TEST_F(ProgramMailBridgeTest, RowsOfOtherProgramsAreCarriedAsProgramMessages) {
  insert("chess-1", kChessProgramId, "chess", "move e2e4");
  insert("mail-other", kMailProgramId, "status", "x");
  EXPECT_TRUE(tick());
  EXPECT_TRUE(tick());
  EXPECT_EQ(column("chess-1", "status"), "completed");
  EXPECT_EQ(column("mail-other", "status"), "completed");
  const std::vector<PersistentTransaction> queued = transactions();
  ASSERT_EQ(queued.size(), 2u);
  for (const PersistentTransaction& t : queued) {
    EXPECT_EQ(t.packet.category, "DATA");
    EXPECT_EQ(t.packet.type, "CHAT");
    EXPECT_EQ(t.packet.to, kPeer);
    EXPECT_EQ(t.packet.ttl, 5);
    EXPECT_TRUE(t.priority);
    std::optional<ProgramMessage> m = parse_program_message(t.packet.payload);
    ASSERT_TRUE(m);
    if (m->message_id == "chess-1") {
      EXPECT_EQ(m->payload, "move e2e4");
      EXPECT_TRUE(t.chess_traffic) << "the gameplay lanes take it";
    } else {
      EXPECT_EQ(m->command, "status");
    }
  }
  EXPECT_EQ(events_of("PROGRAM_QUEUED").size(), 2u);
}

TEST_F(ProgramMailBridgeTest, RefusedRowsFailWithTheirTexts) {
  insert("too-big", kChessProgramId, "chess", std::string(kMaxProgramPayloadBytes + 1, 'p'));
  insert("refresh-1", kMailProgramId, "refresh", "");
  EXPECT_TRUE(tick());
  EXPECT_TRUE(tick());
  EXPECT_EQ(column("too-big", "status"), "failed");
  EXPECT_EQ(column("too-big", "last_error"), "Node rejected outbound Programs message");
  EXPECT_TRUE(has_event("PROGRAM_TX_FAIL message=too-big"));
  // No mail refresh in this node: the row says so instead of pretending.
  EXPECT_EQ(column("refresh-1", "status"), "failed");
  EXPECT_EQ(column("refresh-1", "last_error"), "Node mail refresh not built");
  EXPECT_TRUE(transactions().empty());
}

TEST_F(ProgramMailBridgeTest, RefreshRowOfTheOwnIdAsksForAllPeers) {
  std::vector<std::string> targets;
  bridge_->schedule_mail_refresh = [&targets](Node&, std::string_view target) {
    targets.emplace_back(target);
  };
  insert("mail-refresh-1", kMailProgramId, "refresh", "", own_id());
  insert("mail-refresh-2", kMailProgramId, "refresh", "", kPeer);
  EXPECT_TRUE(tick());
  EXPECT_TRUE(tick());
  EXPECT_EQ(targets, (std::vector<std::string>{"", kPeer}));
  EXPECT_EQ(column("mail-refresh-1", "status"), "completed");
}

TEST_F(ProgramMailBridgeTest, StoreErrorsStillSettleTheRow) {
  // The transactions folder cannot be made: the mail is in the outbox but
  // not queued, and the row fails with the mail text.
  write(dir_ / "transactions", "a file where the folder belongs");
  insert("local-mail-1", kMailProgramId, "send", "body");
  insert("chess-2", kChessProgramId, "chess", "move");
  EXPECT_TRUE(tick());
  EXPECT_TRUE(tick());
  EXPECT_EQ(column("local-mail-1", "status"), "failed");
  EXPECT_EQ(column("local-mail-1", "last_error"), "Node rejected local Kiv Mail request");
  EXPECT_EQ(column("chess-2", "status"), "failed");
  EXPECT_EQ(column("chess-2", "last_error"), "Node rejected outbound Programs message");
  EXPECT_EQ(events_of("PROGRAM_MAIL_BRIDGE_ERROR").size(), 2u);
  EXPECT_TRUE(has_event("PROGRAM_MAIL_FAIL message=local-mail-1"));
}

// A stop after `stopped_serve` left what it left, then a start: the row,
// still claimed by the node, is served again and makes one mail with one
// MAIL_SEND; its packet id, when `packet_id` is not empty.
void ProgramMailBridgeTest::expect_one_mail_after_a_stop(
    const std::function<void(const std::string& mail_id)>& stopped_serve,
    const std::string& packet_id) {
  const std::string row = "local-mail-0000000000000000000000000000000a";
  const std::string mail_id = request_mail_id(own_id(), kPeer, kNow, row);
  insert(row, kMailProgramId, "send", "once");
  stopped_serve(mail_id);
  exec("UPDATE bus_messages SET status = 'claimed', claimed_at = 1, consumer_id = 'node-" +
       own_id() + "';");
  start_program_mail_bridge(*node_, *bridge_, kNow + 5);
  EXPECT_TRUE(tick());
  EXPECT_EQ(column(row, "status"), "completed");
  const std::vector<MailMessage> outbox = store_->list_outbox_mails();
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].id, mail_id);
  EXPECT_EQ(outbox[0].body, "once");
  const std::vector<PersistentTransaction> queued = transactions();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].packet.type, "MAIL_SEND");
  if (!packet_id.empty()) {
    EXPECT_EQ(queued[0].packet.id, packet_id);
  }
  EXPECT_EQ(parse_mail_json(queued[0].packet.payload).id, mail_id);
}

TEST_F(ProgramMailBridgeTest, StopAfterTheOutboxWriteBeforeTheTransactionMakesOneMail) {
  expect_one_mail_after_a_stop(
      [this](const std::string& mail_id) {
        MailMessage mail = new_mail_message(own_id(), kPeer, "", "once", {}, 20, kNow);
        mail.id = mail_id;
        ASSERT_TRUE(store_->save_outbox_mail(mail));
      },
      "mail-retry-" +
          request_mail_id(own_id(), kPeer, kNow, "local-mail-0000000000000000000000000000000a"));
  EXPECT_EQ(events_of("MAIL_OUTBOX_RESUMED").size(), 1u) << "queued by the start, not the row";
}

TEST_F(ProgramMailBridgeTest, StopAfterTheTransactionBeforeTheRowSettledMakesOneMail) {
  expect_one_mail_after_a_stop([this](const std::string&) { ASSERT_TRUE(tick()); }, "");
  EXPECT_TRUE(events_of("MAIL_OUTBOX_RESUMED").empty());
}

TEST_F(ProgramMailBridgeTest, SendRowOfASentMailCompletesWithoutAnotherMail) {
  const std::string row = "local-mail-0000000000000000000000000000000b";
  insert(row, kMailProgramId, "send", "done");
  ASSERT_TRUE(tick());
  const std::string mail_id = request_mail_id(own_id(), kPeer, kNow, row);
  // Acknowledged before the stop: sent, its transaction gone.
  ASSERT_TRUE(store_->move_outbox_mail_to_sent(mail_id));
  for (const PersistentTransaction& t : transactions()) {
    ASSERT_TRUE(node_->transactions().remove_transaction(t.packet.id));
  }
  exec("UPDATE bus_messages SET status = 'pending' WHERE message_id = '" + row + "';");
  EXPECT_TRUE(tick());
  EXPECT_EQ(column(row, "status"), "completed");
  EXPECT_TRUE(store_->list_outbox_mails().empty());
  EXPECT_TRUE(transactions().empty());
}

TEST_F(ProgramMailBridgeTest, SendRowToSomethingThatIsNoNodeFails) {
  insert("local-mail-2", kMailProgramId, "send", "body", "not-a-node");
  EXPECT_TRUE(tick());
  EXPECT_EQ(column("local-mail-2", "status"), "failed");
  EXPECT_EQ(column("local-mail-2", "last_error"),
            "Node rejected local Kiv Mail request: peer_node_id is not a node id");
  EXPECT_TRUE(has_event("PROGRAM_MAIL_FAIL message=local-mail-2"));
  EXPECT_TRUE(store_->list_outbox_mails().empty());
  EXPECT_TRUE(transactions().empty());
}

TEST_F(ProgramMailBridgeTest, OwnUnsettledClaimsGoBackToPendingAtStart) {
  insert("mine", kChessProgramId, "chess", "m");
  insert("theirs", kChessProgramId, "chess", "t");
  exec("UPDATE bus_messages SET status = 'claimed', claimed_at = 1, consumer_id = 'node-" +
       own_id() + "' WHERE message_id = 'mine';");
  exec(
      "UPDATE bus_messages SET status = 'claimed', claimed_at = 1, consumer_id = 'other' "
      "WHERE message_id = 'theirs';");
  release_own_claims(*node_, *bridge_);
  EXPECT_EQ(column("mine", "status"), "pending");
  EXPECT_EQ(column("theirs", "status"), "claimed");
  EXPECT_TRUE(has_event("PROGRAM_CLAIMS_RELEASED count=1"));
  EXPECT_TRUE(tick());
  EXPECT_EQ(column("mine", "status"), "completed");
  EXPECT_FALSE(tick());
}

}  // namespace
}  // namespace node
