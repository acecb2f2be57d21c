#pragma once
// Tests of the Infocenter only: two nodes with every folder's tables that
// exchange finance mail through a carrier, on a clock the test moves.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vedevez/backup/backup_test_internal.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/information/infocenter.h"
#include "vedevez/information/information_startup.h"
#include "vedevez/information/information_test_internal.h"
#include "vedevez/test_support/mail_carrier.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez::infocenter_test {

namespace fs = std::filesystem;
using test_support::query_number;
using test_support::query_text;
using test_support::TestNode;

using backup_test::full_startup;
using information_test::error_of;

class TwoInfocenters : public ::testing::Test {
 protected:
  TwoInfocenters() : a_engine_(a_.start(full_startup())), b_engine_(b_.start(full_startup())) {
    carrier_.add_node(a_.path());
    carrier_.add_node(b_.path());
  }

  VedevezEngine& a() { return *a_engine_; }
  VedevezEngine& b() { return *b_engine_; }
  const std::string& a_id() const { return a_.node_id(); }
  const std::string& b_id() const { return b_.node_id(); }

  // Carries mail, lets both nodes take it in and pumps their outboxes until
  // nothing moves.
  void settle() {
    for (int round = 0; round < 10; ++round) {
      if (carrier_.carry().empty() && round > 0) return;
      for (VedevezEngine* engine : {&a(), &b()}) {
        test_support::process_inbox(*engine);
        pump_ic_outbox(*engine);
      }
    }
  }

  // The container `engine` received with this type (the last one).
  static Container received(VedevezEngine& engine, const std::string& type) {
    Statement select(engine.db(),
                     "SELECT plaintext FROM containers WHERE direction='inbound' AND "
                     "container_type=? ORDER BY rowid DESC LIMIT 1;");
    select.bind_text(1, type);
    EXPECT_TRUE(select.step_row()) << type;
    return parse_container(select.column_text(0)).value_or(Container{});
  }

  // A container from `from` to `to` of `type` with these fields, as a
  // handler receives it.
  static Container incoming(const std::string& from, const std::string& to,
                            const std::string& type,
                            std::map<std::string, std::string> fields = {},
                            const std::string& id = "ctr-test") {
    Container c;
    c.container_id = id;
    c.type = type;
    c.from_node = from;
    c.to_node = to;
    c.created_at = 1700000000;
    c.fields = std::move(fields);
    return c;
  }

  std::int64_t count(VedevezEngine& engine, const std::string& sql) {
    return query_number(engine.db(), sql);
  }

  std::int64_t now_ = 1700000000;
  ScopedClockSource clock_{[this] { return now_; }};
  TestNode a_;
  TestNode b_;
  std::unique_ptr<VedevezEngine> a_engine_;
  std::unique_ptr<VedevezEngine> b_engine_;
  test_support::MailCarrier carrier_{[this] { return now_; }};
};

}  // namespace vedevez::infocenter_test
