#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "node/core/persistent_transaction.h"
#include "node/core/test_temp_dir.h"

namespace node {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1700000000;
constexpr std::int64_t kGameplayTestDelay = 3;

// Chess traffic and list refreshes told apart by their payloads.
TransactionSummaryHooks chess_hooks() {
  TransactionSummaryHooks hooks;
  hooks.is_chess_program_message = [](std::string_view payload) {
    return payload.rfind("chess", 0) == 0;
  };
  hooks.chess_refresh_key = [](const Packet& p) {
    return p.payload.rfind("chess-list", 0) == 0 ? p.to + "\n" + p.payload : std::string();
  };
  return hooks;
}

Packet packet(const std::string& id, const std::string& to, const std::string& category = "MAIL",
              const std::string& type = "MAIL_SEND", const std::string& payload = "{}") {
  Packet p = init_packet();
  p.id = id;
  p.from = "me";
  p.to = to;
  p.category = category;
  p.type = type;
  p.ttl = 5;
  p.payload = payload;
  return p;
}

Packet chess_move(const std::string& id, const std::string& to) {
  return packet(id, to, "DATA", "CHAT", "chess-move " + id);
}

Packet list_refresh(const std::string& id, const std::string& to, const std::string& list) {
  return packet(id, to, "DATA", "CHAT", "chess-list " + list);
}

class BacklogTest : public ::testing::Test {
 protected:
  TransactionStore make_store() {
    return TransactionStore(
        dir_ / kTransactionFolderName,
        [this](std::string_view kind, std::string_view text) {
          events_.push_back(std::string(kind) + " " + std::string(text));
        },
        chess_hooks());
  }
  bool file_of(const TransactionStore& store, const std::string& id) const {
    return fs::exists(store.make_transaction_path(id));
  }
  static std::vector<std::string> ids(const std::vector<PersistentTransaction>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.packet.id);
    return out;
  }

  testing::TempDir dir_;
  std::vector<std::string> events_;
};

TEST(TransactionRetryDelay, GrowsWithTheSquareAndStopsAtAnHour) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {1, 10}, {2, 40}, {3, 90}, {18, 3240}, {19, 3600}, {25, 3600}, {INT32_MAX, 3600}};
  for (const auto& [n, delay] : cases) EXPECT_EQ(transaction_retry_delay(n), delay) << n;
}

TEST_F(BacklogTest, ClaimWritesTheBackOffBeforeTheAttempt) {
  // Stored with a attempts, claimed at kNow: the file then says a + 1 and
  // the gap of that count.
  const std::pair<std::int32_t, std::int64_t> cases[] = {{0, 10},    {1, 40},    {2, 90},
                                                         {17, 3240}, {18, 3600}, {24, 3600}};
  for (const auto& [attempts, gap] : cases) {
    TransactionStore store = make_store();
    const std::string id = "t" + std::to_string(attempts);
    PersistentTransaction record;
    record.packet = packet(id, "peer");
    record.created_at = kNow - 100;
    record.next_attempt = kNow;
    record.attempts = attempts;
    record.priority = true;
    ASSERT_TRUE(store.save_transaction(store.make_transaction_path(id), record));
    std::vector<PersistentTransaction> claimed =
        store.claim_due_transactions(kNow, "", 1, -1, LaneClass::ordinary);
    ASSERT_EQ(ids(claimed), std::vector<std::string>{id});
    EXPECT_EQ(claimed[0].attempts, attempts) << "returned as read";
    EXPECT_TRUE(claimed[0].priority);
    auto stored = store.load_transaction(store.make_transaction_path(id));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->attempts, attempts + 1);
    EXPECT_EQ(stored->next_attempt - kNow, gap) << attempts;
    EXPECT_FALSE(stored->priority);
    EXPECT_EQ(store.in_flight_ids(), std::vector<std::string>{id});
    // Not claimed twice while in flight, nor before it is due again.
    EXPECT_TRUE(store.claim_due_transactions(kNow + gap, "", 1, -1, LaneClass::ordinary).empty());
    store.finish_attempt(id, kNow + 1, std::nullopt);
    EXPECT_TRUE(store.claim_due_transactions(kNow + 1, "", 1, -1, LaneClass::ordinary).empty());
    EXPECT_EQ(store.indexed(id)->next_attempt, kNow + 1 + transaction_retry_delay(attempts + 1));
    store.remove_transaction(id);
  }
}

TEST_F(BacklogTest, ImmediateTakesTheNewestPriorityAndBackgroundTheEarliestDue) {
  TransactionStore store = make_store();
  ASSERT_TRUE(store.enqueue_transaction(packet("old", "p"), false, true, kNow - 30));
  ASSERT_TRUE(store.enqueue_transaction(packet("new", "p"), false, true, kNow - 10));
  ASSERT_TRUE(store.enqueue_transaction(packet("plain", "p"), false, false, kNow - 20));
  EXPECT_EQ(ids(store.claim_due_transactions(kNow, "", 1, 1, LaneClass::ordinary)),
            std::vector<std::string>{"new"});
  store.finish_attempt("new", kNow, std::nullopt);
  EXPECT_EQ(ids(store.claim_due_transactions(kNow, "", 1, 1, LaneClass::ordinary)),
            std::vector<std::string>{"old"});
  store.finish_attempt("old", kNow, std::nullopt);
  // No priority left; the background lane takes the earliest due, equal
  // times the older first.
  EXPECT_TRUE(store.claim_due_transactions(kNow + 100, "", 1, 1, LaneClass::ordinary).empty());
  EXPECT_EQ(ids(store.claim_due_transactions(kNow + 100, "", 3, 0, LaneClass::ordinary)),
            (std::vector<std::string>{"plain", "old", "new"}));
}

TEST_F(BacklogTest, OneChessMoveInFlightPerTarget) {
  TransactionStore store = make_store();
  ASSERT_TRUE(store.enqueue_transaction(chess_move("p1", "P"), false, true, kNow - 3));
  ASSERT_TRUE(store.enqueue_transaction(chess_move("p2", "P"), false, true, kNow - 2));
  ASSERT_TRUE(store.enqueue_transaction(chess_move("q1", "Q"), false, true, kNow - 1));
  ASSERT_TRUE(store.enqueue_transaction(packet("mail", "P"), false, true, kNow - 1));
  // One pass takes at most one move per target; the oldest comes first.
  EXPECT_EQ(ids(store.claim_due_transactions(kNow, "", 5, -1, LaneClass::gameplay)),
            (std::vector<std::string>{"p1", "q1"}));
  // Three idle gameplay workers find nothing while p1 is under way.
  for (int worker = 0; worker < 3; ++worker) {
    EXPECT_TRUE(store.claim_due_transactions(kNow, "", 1, -1, LaneClass::gameplay).empty());
  }
  store.finish_attempt("p1", kNow, kGameplayTestDelay);
  EXPECT_EQ(ids(store.claim_due_transactions(kNow, "", 1, -1, LaneClass::gameplay)),
            std::vector<std::string>{"p2"});
  EXPECT_EQ(store.indexed("p1")->next_attempt, kNow + kGameplayTestDelay);
  // Ordinary lanes never take chess traffic.
  EXPECT_EQ(ids(store.claim_due_transactions(kNow, "", 5, -1, LaneClass::ordinary)),
            std::vector<std::string>{"mail"});
}

TEST_F(BacklogTest, ListRefreshIsDroppedUnsentAtSixtySeconds) {
  const std::int64_t created = kNow;
  {
    TransactionStore store = make_store();
    ASSERT_TRUE(store.enqueue_transaction(list_refresh("r", "P", "a"), false, true, created));
    ASSERT_TRUE(
        store.enqueue_transaction(list_refresh("future", "Q", "a"), false, true, created + 100));
    // 59 s: any pass leaves it; its own lane still sends it.
    EXPECT_TRUE(store.claim_due_transactions(created + 59, "", 1, -1, LaneClass::ordinary).empty());
    EXPECT_TRUE(file_of(store, "r"));
    EXPECT_EQ(ids(store.claim_due_transactions(created + 59, "P", 1, -1, LaneClass::chess_refresh)),
              std::vector<std::string>{"r"});
    // Claimed, it is not purged while in flight.
    EXPECT_TRUE(store.claim_due_transactions(created + 61, "", 1, -1, LaneClass::ordinary).empty());
    EXPECT_TRUE(file_of(store, "r"));
    store.remove_transaction("r");
  }
  TransactionStore store = make_store();
  ASSERT_TRUE(store.enqueue_transaction(list_refresh("r2", "P", "b"), false, true, created));
  // 60 s: the next pass of any lane deletes it, and nobody sends it.
  EXPECT_TRUE(store.claim_due_transactions(created + 60, "", 1, -1, LaneClass::ordinary).empty());
  EXPECT_FALSE(file_of(store, "r2"));
  EXPECT_FALSE(store.indexed("r2"));
  EXPECT_TRUE(
      store.claim_due_transactions(created + 60, "", 1, -1, LaneClass::chess_refresh).empty());
  // A refresh created in the future is never purged.
  EXPECT_TRUE(file_of(store, "future"));
}

TEST_F(BacklogTest, NewListRefreshReplacesOlderOnesNoLaneWorksOn) {
  TransactionStore store = make_store();
  ASSERT_TRUE(store.enqueue_transaction(list_refresh("r1", "P", "a"), false, true, kNow));
  ASSERT_TRUE(store.enqueue_transaction(list_refresh("r2", "P", "a"), false, true, kNow));
  EXPECT_FALSE(file_of(store, "r1"));
  EXPECT_FALSE(store.indexed("r1"));
  // Another list or another peer is another key.
  ASSERT_TRUE(store.enqueue_transaction(list_refresh("other", "P", "b"), false, true, kNow));
  ASSERT_EQ(ids(store.claim_due_transactions(kNow, "", 1, -1, LaneClass::chess_refresh)).size(),
            1u);
  const std::vector<std::string> flying = store.in_flight_ids();
  ASSERT_EQ(flying.size(), 1u);
  // The one in flight stays.
  ASSERT_TRUE(store.enqueue_transaction(list_refresh("r3", "P", "a"), false, true, kNow));
  EXPECT_TRUE(file_of(store, flying[0]));
  EXPECT_TRUE(file_of(store, "r3"));
}

TEST_F(BacklogTest, EnqueueKeepsAnExistingFileAndRefusesWhatMayNotPersist) {
  TransactionStore store = make_store();
  ASSERT_TRUE(store.enqueue_transaction(packet("t", "p"), true, false, kNow));
  const std::string before = dir_.read("transactions/t.txn");
  EXPECT_NE(before.find("force_weak=1\n"), std::string::npos);
  EXPECT_NE(before.find("created_at=" + std::to_string(kNow) + "\n"), std::string::npos);
  EXPECT_TRUE(store.enqueue_transaction(packet("t", "other"), false, true, kNow + 5));
  EXPECT_EQ(dir_.read("transactions/t.txn"), before);

  EXPECT_FALSE(store.enqueue_transaction(packet("c", "p", "CONTROL", "HELLO"), false, true, kNow));
  EXPECT_FALSE(store.enqueue_transaction(packet("bad/id", "p"), false, true, kNow));
  EXPECT_FALSE(file_of(store, "c"));
}

TEST_F(BacklogTest, EnqueueAnswersFalseWhenTheFileCannotBeWritten) {
  TransactionStore store = make_store();
  fs::create_directories(dir_ / "transactions" / "w.txn.tmp" / "inner");
  EXPECT_FALSE(store.enqueue_transaction(packet("w", "p"), false, true, kNow));
  EXPECT_FALSE(file_of(store, "w"));
  EXPECT_FALSE(store.indexed("w"));
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back().rfind("TRANSACTION_SAVE_FAIL id=w", 0), 0u);
  // The folder cannot be made: a file stands in its place.
  testing::TempDir other;
  other.write("transactions", "x");
  TransactionStore blocked(other / "transactions", {}, chess_hooks());
  EXPECT_THROW((void)blocked.enqueue_transaction(packet("w", "p"), false, true, kNow),
               fs::filesystem_error);
}

TEST_F(BacklogTest, FileDeletedByHandIsDroppedWithoutDelivery) {
  TransactionStore store = make_store();
  ASSERT_TRUE(store.enqueue_transaction(packet("gone", "p"), false, true, kNow));
  fs::remove(store.make_transaction_path("gone"));
  EXPECT_TRUE(store.claim_due_transactions(kNow, "", 1, -1, LaneClass::ordinary).empty());
  EXPECT_FALSE(store.indexed("gone"));
  // Also at the end of an attempt.
  ASSERT_TRUE(store.enqueue_transaction(packet("acked", "p"), false, true, kNow));
  ASSERT_EQ(store.claim_due_transactions(kNow, "", 1, -1, LaneClass::ordinary).size(), 1u);
  fs::remove(store.make_transaction_path("acked"));
  store.finish_attempt("acked", kNow, std::nullopt);
  EXPECT_FALSE(store.indexed("acked"));
  EXPECT_TRUE(store.in_flight_ids().empty());
}

TEST_F(BacklogTest, MissingFolderLeavesNothingToClaim) {
  TransactionStore store = make_store();
  EXPECT_TRUE(store.claim_due_transactions(kNow, "", 1, -1, LaneClass::ordinary).empty());
  EXPECT_FALSE(fs::exists(dir_ / "transactions"));
  EXPECT_FALSE(store.find_transaction("nothing"));
  EXPECT_FALSE(store.find_transaction("../x"));
}

TEST_F(BacklogTest, TargetFilterServesOnePeer) {
  TransactionStore store = make_store();
  ASSERT_TRUE(store.enqueue_transaction(packet("a", "A"), false, false, kNow));
  ASSERT_TRUE(store.enqueue_transaction(packet("b", "B"), false, false, kNow));
  EXPECT_EQ(ids(store.claim_due_transactions(kNow, "B", 5, -1, LaneClass::ordinary)),
            std::vector<std::string>{"b"});
  auto found = store.find_transaction("a");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->packet.payload, "{}");
  EXPECT_TRUE(store.indexed("a")->packet.payload.empty()) << "the index keeps no payload";
}

TEST_F(BacklogTest, WakeLeavesTheFilesAndWhatAwaitsItsAcknowledgement) {
  TransactionStore store = make_store();
  ASSERT_TRUE(store.enqueue_transaction(packet("sent", "P"), false, false, kNow - 104));
  ASSERT_TRUE(store.enqueue_transaction(packet("missed", "P"), false, false, kNow - 103));
  ASSERT_TRUE(store.enqueue_transaction(packet("flying", "P"), false, false, kNow - 102));
  ASSERT_TRUE(store.enqueue_transaction(packet("due", "P"), false, false, kNow - 101));
  ASSERT_TRUE(store.enqueue_transaction(packet("other", "Q"), false, false, kNow - 100));
  // Claimed 5 s ago: "sent" went out, "missed" did not, "flying" is under way.
  auto claim_one = [&](const char* target) {
    return ids(store.claim_due_transactions(kNow - 5, target, 1, -1, LaneClass::ordinary));
  };
  ASSERT_EQ(claim_one("P"), std::vector<std::string>{"sent"});
  store.finish_attempt("sent", kNow - 5, std::nullopt, /*sent=*/true);
  ASSERT_EQ(claim_one("P"), std::vector<std::string>{"missed"});
  store.finish_attempt("missed", kNow - 5, std::nullopt, /*sent=*/false);
  ASSERT_EQ(claim_one("P"), std::vector<std::string>{"flying"});
  ASSERT_EQ(claim_one("Q"), std::vector<std::string>{"other"});
  store.finish_attempt("other", kNow - 5, std::nullopt, /*sent=*/false);
  const std::string missed_file = dir_.read("transactions/missed.txn");

  // "missed" and the one still due; never the one sent or the one in flight.
  EXPECT_EQ(store.expedite_transactions_for_peer("P", kWakeTransactionBound, kNow), 2);
  EXPECT_EQ(store.indexed("missed")->next_attempt, kNow);
  EXPECT_EQ(dir_.read("transactions/missed.txn"), missed_file) << "the index alone";
  EXPECT_GT(store.indexed("sent")->next_attempt, kNow);
  EXPECT_GT(store.indexed("flying")->next_attempt, kNow);
  EXPECT_GT(store.indexed("other")->next_attempt, kNow);
  store.expedite_transaction_for_peer("P", kNow);
  EXPECT_GT(store.indexed("sent")->next_attempt, kNow);
  EXPECT_EQ(store.expedite_transactions_for_peer("nobody", kWakeTransactionBound, kNow), 0);
  // A lane takes what the wake made due, the older first.
  EXPECT_EQ(ids(store.claim_due_transactions(kNow, "P", 1, -1, LaneClass::ordinary)),
            std::vector<std::string>{"missed"});
}

TEST_F(BacklogTest, ATargetHasAtMostEightSendsAwaitingAcknowledgement) {
  TransactionStore store = make_store();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(store.enqueue_transaction(packet("p" + std::to_string(i), "P"), false, true,
                                          kNow - 20 + i));
  }
  ASSERT_TRUE(store.enqueue_transaction(packet("q", "Q"), false, true, kNow - 30));
  auto claim_any = [&](std::int64_t now) {
    return ids(store.claim_due_transactions(now, "", 1, -1, LaneClass::ordinary));
  };
  std::vector<std::string> sent;
  for (int i = 0; i < kUnacknowledgedPerTarget; ++i) {
    const std::vector<std::string> one = claim_any(kNow);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(one[0][0], 'p') << "the newest first";
    store.finish_attempt(one[0], kNow, std::nullopt, /*sent=*/true);
    sent.push_back(one[0]);
  }
  // P's other two wait for a place; Q is not held up by P.
  EXPECT_EQ(claim_any(kNow), std::vector<std::string>{"q"});
  EXPECT_TRUE(claim_any(kNow).empty());
  // An acknowledgement frees a place; the one taken is in flight and holds it.
  ASSERT_TRUE(store.remove_transaction(sent[0]));
  const std::vector<std::string> next = claim_any(kNow);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(claim_any(kNow).empty());
  // An attempt that sent nothing holds no place.
  store.finish_attempt(next[0], kNow, std::nullopt, /*sent=*/false);
  EXPECT_EQ(claim_any(kNow).size(), 1u);
}

TEST_F(BacklogTest, TheEndOfAnAttemptWritesOnlyToBringTheFilesTimeForward) {
  TransactionStore store = make_store();
  ASSERT_TRUE(store.enqueue_transaction(packet("mail", "P"), false, true, kNow));
  ASSERT_TRUE(store.enqueue_transaction(chess_move("move", "P"), false, true, kNow));
  ASSERT_EQ(store.claim_due_transactions(kNow, "", 1, -1, LaneClass::ordinary).size(), 1u);
  const std::string claimed = dir_.read("transactions/mail.txn");
  store.finish_attempt("mail", kNow + 3, std::nullopt, /*sent=*/true);
  EXPECT_EQ(dir_.read("transactions/mail.txn"), claimed) << "the claim's back-off stays";
  EXPECT_EQ(store.indexed("mail")->next_attempt, kNow + 3 + transaction_retry_delay(1));
  EXPECT_EQ(store.load_transaction(store.make_transaction_path("mail"))->next_attempt,
            kNow + transaction_retry_delay(1));
  // A chess move's fixed delay is earlier than the claim's back-off: written.
  ASSERT_EQ(store.claim_due_transactions(kNow, "", 1, -1, LaneClass::gameplay).size(), 1u);
  store.finish_attempt("move", kNow, kGameplayTestDelay, /*sent=*/true);
  EXPECT_EQ(store.load_transaction(store.make_transaction_path("move"))->next_attempt,
            kNow + kGameplayTestDelay);
}

}  // namespace
}  // namespace node
