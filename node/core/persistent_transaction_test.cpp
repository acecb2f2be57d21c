#include "node/core/persistent_transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "node/core/node_crypto.h"

namespace node {
namespace {

namespace fs = std::filesystem;

class TransactionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kiv_txn_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path folder() const { return dir_ / "transactions"; }

  TransactionStore make_store(CoalescingKeyFn key = {}) {
    return TransactionStore(
        folder(),
        [this](std::string_view kind, std::string_view text) {
          events_.push_back(std::string(kind) + " " + std::string(text));
        },
        std::move(key));
  }

  static PersistentTransaction record(const std::string& id, const std::string& to = "peer") {
    PersistentTransaction r;
    r.packet.id = id;
    r.packet.from = "me";
    r.packet.to = to;
    r.packet.category = "MAIL";
    r.packet.type = "MAIL_SEND";
    r.packet.timestamp = 1700000000;
    r.packet.payload = std::string("body\0with\nbytes\xff", 16);
    r.created_at = 1700000000;
    r.next_attempt = 1700000100;
    r.attempts = 3;
    r.force_weak = true;
    r.priority = false;
    return r;
  }

  void write_raw(const std::string& name, const std::string& text) {
    fs::create_directories(folder());
    std::ofstream(folder() / name, std::ios::binary) << text;
  }

  std::string read_raw(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  std::vector<std::string> events_;
};

TEST_F(TransactionStoreTest, SavedRecordLoadsBackWithItsFields) {
  TransactionStore store = make_store();
  const PersistentTransaction saved = record("tx-1");
  ASSERT_TRUE(store.save_transaction(store.make_transaction_path("tx-1"), saved));
  auto loaded = store.load_transaction(store.make_transaction_path("tx-1"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->created_at, saved.created_at);
  EXPECT_EQ(loaded->next_attempt, saved.next_attempt);
  EXPECT_EQ(loaded->attempts, 3);
  EXPECT_TRUE(loaded->force_weak);
  EXPECT_FALSE(loaded->priority);
  EXPECT_EQ(loaded->packet.id, "tx-1");
  EXPECT_EQ(loaded->packet.payload, saved.packet.payload);
  EXPECT_EQ(loaded->packet.category, "MAIL");
  EXPECT_TRUE(store.indexed("tx-1"));
  EXPECT_FALSE(fs::exists(store.make_transaction_path("tx-1").string() + ".tmp"));
}

TEST_F(TransactionStoreTest, TransactionsSurviveARestart) {
  {
    TransactionStore store = make_store();
    ASSERT_TRUE(store.save_transaction(store.make_transaction_path("a"), record("a")));
    ASSERT_TRUE(store.save_transaction(store.make_transaction_path("b"), record("b")));
  }
  TransactionStore restarted = make_store();
  EXPECT_EQ(restarted.restore_transactions([] { return true; }, 1700000500), 2);
  EXPECT_EQ(restarted.pending_ids(), (std::vector<std::string>{"a", "b"}));
  // A second restore finds both indexed already.
  EXPECT_EQ(restarted.restore_transactions([] { return true; }, 1700000500), 0);
}

TEST_F(TransactionStoreTest, FieldsReadTolerantly) {
  const std::string payload = encode_base64(serialize_packet(record("tol").packet));
  struct Case {
    std::string text;
    bool usable;
    std::int32_t attempts;
    bool priority;
  };
  const std::vector<Case> cases = {
      {"attempts=7x\npriority=true\npayload=" + payload + "\n", true, 7, false},
      {"priority=1\npriority=0\nattempts= -2\npayload=" + payload + "\n", true, -2, false},
      {"junk line\nversion=9\npriority=1\npayload=" + payload + "\n", true, 0, true},
      {"attempts=1\npriority=1\n", false, 0, false},
      {"payload=!!!not base64\n", false, 0, false},
  };
  TransactionStore store = make_store();
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "case" + std::to_string(n++) + ".txn";
    write_raw(name, c.text);
    auto loaded = store.load_transaction(folder() / name);
    ASSERT_EQ(loaded.has_value(), c.usable) << c.text;
    if (!loaded) continue;
    EXPECT_EQ(loaded->attempts, c.attempts) << c.text;
    EXPECT_EQ(loaded->priority, c.priority) << c.text;
    EXPECT_EQ(loaded->created_at, 0);
  }
}

TEST_F(TransactionStoreTest, RefusesBadIdsAndPacketsThatMayNotPersist) {
  EXPECT_TRUE(is_transaction_id(std::string(128, 'a')));
  EXPECT_FALSE(is_transaction_id(std::string(129, 'a')));
  EXPECT_FALSE(is_transaction_id("a.b"));
  EXPECT_FALSE(is_transaction_id(""));
  EXPECT_TRUE(is_transaction_id("Node_1-2"));

  TransactionStore store = make_store();
  PersistentTransaction dotted = record("bad.id");
  write_raw("dotted.txn", serialize_transaction(dotted));
  PersistentTransaction control = record("ctl");
  control.packet.category = "CONTROL";
  write_raw("ctl.txn", serialize_transaction(control));
  PersistentTransaction relay = record("relay");
  relay.packet.category = "RELAY";
  relay.packet.type = "RELAY_APPROVE";
  write_raw("relay.txn", serialize_transaction(relay));
  relay.packet.session_id = "s1";
  write_raw("session.txn", serialize_transaction(relay));
  write_raw("other.dat", serialize_transaction(record("other")));

  EXPECT_EQ(store.restore_transactions([] { return true; }, 1700000000), 1);
  EXPECT_EQ(store.pending_ids(), std::vector<std::string>{"relay"});
  // Refused files stay on disk.
  EXPECT_TRUE(fs::exists(folder() / "dotted.txn"));
  EXPECT_TRUE(fs::exists(folder() / "ctl.txn"));
}

TEST_F(TransactionStoreTest, StaleChessListRefreshesAreDeletedAtRestore) {
  auto key = [](const Packet& p) { return p.type == "REFRESH" ? p.to + "\nlist" : std::string(); };
  const std::int64_t now = 1700001000;
  struct Case {
    std::string id;
    std::int64_t created_at;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"young", now - 59, true}, {"stale", now - 60, false}, {"future", now + 100, true}};
  for (const Case& c : cases) {
    PersistentTransaction r = record(c.id);
    r.packet.category = "DATA";
    r.packet.type = "REFRESH";
    r.created_at = c.created_at;
    write_raw(c.id + ".txn", serialize_transaction(r));
  }
  TransactionStore store = make_store(key);
  EXPECT_EQ(store.restore_transactions([] { return true; }, now), 2);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(folder() / (c.id + ".txn")), c.kept) << c.id;
    EXPECT_EQ(store.indexed(c.id).has_value(), c.kept) << c.id;
  }
}

TEST_F(TransactionStoreTest, ExpediteRotatesThroughAPeersTransactions) {
  TransactionStore store = make_store();
  for (const char* id : {"d", "b", "a", "c"}) {
    ASSERT_TRUE(store.save_transaction(store.make_transaction_path(id), record(id, "peer")));
  }
  ASSERT_TRUE(store.save_transaction(store.make_transaction_path("z"), record("z", "other")));
  auto due = [&](const std::string& id) { return store.indexed(id)->next_attempt; };
  EXPECT_EQ(store.expedite_transactions_for_peer("peer", 2, 1), 2);
  EXPECT_EQ(due("a"), 1);
  EXPECT_EQ(due("b"), 1);
  EXPECT_NE(due("c"), 1);
  EXPECT_EQ(store.expedite_transactions_for_peer("peer", 2, 2), 2);
  EXPECT_EQ(due("c"), 2);
  EXPECT_EQ(due("d"), 2);
  EXPECT_EQ(store.expedite_transactions_for_peer("peer", 2, 3), 2);
  EXPECT_EQ(due("a"), 3);
  EXPECT_EQ(due("b"), 3);
  EXPECT_NE(due("z"), 3);
  // The index alone: the claim that follows writes the file.
  EXPECT_EQ(store.load_transaction(store.make_transaction_path("a"))->next_attempt,
            record("a", "peer").next_attempt);
}

TEST_F(TransactionStoreTest, TransactionBeingAttemptedIsNotExpedited) {
  TransactionStore store = make_store();
  ASSERT_TRUE(store.save_transaction(store.make_transaction_path("a"), record("a")));
  ASSERT_TRUE(store.save_transaction(store.make_transaction_path("b"), record("b")));
  store.begin_attempt("a");
  store.expedite_transaction_for_peer("peer", 5);
  EXPECT_NE(store.indexed("a")->next_attempt, 5);
  EXPECT_EQ(store.indexed("b")->next_attempt, 5);
  EXPECT_EQ(store.expedite_transactions_for_peer("peer", 8, 6), 1);
  EXPECT_NE(store.indexed("a")->next_attempt, 6);
}

TEST_F(TransactionStoreTest, FailedWriteKeepsTheOldFile) {
  TransactionStore store = make_store();
  const fs::path path = store.make_transaction_path("keep");
  ASSERT_TRUE(store.save_transaction(path, record("keep")));
  const std::string before = read_raw(path);
  // A folder in the way of the temporary file makes the write fail.
  fs::create_directories(path.string() + ".tmp");
  PersistentTransaction changed = record("keep");
  changed.attempts = 99;
  EXPECT_FALSE(store.save_transaction(path, changed));
  EXPECT_EQ(read_raw(path), before);
  EXPECT_EQ(store.indexed("keep")->attempts, 3);
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back().rfind("TRANSACTION_SAVE_FAIL id=keep", 0), 0u);
}

// A write killed between its temporary file and the rename leaves
// "<id>.txn.tmp" behind; the sweep at start takes exactly those and leaves
// the records, other files and anything not of that form.
TEST_F(TransactionStoreTest, LeftOverTemporaryFilesGoAndNothingElse) {
  TransactionStore store = make_store();
  ASSERT_TRUE(store.save_transaction(store.make_transaction_path("kept"), record("kept")));
  const std::string valid = read_raw(store.make_transaction_path("kept"));
  write_raw("killed.txn.tmp", valid);
  write_raw("half-written.txn.tmp", valid.substr(0, 20));
  const std::vector<std::string> kept = {"kept.txn", "notes.tmp",        "a b.txn.tmp",
                                         ".txn.tmp", "kept.txn.tmp.old", "other.txt.tmp"};
  for (const std::string& name : kept) {
    if (name != "kept.txn") write_raw(name, "x");
  }
  fs::create_directories(folder() / "folder.txn.tmp");
  fs::create_symlink(dir_ / "outside", folder() / "link.txn.tmp");
  std::ofstream(dir_ / "outside") << "not the store's";

  EXPECT_EQ(store.remove_left_over_temporaries(), 2);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {"folder.txn.tmp", "link.txn.tmp"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(fs::exists(dir_ / "outside"));
  EXPECT_EQ(make_store().restore_transactions({}, 1700000000), 1);
  // A folder that is not there yet has nothing to sweep.
  fs::remove_all(folder());
  EXPECT_EQ(store.remove_left_over_temporaries(), 0);
}

TEST_F(TransactionStoreTest, RemoveForgetsIndexAndFile) {
  TransactionStore store = make_store();
  PersistentTransaction r = record("gone");
  r.mail_key = "mail-1";
  ASSERT_TRUE(store.save_transaction(store.make_transaction_path("gone"), r));
  EXPECT_TRUE(store.remove_transaction("gone"));
  EXPECT_FALSE(store.indexed("gone"));
  EXPECT_FALSE(fs::exists(store.make_transaction_path("gone")));
  EXPECT_FALSE(store.remove_transaction("gone"));
  EXPECT_FALSE(store.unindex_transaction("gone"));
}

}  // namespace
}  // namespace node
