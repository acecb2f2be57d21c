// A burst of mails from A to B while both nodes are killed (SIGKILL) at
// random moments, ten times the sender and five times the receiver, each
// started again at once: every body is in B's inbox exactly once and every
// receipt is back at A, finance mail included. KIV_MAIL_KILL_MAILS sets the
// count (200) and KIV_MAIL_KILL_SEED the seed of the moments.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "tests/support/mail_scenario.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"

namespace {

using namespace tests;

constexpr char kFinancePrefix[] = "KIV_VEDEVEZ_B64_1:";

// The body of mail `n`: every fifth is finance mail.
std::string body_of(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "kill-burst-%04d", n);
  return n % 5 == 4 ? kFinancePrefix + base::encode_base64(std::string(text)) : std::string(text);
}

// The body member of a mail file as written (no escapes in these bodies).
std::string body_in(const std::string& json) {
  const std::string key = "\"body\": \"";
  const std::size_t at = json.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  return json.substr(start, json.find('"', start) - start);
}

TEST_F(MailScenario, EveryMailArrivesOnceThroughKillsOfEitherNode) {
  const int mails = std::max(1, env_int("KIV_MAIL_KILL_MAILS", 200));
  std::mt19937 random(static_cast<unsigned>(std::max(1, env_int("KIV_MAIL_KILL_SEED", 62))));
  // A knows B from the start, so that a killed A finds B again at once.
  write(dir("a") / "peers.dat", b_id_ + " 127.0.0.1 40128 1700000000 0 0 0 0 -\r\n");
  std::map<char, std::unique_ptr<RerurProcess>> node;
  node['a'] = start("a", "40127");
  node['b'] = start("b", "40128");

  std::vector<char> kills(10, 'a');
  kills.insert(kills.end(), 5, 'b');
  std::shuffle(kills.begin(), kills.end(), random);
  const int batch = mails / static_cast<int>(kills.size() + 1);
  int next = 0;
  auto insert_rows = [&](int count) {
    base::StoreConnection bus;
    ASSERT_TRUE(bus.open((dir("a") / "program_bus.sqlite").string(), "bus",
                         {busy_timeout_pragma(10s)}, nullptr, base::StoreOpenMode::existing_only));
    base::StoreLock lock(bus);
    ASSERT_TRUE(base::exec_store_sql(lock.handle(), "BEGIN IMMEDIATE;", nullptr));
    for (int i = 0; i < count; ++i, ++next) {
      char id[64];
      std::snprintf(id, sizeof id, "local-mail-%032d", next);
      base::StoreStatement insert(
          lock.handle(),
          "INSERT INTO bus_messages (message_id, direction, kind, program_id, command, "
          "peer_node_id, payload, created_at) VALUES (?1, 'program_to_node', 'request', "
          "'org.kivnodes.mail', 'send', ?2, ?3, strftime('%s','now'));",
          nullptr);
      ASSERT_TRUE(insert.bind_all_text({id, b_id_, body_of(next)}));
      ASSERT_TRUE(insert.run(nullptr));
    }
    ASSERT_TRUE(base::exec_store_sql(lock.handle(), "COMMIT;", nullptr));
  };

  // Each kill lands somewhere in the serving of a batch, its sending, its
  // receipts or the restart before it.
  for (char victim : kills) {
    insert_rows(batch);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 1500));
    node[victim]->kill();
    node[victim] = start(victim == 'a' ? "a" : "b", victim == 'a' ? "40127" : "40128");
  }
  insert_rows(mails - next);

  const fs::path inbox = dir("b") / "mail" / "inbox";
  const int finance = mails / 5;
  auto receipts = [&] {
    return count_files(dir("a") / "mail" / "receipts", ".json") +
           count_files(dir("a") / "mail" / "vedevez_custody" / "receipts", ".pkt");
  };
  auto txns = [&](const char* side) { return count_files(dir(side) / "transactions", ".txn"); };
  auto progress = [&] {
    return count_files(inbox, ".json") + receipts() +
           count_files(dir("a") / "mail" / "sent", ".json") + 4 * static_cast<std::size_t>(mails) -
           txns("a") - txns("b");
  };
  const auto stall = tests::scaled(150s);
  const bool settled = wait_while_progressing(
      [&] {
        return count_files(inbox, ".json") >= static_cast<std::size_t>(mails) &&
               receipts() >= static_cast<std::size_t>(mails) &&
               count_files(dir("a") / "mail" / "outbox", ".json") == 0 && txns("a") == 0 &&
               txns("b") == 0;
      },
      progress, stall, stall * 3);
  const std::string state = "inbox " + std::to_string(count_files(inbox, ".json")) + ", receipts " +
                            std::to_string(receipts()) + ", outbox " +
                            std::to_string(count_files(dir("a") / "mail" / "outbox", ".json")) +
                            ", txn at A " + stored_ids(dir("a") / "transactions") + ", txn at B " +
                            stored_ids(dir("b") / "transactions");
  EXPECT_TRUE(settled) << state << "\n--- A\n"
                       << tail(log_of("a", a_id_)) << "\n--- B\n"
                       << tail(log_of("b", b_id_));

  // Every body once in B's inbox, nothing else there.
  std::map<std::string, int> seen;
  for (const fs::path& file : files_of(inbox, ".json")) ++seen[body_in(read_text(file))];
  for (int n = 0; n < mails; ++n) EXPECT_EQ(seen[body_of(n)], 1) << body_of(n) << " " << state;
  EXPECT_EQ(count_files(inbox, ".json"), static_cast<std::size_t>(mails)) << state;
  // Every receipt back: the plain mails' "received", the finance mails'
  // custody receipts, and every mail sent.
  EXPECT_EQ(count_files(dir("a") / "mail" / "receipts", ".json"),
            static_cast<std::size_t>(mails - finance));
  EXPECT_EQ(count_files(dir("a") / "mail" / "vedevez_custody" / "receipts", ".pkt"),
            static_cast<std::size_t>(finance));
  EXPECT_EQ(count_files(dir("a") / "mail" / "sent", ".json"), static_cast<std::size_t>(mails));
  // What a killed transaction write left went at the next start.
  for (const char* side : {"a", "b"}) {
    EXPECT_EQ(count_files(dir(side) / "transactions", ".tmp"), 0u) << side << " " << state;
  }
  stop(*node['b']);
  stop(*node['a']);
}

}  // namespace
