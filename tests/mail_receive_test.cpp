// Receipts, completion and refreshes between two rerur nodes: the processed
// round leaves both ends completed with no transaction; "mail refresh" on
// the console runs a refresh; many mails (a thousand in the full run)
// reach a receiver that is stopped, killed and started again, each once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "tests/support/mail_scenario.h"
#include "tests/support/time_scale.h"

namespace {

using namespace tests;

std::string processed_report(const std::string& mail_id, const std::string& from,
                             const std::string& to) {
  return "{\n  \"type\": \"MAIL_RECEIPT\",\n  \"id\": \"report_" + mail_id +
         "\",\n  \"mail_id\": \"" + mail_id + "\",\n  \"from\": \"" + from + "\",\n  \"to\": \"" +
         to + "\",\n  \"created\": 0,\n  \"content_hash\": \"\",\n  \"status\": \"processed\"\n}\n";
}

TEST_F(MailScenario, ProcessedRoundCompletesBothEnds) {
  auto left_transactions = [&](const char* side) { return stored_ids(dir(side) / "transactions"); };
  auto a = start("a", "40127");
  auto b = start("b", "40128");
  run_sqlite3(dir("a") / "program_bus.sqlite",
              insert_row_sql("local-mail-1", "org.kivnodes.mail", "send", b_id_, "to process"));
  ASSERT_TRUE(wait_until([&] { return count_files(dir("b") / "mail" / "inbox", ".json") == 1; },
                         tests::scaled(20000ms)))
      << log_of("a", a_id_);
  const std::string mail_id = files_of(dir("b") / "mail" / "inbox", ".json").front().stem().string();
  // The "received" receipt reaches A, which keeps it; the mail is sent.
  ASSERT_TRUE(wait_until(
      [&] { return fs::exists(dir("a") / "mail" / "receipts" / ("receipt_" + mail_id + ".json")); },
      tests::scaled(15000ms)))
      << log_of("b", b_id_);
  EXPECT_TRUE(fs::exists(dir("a") / "mail" / "sent" / (mail_id + ".json")));
  EXPECT_TRUE(wait_for_log("b", b_id_,
                           " MAIL_RECEIPT_TX mail_id=" + mail_id + " receipt_id=receipt_" + mail_id +
                               " from=" + b_id_ + " to=" + a_id_ + " status=received\r\n"));

  // B's program processed it; the maintenance sends the processed receipt
  // at the next start.
  stop(*b);
  fs::create_directories(dir("b") / "mail" / "processed_reports");
  write(dir("b") / "mail" / "processed_reports" / (mail_id + ".json"),
        processed_report(mail_id, b_id_, a_id_));
  b = start("b", "40128");
  ASSERT_TRUE(wait_for_log("a", a_id_,
                           " MAIL_FINAL_CONFIRMED " + mail_id + " from=" + b_id_ + "\r\n",
                           tests::scaled(30000ms)))
      << log_of("b", b_id_);
  ASSERT_TRUE(wait_for_log("b", b_id_,
                           " MAIL_FINAL_CONFIRMED " + mail_id + " from=" + a_id_ + "\r\n",
                           tests::scaled(30000ms)))
      << log_of("a", a_id_);
  for (const char* side : {"a", "b"}) {
    EXPECT_TRUE(fs::exists(dir(side) / "mail" / "completed" / (mail_id + ".json"))) << side;
    EXPECT_TRUE(wait_until([&] { return count_files(dir(side) / "transactions", ".txn") == 0; },
                           tests::scaled(60000ms)))
        << side << " " << left_transactions(side);
  }
  EXPECT_FALSE(fs::exists(dir("b") / "mail" / "processed_reports" / (mail_id + ".json")));
  EXPECT_TRUE(fs::exists(dir("b") / "mail" / "processed" / (mail_id + ".json")));
  EXPECT_TRUE(fs::exists(dir("a") / "mail" / "sent" / (mail_id + ".json")));
  EXPECT_EQ(count_files(dir("a") / "mail" / "outbox", ".json"), 0u);

  // "mail refresh": every peer; B asks A, its one custodian candidate.
  ASSERT_TRUE(b->send("mail refresh\r\n"));
  EXPECT_TRUE(wait_for_log("b", b_id_, " MAIL_REFRESH_SCHEDULED target=all\r\n"));
  EXPECT_TRUE(wait_for_log("b", b_id_, " MAIL_FORCE_REFRESH outbox_started=0 custodians_contacted=1\r\n"));
  stop(*b);
  stop(*a);
}

// Batches of mails at A while B runs, while it is stopped, after it was
// killed: each mail is in B's inbox once, and once every receipt is in,
// neither node keeps a transaction. KIV_MAIL_RESTART_MAILS sets the count
// (32 by default, to keep the test command short; 1000 is the full run).
TEST_F(MailScenario, ManyMailsReachAReceiverStartedThreeTimes) {
  const char* count = std::getenv("KIV_MAIL_RESTART_MAILS");
  const int kMails = count != nullptr ? std::max(8, std::atoi(count)) / 4 * 4 : 32;
  const int kBatch = kMails / 4;
  // Long enough for one more retry of a packet whose acknowledgement was
  // lost twice; the 1000-mail run needs longer between batches.
  const auto stall = tests::scaled(std::chrono::milliseconds(std::max(150000, kMails * 300)));
  auto a = start("a", "40127");
  auto b = start("b", "40128");
  base::StoreConnection bus;
  ASSERT_TRUE(bus.open((dir("a") / "program_bus.sqlite").string(), "bus", {busy_timeout_pragma(5s)},
                       nullptr, base::StoreOpenMode::existing_only));
  int next = 0;
  auto insert_batch = [&] {
    base::StoreLock lock(bus);
    ASSERT_TRUE(base::exec_store_sql(lock.handle(), "BEGIN IMMEDIATE;", nullptr));
    for (int i = 0; i < kBatch; ++i) {
      char id[64];
      std::snprintf(id, sizeof id, "local-mail-%032d", next);
      ASSERT_TRUE(base::exec_store_sql(
          lock.handle(),
          insert_row_sql(id, "org.kivnodes.mail", "send", b_id_, "mail " + std::to_string(next)),
          nullptr));
      ++next;
    }
    ASSERT_TRUE(base::exec_store_sql(lock.handle(), "COMMIT;", nullptr));
  };
  const fs::path inbox = dir("b") / "mail" / "inbox";
  auto inbox_count = [&] { return count_files(inbox, ".json"); };
  auto receipts_at_a = [&] { return count_files(dir("a") / "mail" / "receipts", ".json"); };
  auto transactions = [&](const char* side) {
    return count_files(dir(side) / "transactions", ".txn");
  };
  auto state = [&] {
    return "inbox " + std::to_string(inbox_count()) + ", receipts at A " +
           std::to_string(receipts_at_a()) + ", txn at A " + stored_ids(dir("a") / "transactions") +
           ", txn at B " + stored_ids(dir("b") / "transactions");
  };

  for (int round = 0; round < 3; ++round) {
    insert_batch();
    // Part of what is under way has arrived: B goes down in the middle.
    const std::size_t some = static_cast<std::size_t>(round * kBatch + kBatch / 3);
    ASSERT_TRUE(
        wait_while_progressing([&] { return inbox_count() >= some; }, inbox_count, stall, stall))
        << "round " << round << ": " << state();
    if (round == 1) {
      b->kill();
    } else {
      stop(*b);
    }
    b = start("b", "40128");
  }
  insert_batch();
  // Progress: mails in, receipts at A, and transactions gone at either end.
  auto progress = [&] {
    return inbox_count() + receipts_at_a() + 4 * static_cast<std::size_t>(kMails) -
           transactions("a") - transactions("b");
  };
  ASSERT_TRUE(wait_while_progressing(
      [&] {
        return inbox_count() >= static_cast<std::size_t>(kMails) &&
               receipts_at_a() == static_cast<std::size_t>(kMails) && transactions("a") == 0 &&
               transactions("b") == 0;
      },
      progress, stall, stall * 2))
      << state() << "\n--- A\n"
      << tail(log_of("a", a_id_)) << "\n--- B\n"
      << tail(log_of("b", b_id_));
  std::set<std::string> bodies;
  for (const fs::path& file : files_of(inbox, ".json")) {
    const std::string text = read_text(file);
    const std::size_t at = text.find("\"body\": \"mail ");
    ASSERT_NE(at, std::string::npos) << file;
    bodies.insert(text.substr(at, text.find('"', at + 9) - at));
  }
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kMails));
  EXPECT_EQ(inbox_count(), static_cast<std::size_t>(kMails));
  EXPECT_EQ(count_files(dir("a") / "mail" / "sent", ".json"), static_cast<std::size_t>(kMails));
  EXPECT_EQ(count_files(dir("a") / "mail" / "outbox", ".json"), 0u);
  stop(*b);
  stop(*a);
}

}  // namespace
