#include "node/mail/mail_maintenance.h"

#include <gtest/gtest.h>

#include "node/mail/mail_completion.h"
#include "node/mail/mail_receive.h"
#include "node/mail/mail_test_util.h"

namespace node {
namespace {

namespace fs = std::filesystem;
const std::string kSender = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kDay = 86400;

class MailCleanupTest : public MailNodeTest {
 protected:
  // An inbox mail from kSender, its attachment files written to mail/files
  // (named as received attachments are), completed at `confirmed_at`.
  MailMessage completed_mail(const std::string& id, std::uint64_t confirmed_at,
                             const std::vector<std::string>& files = {}) {
    MailMessage m;
    m.id = id;
    m.from = kSender;
    m.to = own_id();
    m.created = kNow;
    m.body = "body " + id;
    for (const std::string& name : files) {
      write(dir_ / "mail" / "files" / name, "bytes of " + name);
      MailAttachment a;
      a.kind = "file";
      a.name = name;
      a.encoding = "local_path";
      a.value = "mail/files/" + name;
      m.attachments.push_back(a);
    }
    EXPECT_TRUE(store_->save_inbox_mail(m));
    complete(m, confirmed_at);
    return m;
  }
  void complete(const MailMessage& m, std::uint64_t confirmed_at) {
    MailReceipt r;
    r.id = "processed_" + m.id;
    r.mail_id = m.id;
    r.from = m.to;
    r.to = m.from;
    r.status = "processed";
    r.content_hash = mail_content_hash(m, dir_);
    ASSERT_EQ(r.content_hash.size(), 64u);
    ASSERT_TRUE(mark_mail_completed(*store_, r, confirmed_at));
  }
  bool exists(const fs::path& relative) { return fs::exists(dir_ / relative); }
  bool compacted(const std::string& id) { return find_mail_completion(*store_, id).has_value(); }
  MailCleanupCounts clean(std::int64_t now, std::uint32_t limit = 100) {
    return run_mail_cleanup_plan(*store_, now, limit);
  }
};

TEST_F(MailCleanupTest, WithoutCompletedFolderNothingIsCounted) {
  const MailCleanupCounts counts = clean(kNow);
  EXPECT_EQ(counts.containers, 0u);
  EXPECT_EQ(counts.files, 0u);
  EXPECT_EQ(counts.bytes, 0u);
}

TEST_F(MailCleanupTest, RecordsAreCompactedAtExactlyThreeDays) {
  const std::int64_t now = kNow + 10 * kDay;
  completed_mail("mail_young", now - 259199);
  completed_mail("mail_future", now + 5);
  completed_mail("mail_old", now - 259200, {"mail_old_0_a.txt"});
  completed_mail("mail_kept", now - 300000);
  write(dir_ / "mail" / "cleaned" / "mail_kept.json", "");
  const std::uintmax_t bytes = fs::file_size(dir_ / "mail" / "inbox" / "mail_old.json") +
                               fs::file_size(dir_ / "mail" / "files" / "mail_old_0_a.txt");

  const MailCleanupCounts counts = clean(now);
  EXPECT_EQ(counts.containers, 1u);
  EXPECT_EQ(counts.files, 2u);  // the inbox mail and its attachment
  EXPECT_EQ(counts.bytes, bytes);
  EXPECT_TRUE(compacted("mail_old"));
  EXPECT_FALSE(exists("mail/inbox/mail_old.json"));
  EXPECT_FALSE(exists("mail/files/mail_old_0_a.txt"));
  EXPECT_FALSE(exists("mail/completed/mail_old.json"));
  EXPECT_FALSE(exists("mail/cleanup_plans/mail_old.json"));
  EXPECT_TRUE(store_->find_completed_mail("mail_old"));  // from the index now
  for (const char* id : {"mail_young", "mail_future", "mail_kept"}) {
    EXPECT_FALSE(compacted(id)) << id;
    EXPECT_TRUE(exists(std::string("mail/inbox/") + id + ".json")) << id;
    EXPECT_TRUE(exists(std::string("mail/completed/") + id + ".json")) << id;
  }
}

TEST_F(MailCleanupTest, CompactedRecordLosesOnlyItsRecordFiles) {
  completed_mail("mail_c", kNow);
  MailReceipt row = *store_->find_completed_mail("mail_c");
  ASSERT_TRUE(record_mail_completion(*store_, row, false));
  const MailCleanupCounts counts = clean(kNow + 1);  // far too young, but compacted
  EXPECT_EQ(counts.containers, 0u);
  EXPECT_FALSE(exists("mail/completed/mail_c.json"));
  EXPECT_TRUE(exists("mail/inbox/mail_c.json"));
}

TEST_F(MailCleanupTest, MailThatDiffersFromItsRecordIsLeftWhole) {
  MailMessage m = completed_mail("mail_x", kNow, {"mail_x_0_a.txt"});
  m.body = "changed";
  write(dir_ / "mail" / "inbox" / "mail_x.json", mail_json_text(m));
  EXPECT_EQ(clean(kNow + 4 * kDay).files, 0u);
  EXPECT_TRUE(exists("mail/inbox/mail_x.json"));
  EXPECT_TRUE(exists("mail/files/mail_x_0_a.txt"));
  EXPECT_TRUE(exists("mail/completed/mail_x.json"));
  EXPECT_FALSE(exists("mail/cleanup_plans/mail_x.json"));
  EXPECT_FALSE(compacted("mail_x"));
}

TEST_F(MailCleanupTest, SharedAttachmentOutlivesTheFirstOfItsMails) {
  completed_mail("mail_s1", kNow, {"shared.bin"});
  completed_mail("mail_s2", kNow + kDay, {"shared.bin"});
  write(dir_ / "mail" / "files" / "mail_s1_9_extra", "unreferenced, ours by name");
  write(dir_ / "mail" / "files" / "old_mail_s1_x", "only contains the name");
  clean(kNow + 3 * kDay + 10);  // only mail_s1 is old enough
  EXPECT_TRUE(compacted("mail_s1"));
  EXPECT_TRUE(exists("mail/files/shared.bin"));
  EXPECT_FALSE(exists("mail/files/mail_s1_9_extra"));
  EXPECT_TRUE(exists("mail/files/old_mail_s1_x"));
  clean(kNow + 4 * kDay + 10);
  EXPECT_TRUE(compacted("mail_s2"));
  EXPECT_FALSE(exists("mail/files/shared.bin"));
  EXPECT_TRUE(exists("mail/files/old_mail_s1_x"));
}

TEST_F(MailCleanupTest, LinksAreNeverFollowedNorDeleted) {
  completed_mail("mail_l", kNow, {"mail_l_0_a.txt"});
  write(dir_ / "outside" / "victim", "must stay");
  fs::create_symlink(dir_ / "outside" / "victim", dir_ / "mail" / "files" / "mail_l_1_link");
  clean(kNow + 3 * kDay);
  EXPECT_TRUE(compacted("mail_l"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / "mail" / "files" / "mail_l_1_link")));
  EXPECT_EQ(read(dir_ / "outside" / "victim"), "must stay");
}

TEST_F(MailCleanupTest, LinkedFilesFolderStopsEveryMailWithFiles) {
  completed_mail("mail_k", kNow, {"mail_k_0_a.txt"});
  completed_mail("mail_plain", kNow);
  fs::rename(dir_ / "mail" / "files", dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "mail" / "files");
  clean(kNow + 3 * kDay);
  EXPECT_FALSE(compacted("mail_k"));
  EXPECT_TRUE(exists("mail/inbox/mail_k.json"));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "mail_k_0_a.txt"));
  EXPECT_TRUE(compacted("mail_plain"));
}

TEST_F(MailCleanupTest, PlanEntryOutsideTheFilesFolderIsNeverDeleted) {
  completed_mail("mail_p", kNow);
  write(dir_ / "outside.txt", "must stay");
  write(dir_ / "mail" / "files" / "sub" / "inner.txt", "must stay too");
  MailMessage plan;
  plan.type = "MAIL_CLEANUP_PLAN";
  plan.id = "mail_p";
  plan.from = kSender;
  plan.to = own_id();
  for (const fs::path& target : {dir_ / "outside.txt", dir_ / "mail" / "files" / "sub" / "inner.txt",
                                 dir_ / "mail" / "files" / ".." / ".." / "outside.txt"}) {
    MailAttachment a;
    a.kind = "file";
    a.encoding = "local_path";
    a.value = target.string();
    plan.attachments.push_back(a);
  }
  ASSERT_TRUE(store_->write_record_file_durably("cleanup_plans", "mail_p", mail_json_text(plan)));
  EXPECT_EQ(clean(kNow + 3 * kDay).containers, 0u);
  EXPECT_EQ(read(dir_ / "outside.txt"), "must stay");
  EXPECT_EQ(read(dir_ / "mail" / "files" / "sub" / "inner.txt"), "must stay too");
  EXPECT_FALSE(compacted("mail_p"));
  EXPECT_TRUE(exists("mail/completed/mail_p.json"));
}

// The states a pass leaves when the node is killed between its steps: the
// next pass finishes the work and keeps the file another mail still uses.
TEST_F(MailCleanupTest, PassStoppedBetweenStepsIsFinishedByTheNext) {
  struct Case {
    const char* name;
    bool mail_files_gone;
    bool attachments_gone;
    bool row_written;
  };
  const Case cases[] = {
      {"after the plan", false, false, false},
      {"after the mail files", true, false, false},
      {"after the attachments", true, true, false},
      {"after the index row", true, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "mail_k" + std::to_string(++n);
    const std::string own = id + "_0_a.txt";
    const std::string shared = "shared" + std::to_string(n);
    completed_mail(id, kNow, {own, shared});
    // Another mail, not completed, names the shared file too.
    completed_mail(id + "_twin", kNow, {shared});
    fs::remove(dir_ / "mail" / "completed" / (id + "_twin.json"));

    // What the first pass wrote before it was stopped: the plan lists the
    // file only this mail uses.
    MailMessage plan;
    plan.type = "MAIL_CLEANUP_PLAN";
    plan.id = id;
    plan.from = kSender;
    plan.to = own_id();
    MailAttachment entry;
    entry.kind = "file";
    entry.encoding = "local_path";
    entry.value = (dir_ / "mail" / "files" / own).string();
    plan.attachments.push_back(entry);
    ASSERT_TRUE(store_->write_record_file_durably("cleanup_plans", id, mail_json_text(plan)));
    if (c.mail_files_gone) fs::remove(dir_ / "mail" / "inbox" / (id + ".json"));
    if (c.attachments_gone) fs::remove(dir_ / "mail" / "files" / own);
    if (c.row_written) {
      ASSERT_TRUE(record_mail_completion(*store_, *store_->find_completed_mail(id), false));
    }

    clean(kNow + 3 * kDay + 1);
    EXPECT_TRUE(compacted(id)) << c.name;
    EXPECT_FALSE(exists("mail/inbox/" + id + ".json")) << c.name;
    EXPECT_FALSE(exists("mail/files/" + own)) << c.name;
    EXPECT_TRUE(exists("mail/files/" + shared)) << c.name;
    EXPECT_TRUE(exists("mail/inbox/" + id + "_twin.json")) << c.name;
    EXPECT_FALSE(exists("mail/cleanup_plans/" + id + ".json")) << c.name;
    EXPECT_FALSE(exists("mail/completed/" + id + ".json")) << c.name;
  }
}

TEST_F(MailCleanupTest, APassLooksAtTheOldestHundred) {
  for (int i = 0; i < 150; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "mail_n%03d", i);
    completed_mail(id, kNow + static_cast<std::uint64_t>(i));
  }
  // The oldest is passed over (its mail differs) and still uses up a place.
  MailMessage changed = parse_mail_json(read(dir_ / "mail" / "inbox" / "mail_n000.json"));
  changed.body = "changed";
  write(dir_ / "mail" / "inbox" / "mail_n000.json", mail_json_text(changed));
  EXPECT_EQ(clean(kNow + 4 * kDay).containers, 99u);
  EXPECT_TRUE(compacted("mail_n099"));
  EXPECT_FALSE(compacted("mail_n100"));
  EXPECT_EQ(clean(kNow + 4 * kDay, 500).containers, 50u);
}

TEST_F(MailCleanupTest, MaintenanceSendsProcessedReceiptsEveryThirtySeconds) {
  MailMessage m;
  m.id = "mail_m";
  m.from = kSender;
  m.to = own_id();
  m.body = "to process";
  ASSERT_TRUE(store_->save_inbox_mail(m));
  MailReceipt report;
  report.id = "report_mail_m";
  report.mail_id = "mail_m";
  report.from = own_id();
  report.to = kSender;
  report.status = "processed";
  ASSERT_TRUE(store_->write_receipt_record("processed_reports", report));

  const auto t0 = std::chrono::steady_clock::now();
  MailMaintenance steps(false, t0);
  steps.run_due_steps(*node_, *sender_, t0);
  EXPECT_EQ(events_of("MAIL_CLEANUP"), std::vector<std::string>{"containers=0 files=0 bytes=0"});
  const std::string id = processed_receipt_packet_id(
      MailReceipt{.mail_id = "mail_m", .status = "processed"}, kSender);
  ASSERT_TRUE(node_->transactions().find_transaction(id));
  EXPECT_EQ(parse_receipt_json(node_->transactions().find_transaction(id)->packet.payload).status,
            "processed");
  ASSERT_TRUE(node_->transactions().remove_transaction(id));
  steps.run_due_steps(*node_, *sender_, t0 + std::chrono::seconds(29));
  EXPECT_FALSE(node_->transactions().find_transaction(id));
  steps.run_due_steps(*node_, *sender_, t0 + std::chrono::seconds(30));
  EXPECT_TRUE(node_->transactions().find_transaction(id));
  // The cleanup ran once: this node was not in bootstrap mode.
  steps.run_due_steps(*node_, *sender_, t0 + std::chrono::hours(2));
  EXPECT_EQ(events_of("MAIL_CLEANUP").size(), 1u);
}

TEST_F(MailCleanupTest, FailedCleanupIsLoggedAndRunsAgain) {
  completed_mail("mail_e", kNow);
  fs::permissions(dir_ / "mail" / "completed", fs::perms::none);
  const auto t0 = std::chrono::steady_clock::now();
  MailMaintenance steps(false, t0);
  steps.run_due_steps(*node_, *sender_, t0);
  fs::permissions(dir_ / "mail" / "completed", fs::perms::owner_all);
  if (!events_of("MAIL_MAINTENANCE_ERROR").empty()) {  // root reads every folder
    EXPECT_TRUE(events_of("MAIL_CLEANUP").empty());
    steps.run_due_steps(*node_, *sender_, t0 + std::chrono::seconds(1));
  }
  EXPECT_EQ(events_of("MAIL_CLEANUP").size(), 1u);
}

}  // namespace
}  // namespace node
