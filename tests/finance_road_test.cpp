// The finance road over two real rerur nodes in one namespace: a PING that
// a finance engine at A queues on A's bus reaches B's finance engine as
// mail, and B's PONG comes back the same way.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/node_pair.h"
#include "tests/support/time_scale.h"
#include "vedevez/core/container_dispatch.h"
#include "vedevez/core/local_mail.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/test_support/mail_carrier.h"
#include "vedevez/test_support/test_queries.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tests::RerurProcess;
using vedevez::VedevezEngine;
using vedevez::test_support::file_text;
using vedevez::test_support::process_inbox;
using vedevez::test_support::query_text;
using Words = std::vector<std::string>;

class FinanceRoadScenario : public tests::NodePairScenario {
 protected:
  static std::unique_ptr<VedevezEngine> engine_of(const fs::path& path) {
    return std::make_unique<VedevezEngine>(path, vedevez::local_mail_sender(path),
                                           vedevez::EngineStartup{});
  }
  // Intake ticks, as a finance program's timer runs them, until one
  // processes something or the time is up.
  static Words intake_until_processed(VedevezEngine& engine) {
    const auto end = Clock::now() + tests::scaled(30s);
    while (Clock::now() < end) {
      Words words = process_inbox(engine);
      if (!words.empty()) return words;
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }
};

TEST_F(FinanceRoadScenario, PingFromAToBAndPongBackOverTwoNodes) {
  auto node_a = start("a", "40127");
  auto node_b = start("b", "40128");
  ASSERT_TRUE(node_b->wait_for_output("[HELLO] " + a_id_, tests::scaled(30000ms))) << node_b->out();

  auto a = engine_of(dir("a"));
  auto b = engine_of(dir("b"));
  const std::string ping_id = vedevez::send_ping(*a, b_id_);

  // A's node claims the "send" row and carries it; B's node writes the mail.
  ASSERT_EQ(intake_until_processed(*b), Words{"processed"});
  EXPECT_EQ(query_text(b->db(), "SELECT event_type, related_id, details FROM vedevez_events;"),
            "PING_RECEIVED|" + ping_id + "|from=" + a_id_ + "|\n");
  EXPECT_EQ(query_text(a->bus(),
                       "SELECT status, consumer_id FROM bus_messages "
                       "WHERE direction = 'program_to_node';"),
            "completed|node-" + a_id_ + "|\n");
  // The processed report of the PING mail, for B's node to answer with.
  const std::string row = query_text(b->db(), "SELECT mail_id FROM mail_inbox_state;");
  ASSERT_FALSE(row.empty());
  const std::string id = row.substr(0, row.find('|'));
  const std::string report = file_text(dir("b") / "mail" / "processed_reports" / (id + ".json"));
  EXPECT_EQ(report.rfind("{\"type\":\"MAIL_RECEIPT\",\"id\":\"processed_" + id + "\",\"mail_id\":\"" +
                             id + "\",\"from\":\"" + b_id_ + "\",\"to\":\"" + a_id_ +
                             "\",\"status\":\"processed\",\"created\":",
                         0),
            0u)
      << report;

  // B's PONG goes back through B's node.
  ASSERT_EQ(intake_until_processed(*a), Words{"processed"});
  EXPECT_EQ(query_text(a->db(),
                       "SELECT event_type, related_id FROM vedevez_events ORDER BY event_id;"),
            "PING_SENT|" + ping_id + "|\nPONG_RECEIVED|" + ping_id + "|\n");

  a.reset();
  b.reset();
  stop(*node_b);
  stop(*node_a);
}

}  // namespace
