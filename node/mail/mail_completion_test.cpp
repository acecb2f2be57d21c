#include "node/mail/mail_completion.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "base/store_connection.h"
#include "node/mail/mail_test_util.h"
#include "platform/files/refused_file_cases_test_support.h"

namespace node {
namespace {

constexpr std::string_view kSender = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kReceiver = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

class MailCompletionTest : public MailDirTest {
 protected:
  void SetUp() override {
    MailDirTest::SetUp();
    store_ = std::make_unique<MailStore>(dir_, [] { return 1'700'000'000; });
  }
  std::string index_file() { return (dir_ / "mail" / "completed.sqlite").string(); }

  MailReceipt processed(std::string_view mail_id, std::string hash = std::string(64, 'a')) {
    MailReceipt r;
    r.id = "processed_" + std::string(mail_id);
    r.mail_id = mail_id;
    r.from = kReceiver;
    r.to = kSender;
    r.created = 500;
    r.status = "processed";
    r.content_hash = std::move(hash);
    return r;
  }
  MailMessage mail(std::string_view id) {
    MailMessage m;
    m.id = id;
    m.from = kSender;
    m.to = kReceiver;
    m.body = "body";
    return m;
  }
  // Raw SQL on the index file, as a damaged or foreign writer would leave it.
  void raw_sql(std::string_view sql) {
    std::filesystem::create_directories(dir_ / "mail");
    base::StoreConnection c;
    std::string error;
    ASSERT_TRUE(c.open(index_file(), "open", {sql}, &error)) << error;
  }

  std::unique_ptr<MailStore> store_;
};

TEST_F(MailCompletionTest, LookupWithoutIndexCreatesNothing) {
  EXPECT_FALSE(find_mail_completion(*store_, "m1"));
  EXPECT_FALSE(std::filesystem::exists(index_file()));
  raw_sql("CREATE TABLE other(x);");
  EXPECT_FALSE(find_mail_completion(*store_, "m1"));
}

// The index is read and written only as a regular file of this user
// reached by no link: anything else at its path is refused and left as it
// was.
TEST_F(MailCompletionTest, IndexOpensOnlyThisUsersOwnRegularFile) {
  for (const auto& c : platform::files::testing::make_refused_file_cases(
           dir_ / "cases", std::filesystem::path("mail") / "completed.sqlite")) {
    const auto before = platform::files::testing::describe_tree(c.folder);
    MailStore store(c.folder / "node", [] { return 1'700'000'000; });
    EXPECT_THROW(static_cast<void>(record_mail_completion(store, processed("m1"), true)),
                 std::runtime_error)
        << c.name;
    EXPECT_EQ(platform::files::testing::describe_tree(c.folder), before) << c.name;
  }
}

TEST_F(MailCompletionTest, RecordAndFindRows) {
  const MailReceipt r = processed("m.1");
  ASSERT_TRUE(record_mail_completion(*store_, r, true));
  std::optional<MailCompletion> row = find_mail_completion(*store_, "m.1");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->local_processed);
  EXPECT_EQ(row->record.id, "processed_m.1");
  EXPECT_EQ(row->record.type, "MAIL_RECEIPT");
  EXPECT_EQ(row->record.from, kReceiver);
  EXPECT_EQ(row->record.to, kSender);
  EXPECT_EQ(row->record.created, 500u);
  // The same parties and hash again: true, row untouched (local flag stays).
  MailReceipt again = r;
  again.created = 900;
  EXPECT_TRUE(record_mail_completion(*store_, again, false));
  EXPECT_EQ(find_mail_completion(*store_, "m.1")->record.created, 500u);
  EXPECT_TRUE(find_mail_completion(*store_, "m.1")->local_processed);
  EXPECT_FALSE(record_mail_completion(*store_, processed("m.1", std::string(64, 'b')), true));
  MailReceipt zero = processed("m2");
  zero.created = 0;  // refused by the CHECK rule
  EXPECT_FALSE(record_mail_completion(*store_, zero, true));
  EXPECT_FALSE(find_mail_completion(*store_, "m2"));
}

TEST_F(MailCompletionTest, BrokenRowsThrow) {
  raw_sql(
      "CREATE TABLE mail_completion(mail_id TEXT PRIMARY KEY, receiver TEXT, sender TEXT, "
      "confirmed_at INTEGER, content_hash TEXT, local_processed INTEGER);");
  const std::string good_hash(64, 'c');
  struct Case {
    std::string id, receiver, sender;
    std::int64_t confirmed_at;
    std::string hash;
  };
  const Case cases[] = {
      {"z", std::string(kReceiver), std::string(kSender), 0, good_hash},
      {"r", "not-a-node", std::string(kSender), 5, good_hash},
      {"h", std::string(kReceiver), std::string(kSender), 5, std::string(63, 'c')},
  };
  base::StoreConnection c;
  ASSERT_TRUE(c.open(index_file(), "open", {}, nullptr));
  for (const Case& k : cases) {
    {
      base::StoreLock lock(c);
      base::StoreStatement s(lock.handle(), "INSERT INTO mail_completion VALUES(?,?,?,?,?,0);",
                             nullptr);
      ASSERT_TRUE(s.bind_all_text({k.id, k.receiver, k.sender}));
      s.bind_int64(4, k.confirmed_at);
      s.bind_text(5, k.hash);
      ASSERT_TRUE(s.run(nullptr));
    }
    try {
      (void)find_mail_completion(*store_, k.id);
      ADD_FAILURE() << k.id;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid Mail completion index record");
    }
  }
}

TEST_F(MailCompletionTest, RecordFileFirstThenIndex) {
  ASSERT_TRUE(record_mail_completion(*store_, processed("m1"), false));
  EXPECT_TRUE(find_completion_record(*store_, "completed", "m1"));
  EXPECT_FALSE(find_completion_record(*store_, "processed", "m1"));  // local_processed 0
  EXPECT_FALSE(find_processed_mark(*store_, "m1"));
  EXPECT_TRUE(store_->find_completed_mail("m1"));
  // An invalid record file hides the row.
  write(dir_ / "mail" / "completed" / "m1.json", "{\"mail_id\": \"m1\"}");
  EXPECT_FALSE(find_completion_record(*store_, "completed", "m1"));
  EXPECT_FALSE(find_completion_record(*store_, "other", "m9"));
}

TEST_F(MailCompletionTest, MarkMailCompleted) {
  const MailReceipt r = processed("m1");
  EXPECT_FALSE(mark_mail_completed(*store_, r, 0));
  MailReceipt received = r;
  received.status = "received";
  EXPECT_FALSE(mark_mail_completed(*store_, received, 10));
  ASSERT_TRUE(mark_mail_completed(*store_, r, 10));
  const std::filesystem::path file = dir_ / "mail" / "completed" / "m1.json";
  const std::string first = read(file);
  EXPECT_EQ(store_->find_completed_mail("m1")->created, 10u);
  EXPECT_TRUE(mark_mail_completed(*store_, r, 20));
  EXPECT_EQ(read(file), first);  // written once
  EXPECT_FALSE(mark_mail_completed(*store_, processed("m1", std::string(64, 'e')), 20));
  EXPECT_EQ(read(file), first);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

TEST_F(MailCompletionTest, ProcessedReportIntake) {
  ASSERT_TRUE(store_->save_inbox_mail(mail("m.1")));
  ASSERT_TRUE(store_->save_inbox_mail(mail("m2")));
  const std::filesystem::path reports = dir_ / "mail" / "processed_reports";
  auto report = [&](std::string_view name, std::string_view mail_id, std::string_view from,
                    std::string_view to, std::string_view status) {
    MailReceipt r;
    r.mail_id = mail_id;
    r.from = from;
    r.to = to;
    r.status = status;
    r.created = 42;
    r.content_hash = "ignored";
    write(reports / name, write_receipt_json(r));
  };
  report("good.json", "m.1", kReceiver, kSender, "processed");
  report("swapped.json", "m2", kSender, kReceiver, "processed");
  report("unknown.json", "m9", kReceiver, kSender, "processed");
  report("received.json", "m2", kReceiver, kSender, "received");
  report("noid.json", "", kReceiver, kSender, "processed");
  report("good.txt", "m2", kReceiver, kSender, "processed");

  std::vector<MailReceipt> marks = collect_processed_receipts(*store_);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].mail_id, "m.1");
  EXPECT_EQ(marks[0].created, 42u);
  EXPECT_EQ(marks[0].content_hash, mail_content_hash(mail("m.1"), dir_));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "mail" / "processed" / "_m.2e1.json"));
  EXPECT_FALSE(std::filesystem::exists(reports / "good.json"));
  for (std::string_view kept :
       {"swapped.json", "unknown.json", "received.json", "noid.json", "good.txt"}) {
    EXPECT_TRUE(std::filesystem::exists(reports / kept)) << kept;
  }
  EXPECT_EQ(find_processed_mark(*store_, "m.1"), marks[0]);
  // Once completed, the mark is no longer listed.
  ASSERT_TRUE(mark_mail_completed(*store_, marks[0], 99));
  EXPECT_TRUE(collect_processed_receipts(*store_).empty());
}

TEST_F(MailCompletionTest, MarkFileNamedForAnotherIdIsNotListed) {
  ASSERT_TRUE(record_processed_mark(*store_, processed("m.2")));
  write(dir_ / "mail" / "processed" / "copy.json", write_receipt_json(processed("m3")));
  write(dir_ / "mail" / "processed" / "m4.json", "not a receipt");
  const std::vector<MailReceipt> marks = collect_processed_receipts(*store_);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].mail_id, "m.2");  // from m_2.json, its record file name
}

TEST_F(MailCompletionTest, ProcessedMarkRules) {
  MailReceipt r = processed("m1");
  r.content_hash = "";
  EXPECT_FALSE(record_processed_mark(*store_, r));
  r = processed("m1");
  ASSERT_TRUE(record_processed_mark(*store_, r));
  EXPECT_TRUE(record_processed_mark(*store_, r));
  EXPECT_FALSE(record_processed_mark(*store_, processed("m1", std::string(64, 'd'))));
  // A row with local_processed 1 counts as a mark once the files are gone.
  ASSERT_TRUE(record_mail_completion(*store_, processed("m3"), true));
  EXPECT_TRUE(find_processed_mark(*store_, "m3"));
}

TEST_F(MailCompletionTest, ReceiptMatchesMail) {
  const MailMessage m = mail("m1");
  MailReceipt r = processed("m1", mail_content_hash(m, dir_));
  EXPECT_TRUE(receipt_matches_mail(r, m, kReceiver, dir_));
  EXPECT_FALSE(receipt_matches_mail(r, m, kSender, dir_));  // sent by another node
  MailReceipt upper = r;
  for (char& c : upper.content_hash)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(receipt_matches_mail(upper, m, kReceiver, dir_));
  MailReceipt swapped = r;
  std::swap(swapped.from, swapped.to);
  EXPECT_FALSE(receipt_matches_mail(swapped, m, kReceiver, dir_));
  MailReceipt received = r;
  received.status = "received";
  EXPECT_FALSE(receipt_matches_mail(received, m, kReceiver, dir_));
}

}  // namespace
}  // namespace node
