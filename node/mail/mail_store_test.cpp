#include "node/mail/mail_store.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>

#include "node/mail/mail_completion.h"
#include "node/mail/mail_test_util.h"

namespace node {
namespace {

constexpr std::string_view kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class MailStoreTest : public MailDirTest {
 protected:
  void SetUp() override {
    MailDirTest::SetUp();
    store_ = std::make_unique<MailStore>(dir_, [this] { return now_; });
  }
  MailMessage mail(std::string_view id, std::uint64_t created = 100) {
    MailMessage m;
    m.id = id;
    m.from = kA;
    m.to = kB;
    m.created = created;
    m.subject = "s";
    m.body = "b";
    return m;
  }
  std::filesystem::path mail_dir(std::string_view folder) { return dir_ / "mail" / folder; }

  std::int64_t now_ = 1'700'000'000;
  std::unique_ptr<MailStore> store_;
};

TEST(MailNames, RecordFileNamesAndFolderNames) {
  EXPECT_EQ(record_file_name("a.b/c"), "a_b_c");
  EXPECT_EQ(record_file_name(""), "mail");
  EXPECT_EQ(record_file_name("caf\xc3\xa9-_"), "caf__-_");
  EXPECT_EQ(mail_record_path("x", "a.b"), std::filesystem::path("x/_a.2eb.json"));
  EXPECT_EQ(mail_record_path("x", "mail_1_ab-c"), std::filesystem::path("x/mail_1_ab-c.json"));
  EXPECT_EQ(mail_folder_by_name("Outbox"), "outbox");
  EXPECT_EQ(mail_folder_by_name("RECEIPTS"), "receipts");
  EXPECT_EQ(mail_folder_by_name("letters"), "inbox");
  EXPECT_EQ(mail_folder_by_name(""), "inbox");
  MailStore store("/n");
  EXPECT_EQ(store.mail_folder_path("Inbox"), std::filesystem::path());
  EXPECT_EQ(store.mail_folder_path("relay"), std::filesystem::path("/n/mail/relay"));
  EXPECT_EQ(store.mail_folder_path("files"), std::filesystem::path());
}

TEST(MailNames, NewMailIdAndMessage) {
  const std::string id = new_mail_id("", "x y", 1700000000);
  EXPECT_TRUE(std::regex_match(id, std::regex("mail_1700000000_[0-9a-f]{16}_mail_x_y"))) << id;
  EXPECT_NE(new_mail_id("a", "b", 1), new_mail_id("a", "b", 1));
  const MailMessage m = new_mail_message("f", "t", "s", "b", {{"link", "", "", "v", "", 0}}, 20, 5);
  EXPECT_TRUE(m.id.starts_with("mail_5_"));
  EXPECT_EQ(m.type, "MAIL");
  EXPECT_EQ(m.created, 5u);
  EXPECT_EQ(m.ttl, 20);
  EXPECT_EQ(m.attachments.size(), 1u);
}

TEST(MailNames, ListEntryStatus) {
  MailMessage m;
  m.id = "x";
  m.attempts = 3;
  EXPECT_EQ(mail_list_entry("outbox", m).status, "queued");
  EXPECT_EQ(mail_list_entry("sent", m).status, "sent");
  EXPECT_EQ(mail_list_entry("relay", m).status, "held");
  EXPECT_EQ(mail_list_entry("inbox", m).status, "received");
  EXPECT_EQ(mail_list_entry("other", m).status, "received");
  EXPECT_EQ(mail_list_entry("relay", m).attempts, 3);
}

TEST_F(MailStoreTest, FoldersAndRecordFiles) {
  EXPECT_FALSE(store_->find_mail("x"));
  for (std::string_view f : {"inbox", "outbox", "relay", "sent", "receipts", "attachments"}) {
    EXPECT_TRUE(std::filesystem::is_directory(mail_dir(f))) << f;
  }
  ASSERT_TRUE(store_->save_inbox_mail(mail("m1", 10)));
  ASSERT_TRUE(store_->save_inbox_mail(mail("m2", 30)));
  write(mail_dir("inbox") / "x.JSON", write_mail_json(mail("x1")));
  write(mail_dir("inbox") / "x.json.bak", write_mail_json(mail("x2")));
  std::filesystem::create_directories(mail_dir("inbox") / "y.json");
  write(mail_dir("inbox") / "empty.json", "");
  std::vector<std::string> ids;
  for (const MailMessage& m : store_->list_mail_folder("inbox")) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m2", "m1"}));
  EXPECT_TRUE(store_->list_mail_folder("Inbox").empty());
  EXPECT_TRUE(store_->list_mail_folder("receipts").empty());
  EXPECT_EQ(read(mail_dir("inbox") / "m1.json"), write_mail_json(mail("m1", 10)));
}

// Ids that differ only in bytes outside A-Z a-z 0-9 - _ have files of their
// own: a mail whose id a third party knows cannot be taken by a look-alike.
TEST(MailNames, DistinctIdsHaveDistinctFiles) {
  const std::vector<std::string> ids = {"a.b", "a_b",         "a/b",   "a.2eb", "_a.2eb",
                                        "a%b", "a\nb",        "",      "_",     ".",
                                        "_.",  "caf\xc3\xa9", "caf__", "a..b"};
  std::set<std::string> names;
  for (const std::string& id : ids) {
    const std::string name = mail_record_file_name(id);
    EXPECT_TRUE(names.insert(name).second) << id;
    EXPECT_EQ(
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_."),
        std::string::npos)
        << id;
    EXPECT_NE(name.front(), '.') << id;
  }
}

TEST_F(MailStoreTest, FindMailByFileNameAndFolderOrder) {
  // a_b.json is the file of a_b only; a.b has its own.
  write(mail_dir("sent") / "a_b.json", write_mail_json(mail("a_b")));
  EXPECT_FALSE(store_->find_mail("a.b"));
  EXPECT_EQ(store_->find_mail("a_b")->id, "a_b");
  ASSERT_TRUE(store_->save_inbox_mail(mail("a.b")));
  EXPECT_EQ(read(mail_dir("inbox") / "_a.2eb.json"), write_mail_json(mail("a.b")));
  EXPECT_EQ(store_->find_mail("a.b")->id, "a.b");
  EXPECT_EQ(store_->find_mail("a_b")->id, "a_b");
}

TEST_F(MailStoreTest, FilesNamedBeforeIdsWereEscapedAreStillFound) {
  write(mail_dir("sent") / "x_y.json", write_mail_json(mail("x.y")));
  ASSERT_TRUE(store_->find_mail("x.y"));
  EXPECT_EQ(store_->find_mail("x.y")->id, "x.y");
  EXPECT_FALSE(store_->find_mail("x/y"));       // the old file holds another id
  write(mail_dir("inbox") / "x_y.json", "{}");  // no id: skipped, next folder
  EXPECT_EQ(store_->find_mail("x.y")->id, "x.y");
  EXPECT_TRUE(store_->delete_mail_files("x.y"));
  EXPECT_FALSE(std::filesystem::exists(mail_dir("sent") / "x_y.json"));
}

TEST_F(MailStoreTest, SaveOutboxRules) {
  MailMessage m = mail("m1");
  ASSERT_TRUE(store_->save_outbox_mail(m));
  MailMessage retried = m;
  retried.attempts = 4;
  EXPECT_TRUE(store_->save_outbox_mail(retried));
  EXPECT_EQ(store_->list_outbox_mails()[0].attempts, 4);
  MailMessage other = m;
  other.body = "different";
  EXPECT_FALSE(store_->save_outbox_mail(other));
  EXPECT_FALSE(store_->save_relay_mail(other));
  // A completed mail id is accepted and nothing is written.
  MailReceipt done;
  done.mail_id = "c1";
  done.from = kB;
  done.to = kA;
  done.status = "processed";
  done.content_hash = std::string(64, 'f');
  ASSERT_TRUE(mark_mail_completed(*store_, done, 5));
  EXPECT_TRUE(store_->save_outbox_mail(mail("c1")));
  EXPECT_TRUE(store_->save_inbox_mail(mail("c1")));
  EXPECT_FALSE(std::filesystem::exists(mail_dir("outbox") / "c1.json"));
  EXPECT_FALSE(std::filesystem::exists(mail_dir("inbox") / "c1.json"));
}

TEST_F(MailStoreTest, OutboxOldestFirstAndMoveToSent) {
  ASSERT_TRUE(store_->save_outbox_mail(mail("late", 50)));
  ASSERT_TRUE(store_->save_outbox_mail(mail("early", 10)));
  EXPECT_EQ(store_->list_outbox_mails()[0].id, "early");
  EXPECT_FALSE(store_->move_outbox_mail_to_sent("none"));
  write(mail_dir("sent") / "early.json", "old");
  EXPECT_TRUE(store_->move_outbox_mail_to_sent("early"));
  EXPECT_EQ(store_->list_mail_folder("sent")[0].id, "early");
  EXPECT_FALSE(std::filesystem::exists(mail_dir("outbox") / "early.json"));
}

TEST_F(MailStoreTest, ReceiptsDeleteAndDelivered) {
  const MailReceipt r = store_->store_mail_receipt(mail("m1"), kB, "received");
  EXPECT_EQ(r.id, "receipt_m1");
  EXPECT_EQ(r.from, kB);
  EXPECT_EQ(r.to, kA);
  EXPECT_EQ(r.created, static_cast<std::uint64_t>(now_));
  EXPECT_EQ(r.content_hash, "");
  EXPECT_EQ(store_->load_receipt("receipt_m1"), r);
  EXPECT_FALSE(store_->load_receipt("receipt_m2"));
  EXPECT_FALSE(store_->delete_mail_files("nothing"));
  ASSERT_TRUE(store_->save_inbox_mail(mail("m1")));
  EXPECT_TRUE(store_->delete_mail_files("m1"));
  EXPECT_FALSE(store_->find_mail("m1"));
  EXPECT_FALSE(store_->is_mail_delivered("m1"));
  ASSERT_TRUE(mark_mail_delivered(*store_, "m1"));
  ASSERT_TRUE(mark_mail_delivered(*store_, "m1"));
  EXPECT_EQ(read(mail_dir("delivered") / "m1.json"), "received\n");
  EXPECT_TRUE(store_->is_mail_delivered("m1"));
}

TEST_F(MailStoreTest, ViewDetails) {
  ASSERT_TRUE(store_->save_inbox_mail(mail("m1")));
  now_ = 10;
  (void)store_->store_mail_receipt(mail("m1"), kB, "received");
  MailReceipt second;
  second.id = "r2";
  second.mail_id = "m1";
  second.created = 20;
  ASSERT_TRUE(store_->save_receipt(second));
  MailViewDetails d = store_->mail_view_details("m1");
  EXPECT_TRUE(d.found);
  EXPECT_FALSE(d.is_receipt);
  ASSERT_EQ(d.receipts.size(), 2u);
  EXPECT_EQ(d.receipts[0].id, "r2");  // newest first
  d = store_->mail_view_details("receipt_m1");
  EXPECT_TRUE(d.is_receipt);
  EXPECT_EQ(d.folder, "receipts");
  EXPECT_EQ(d.subject, "m1");
  EXPECT_EQ(d.status, "received");
  EXPECT_FALSE(store_->mail_view_details("none").found);
}

TEST_F(MailStoreTest, QueuedMailWalk) {
  ASSERT_TRUE(store_->save_outbox_mail(mail("o1")));
  ASSERT_TRUE(store_->save_relay_mail(mail("r1")));
  write(mail_dir("outbox") / "note.txt", "x");
  for (bool include_relay : {false, true}) {
    QueuedMailWalk walk;
    walk.include_relay = include_relay;
    open_mail_queue_iterator(walk, *store_);
    std::vector<std::string> names;
    while (auto file = next_queued_mail_file(walk, *store_)) names.push_back(file->filename());
    EXPECT_EQ(names, include_relay ? (std::vector<std::string>{"o1.json", "r1.json"})
                                   : (std::vector<std::string>{"o1.json"}));
    EXPECT_EQ(walk.stage, 2);
    EXPECT_FALSE(next_queued_mail_file(walk, *store_));  // done until restarted
  }
}

TEST_F(MailStoreTest, FolderCreationFailureThrows) {
  write(dir_ / "mail", "a file where the folder should be");
  try {
    (void)store_->find_mail("x");
    FAIL();
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("create_directories"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace node

namespace node {
namespace {

TEST_F(MailDirTest, StoresOfOneDirectoryShareOneLock) {
  MailStore first(dir_);
  MailStore second(dir_ / ".");
  MailStore other(dir_ / "elsewhere");
  EXPECT_EQ(&first.mutex(), &second.mutex());
  EXPECT_NE(&first.mutex(), &other.mutex());
  // While one store works, the other waits (another thread tries it).
  std::unique_lock<std::recursive_mutex> held(first.mutex());
  bool taken = true;
  std::thread([&] {
    taken = second.mutex().try_lock();
    if (taken) second.mutex().unlock();
  }).join();
  EXPECT_FALSE(taken);
}

TEST(MailStoreIds, IdsLongerThanAFileNameCannotBeStored) {
  EXPECT_TRUE(is_storable_record_id(std::string(242, 'a')));
  EXPECT_FALSE(is_storable_record_id(std::string(243, 'a')));
  // Escaped bytes take three bytes of the name.
  EXPECT_TRUE(is_storable_record_id(std::string(80, '.')));
  EXPECT_FALSE(is_storable_record_id(std::string(81, '.')));
}

}  // namespace
}  // namespace node
