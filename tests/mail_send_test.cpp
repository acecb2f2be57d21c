// Mail and program messages between two rerur nodes in one namespace: a
// bus row at A becomes a mail in B's inbox or a row on B's bus, across
// restarts of either node; and the rate of mails from bus row to inbox.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/store_connection.h"
#include "platform/files/files.h"
#include "platform/net/net.h"
#include "platform/proc/proc.h"
#include "tests/support/mail_scenario.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"

namespace {

using namespace tests;

TEST_F(MailScenario, SendRowOfTheBusReachesTheInboxOfTheOtherNode) {
  auto a = start("a", "40127");
  auto b = start("b", "40128");
  const std::string row = "local-mail-0123456789abcdef0123456789abcdef";
  run_sqlite3(dir("a") / "program_bus.sqlite",
              insert_row_sql(row, "org.kivnodes.mail", "send", b_id_, "hello from A"));
  Bus bus_a(dir("a") / "program_bus.sqlite");
  ASSERT_TRUE(wait_until([&] { return bus_a.column(row, "status") == "completed"; },
                         tests::scaled(10000ms)));
  ASSERT_TRUE(wait_until([&] { return count_files(dir("b") / "mail" / "inbox", ".json") == 1; },
                         tests::scaled(15000ms)))
      << log_of("a", a_id_);
  const fs::path inbox_file = files_of(dir("b") / "mail" / "inbox", ".json").front();
  const std::string mail = read_text(inbox_file);
  EXPECT_NE(mail.find("\"body\": \"hello from A\""), std::string::npos) << mail;
  EXPECT_NE(mail.find("\"from\": \"" + a_id_ + "\""), std::string::npos);
  EXPECT_NE(mail.find("\"subject\": \"\""), std::string::npos);
  const std::string mail_id = inbox_file.stem().string();

  // A's acknowledgement round: the mail moves to sent, the transaction goes.
  ASSERT_TRUE(wait_until([&] { return count_files(dir("a") / "mail" / "sent", ".json") == 1; },
                         tests::scaled(10000ms)));
  EXPECT_EQ(count_files(dir("a") / "mail" / "outbox", ".json"), 0u);
  EXPECT_TRUE(wait_until([&] { return count_files(dir("a") / "transactions", ".txn") == 0; },
                         tests::scaled(5000ms)));
  const std::string log_a = log_of("a", a_id_);
  for (const std::string& line :
       {" PROGRAM_MAIL_QUEUED message=" + row + "\r\n", " MAIL_QUEUED " + mail_id + " -> " + b_id_ + "\r\n",
        " MAIL_TX mail_id=" + mail_id + " packet_id=", " MAIL_SENT " + mail_id + "\r\n"}) {
    EXPECT_NE(log_a.find(line), std::string::npos) << line << "\n" << log_a;
  }
  // Sent on its first attempt: at once, or from the backlog when B's link
  // came up in the same moment.
  EXPECT_TRUE(std::regex_search(
      log_a, std::regex(" DELIVERY_ATTEMPT_FINISHED id=\\S+ lane=(immediate|connected-backlog) "
                        "elapsed_ms=\\d+ sent=1\r\n")))
      << log_a;
  EXPECT_TRUE(std::regex_search(log_a, std::regex(" MAIL_TX mail_id=" + mail_id +
                                                  " packet_id=\\S+ from=" + a_id_ + " to=" + b_id_ +
                                                  " attempts=1\r\n")));
  const std::string log_b = log_of("b", b_id_);
  EXPECT_NE(log_b.find(" MAIL_INBOX " + mail_id + " from " + a_id_ + "\r\n"), std::string::npos);

  // The console's chat word reaches B as a chat text.
  ASSERT_TRUE(a->send("chat " + b_id_ + " good morning\r\n"));
  EXPECT_TRUE(a->wait_for_output("[CHAT] sent to " + b_id_));
  EXPECT_TRUE(b->wait_for_output("[MESSAGE] from " + a_id_ + ": good morning")) << b->out();
  EXPECT_NE(log_of("a", a_id_).find(" GUI_CHAT_SEND " + b_id_ + " good morning\r\n"),
            std::string::npos);
  ASSERT_TRUE(a->send("chat " + b_id_ + "\r\n"));
  EXPECT_TRUE(a->wait_for_output("[CHAT] failed"));
  stop(*b);
  stop(*a);
}

TEST_F(MailScenario, StoredTransactionIsRestoredAfterARestartAndDelivered) {
  // A knows B from an earlier meeting; B is down, so the mail waits as a
  // transaction at A.
  write(dir("a") / "peers.dat", b_id_ + " 127.0.0.1 40128 1700000000 0 0 0 0 -\r\n");
  auto a = start("a", "40127");
  const std::string row = "local-mail-00000000000000000000000000000002";
  run_sqlite3(dir("a") / "program_bus.sqlite",
              insert_row_sql(row, "org.kivnodes.mail", "send", b_id_, "kept for later"));
  // The attempt's own line: the start's service lookup also ends in " sent=0".
  ASSERT_TRUE(wait_until(
      [&] {
        return std::regex_search(
            log_of("a", a_id_),
            std::regex(" DELIVERY_ATTEMPT_(FINISHED|TIMEOUT) id=\\S+ lane=\\S+ "
                       "elapsed_ms=\\d+ sent=0\r\n"));
      },
      tests::scaled(30000ms)));
  Bus bus_a(dir("a") / "program_bus.sqlite");
  EXPECT_EQ(bus_a.column(row, "status"), "completed");
  ASSERT_EQ(count_files(dir("a") / "mail" / "outbox", ".json"), 1u);
  const std::vector<fs::path> stored = files_of(dir("a") / "transactions", ".txn");
  ASSERT_EQ(stored.size(), 1u);
  const std::string txn = read_text(stored.front());
  // Claimed once: one attempt counted, the next 10 s later, priority spent.
  // The record's creation comes a moment before the attempt: that moment is
  // the scaled 2 s beyond the 10.
  EXPECT_TRUE(std::regex_search(
      txn, std::regex("^version=1\ncreated_at=(\\d+)\nnext_attempt=(\\d+)\nattempts=1\n"
                      "force_weak=0\npriority=0\npayload=[A-Za-z0-9+/=]+\n$")))
      << txn;
  std::smatch times;
  ASSERT_TRUE(std::regex_search(txn, times, std::regex("created_at=(\\d+)\nnext_attempt=(\\d+)")));
  const long long gap = std::stoll(times[2]) - std::stoll(times[1]);
  EXPECT_GE(gap, 10);
  EXPECT_LE(gap, 10 + std::chrono::duration_cast<std::chrono::seconds>(tests::scaled(2s)).count());
  stop(*a);

  // B first, on 40128 (40127 is held for A), then A again.
  std::unique_ptr<RerurProcess> b;
  {
    auto held = platform::net::TcpListener::bind("0.0.0.0", 40127);
    ASSERT_TRUE(held);
    b = start("b", "40128");
  }
  a = start("a", "40127");
  EXPECT_TRUE(wait_for_log("a", a_id_, " TRANSACTION_RESTORE_DONE restored=1\r\n"));
  ASSERT_TRUE(wait_until([&] { return count_files(dir("b") / "mail" / "inbox", ".json") == 1; },
                         tests::scaled(30000ms)))
      << log_of("a", a_id_);
  EXPECT_NE(read_text(files_of(dir("b") / "mail" / "inbox", ".json").front())
                .find("\"body\": \"kept for later\""),
            std::string::npos);
  EXPECT_TRUE(wait_until([&] { return count_files(dir("a") / "transactions", ".txn") == 0; },
                         tests::scaled(10000ms)));
  EXPECT_EQ(count_files(dir("a") / "mail" / "sent", ".json"), 1u);
  stop(*b);
  stop(*a);
}

TEST_F(MailScenario, ProgramRowReachesThePeersBusOnceAcrossAKill) {
  auto a = start("a", "40127");
  auto b = start("b", "40128");
  Bus bus_a(dir("a") / "program_bus.sqlite");
  Bus bus_b(dir("b") / "program_bus.sqlite");
  run_sqlite3(dir("a") / "program_bus.sqlite",
              insert_row_sql("chess-1", "org.kivnodes.chess", "chess", b_id_, "VOZUZARU-MOVE|e2e4"));
  ASSERT_TRUE(
      wait_until([&] { return bus_b.column("chess-1", "status", "node_to_program") == "pending"; },
                 tests::scaled(15000ms)))
      << log_of("b", b_id_);
  EXPECT_EQ(bus_b.column("chess-1", "payload", "node_to_program"), "VOZUZARU-MOVE|e2e4");
  EXPECT_EQ(bus_b.column("chess-1", "peer_node_id", "node_to_program"), a_id_);
  EXPECT_EQ(bus_a.column("chess-1", "status"), "completed");
  EXPECT_TRUE(wait_for_log("a", a_id_, " lane=gameplay "));

  // B cannot store the next message (its bus is locked), is killed before
  // it ever does, and started again: the message arrives once.
  base::StoreConnection lock_b;
  ASSERT_TRUE(lock_b.open((dir("b") / "program_bus.sqlite").string(), "lock", {}, nullptr));
  {
    base::StoreLock lock(lock_b);
    ASSERT_TRUE(base::exec_store_sql(lock.handle(), "BEGIN EXCLUSIVE;", nullptr));
  }
  run_sqlite3(dir("a") / "program_bus.sqlite",
              insert_row_sql("chess-2", "org.kivnodes.chess", "chess", b_id_, "VOZUZARU-MOVE|e7e5"));
  ASSERT_TRUE(wait_for_log("b", b_id_,
                           " PROGRAM_RX_FAIL command=chess from=" + a_id_ + " message=chess-2 ",
                           tests::scaled(20000ms)));
  b->kill();
  {
    base::StoreLock lock(lock_b);
    ASSERT_TRUE(base::exec_store_sql(lock.handle(), "ROLLBACK;", nullptr));
  }
  lock_b.close();
  EXPECT_EQ(bus_b.count("message_id = 'chess-2'"), 0);
  EXPECT_EQ(bus_a.column("chess-2", "status"), "completed");
  b = start("b", "40128");
  ASSERT_TRUE(wait_until([&] { return bus_b.count("message_id = 'chess-2'") == 1; },
                         tests::scaled(20000ms)))
      << log_of("a", a_id_) << "\n-----\n"
      << log_of("b", b_id_);
  // Acknowledged: A keeps no transaction, and nothing arrives twice.
  ASSERT_TRUE(wait_until([&] { return count_files(dir("a") / "transactions", ".txn") == 0; },
                         tests::scaled(15000ms)))
      << log_of("a", a_id_) << "\n-----\n"
      << log_of("b", b_id_);
  EXPECT_EQ(bus_b.count("direction = 'node_to_program'"), 2);
  EXPECT_EQ(bus_b.column("chess-2", "status", "node_to_program"), "pending");
  stop(*b);
  stop(*a);
}

// Mails from a bus row at A to B's inbox: the rate of a burst and the
// latency of single mails. KIV_MAIL_BENCH_BURST and KIV_MAIL_BENCH_SINGLES
// set the counts (small by default, to keep the test command short).
TEST_F(MailScenario, ThroughputAndLatencyFromBusRowToInbox) {
  const int burst = std::max(1, env_int("KIV_MAIL_BENCH_BURST", 40));
  const int singles = std::max(1, env_int("KIV_MAIL_BENCH_SINGLES", 5));
  auto a = start("a", "40127");
  auto b = start("b", "40128");
  base::StoreConnection bus;
  ASSERT_TRUE(bus.open((dir("a") / "program_bus.sqlite").string(), "bus",
                       {"PRAGMA busy_timeout=5000;"}, nullptr, base::StoreOpenMode::existing_only));
  int next_row = 0;
  auto insert_rows = [&](int n) {
    base::StoreLock lock(bus);
    ASSERT_TRUE(base::exec_store_sql(lock.handle(), "BEGIN IMMEDIATE;", nullptr));
    for (int i = 0; i < n; ++i) {
      char id[64];
      std::snprintf(id, sizeof id, "local-mail-%032d", ++next_row);
      ASSERT_TRUE(base::exec_store_sql(
          lock.handle(), insert_row_sql(id, "org.kivnodes.mail", "send", b_id_, "bench"), nullptr));
    }
    ASSERT_TRUE(base::exec_store_sql(lock.handle(), "COMMIT;", nullptr));
  };
  const fs::path inbox = dir("b") / "mail" / "inbox";

  // Singles go in at a random point of the bridge's 500 ms idle poll.
  std::mt19937 jitter(7);
  std::vector<double> latencies_ms;
  for (int i = 0; i < singles; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(jitter() % 600));
    const std::size_t before = count_files(inbox, ".json");
    const auto sent = Clock::now();
    insert_rows(1);
    ASSERT_TRUE(
        wait_until([&] { return count_files(inbox, ".json") > before; }, tests::scaled(15000ms)));
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const double median = latencies_ms[latencies_ms.size() / 2];

  // The burst: when each mail arrived, so that the mails that went out at
  // their first attempt can be told from those that waited for a retry (a
  // send left unacknowledged goes again 10 s later).
  const std::size_t before = count_files(inbox, ".json");
  const auto started = Clock::now();
  insert_rows(burst);
  std::vector<double> arrivals;
  const auto give_up = started + tests::scaled(std::chrono::milliseconds(30000 + 500 * burst));
  while (arrivals.size() < static_cast<std::size_t>(burst) && Clock::now() < give_up) {
    const std::size_t now_in = count_files(inbox, ".json") - before;
    const double at = std::chrono::duration<double>(Clock::now() - started).count();
    while (arrivals.size() < now_in) arrivals.push_back(at);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(arrivals.size(), static_cast<std::size_t>(burst));
  std::size_t first_round = 1;
  while (first_round < arrivals.size() && arrivals[first_round] - arrivals[first_round - 1] < 2.0) {
    ++first_round;
  }
  const double seconds = arrivals.back();
  const double first_seconds = arrivals[first_round - 1];
  std::printf("[BENCH] singles=%d median_latency_ms=%.1f min_ms=%.1f max_ms=%.1f\n", singles,
              median, latencies_ms.front(), latencies_ms.back());
  std::printf(
      "[BENCH] burst=%d all_in_seconds=%.2f mails_per_second=%.1f first_attempt=%zu in %.2f s "
      "(%.1f per second)\n",
      burst, seconds, burst / seconds, first_round, first_seconds, first_round / first_seconds);
  RecordProperty("median_latency_ms", static_cast<int>(median));
  RecordProperty("mails_per_second", static_cast<int>(burst / seconds));
  // Every mail settled at A as well.
  EXPECT_TRUE(wait_until([&] { return count_files(dir("a") / "transactions", ".txn") == 0; },
                         tests::scaled(30000ms)));
  stop(*b);
  stop(*a);
}

}  // namespace
