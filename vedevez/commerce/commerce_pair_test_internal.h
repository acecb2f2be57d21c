#pragma once
// Tests of vedevez/commerce only: two finance engines A and B in node
// directories of their own, with their mail carried between them, on a
// clock the test moves. A's mail can be taken down to hold its containers
// back.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "vedevez/commerce/commerce_startup.h"
#include "vedevez/commerce/commerce_test_internal.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/local_mail.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/ledger_startup.h"
#include "vedevez/test_support/mail_carrier.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez::commerce_test {

inline constexpr char kA[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline constexpr char kB[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class CommercePairTest : public ::testing::Test {
 protected:
  CommercePairTest() : clock_([this] { return now_; }), carrier_([this] { return now_; }) {
    add_ledger_startup(startup_);
    add_commerce_startup(startup_);
    carrier_.add_node(a_node_.path());
    carrier_.add_node(b_node_.path());
    a_ = std::make_unique<VedevezEngine>(
        a_node_.path(),
        [this, send = local_mail_sender(a_node_.path())](const std::string& to,
                                                           const std::string& text) {
          return !is_a_mail_down_ && send(to, text);
        },
        startup_);
    b_ = b_node_.start(startup_);
  }

  // Carries every queued mail and runs one intake tick at B, then at A.
  void exchange() {
    carrier_.carry();
    test_support::process_inbox(*b_);
    test_support::process_inbox(*a_);
  }
  static std::string rows(VedevezEngine& engine, const std::string& sql) {
    return test_support::query_text(engine.db(), sql);
  }
  static std::int64_t count(VedevezEngine& engine, const std::string& table) {
    return test_support::query_number(engine.db(), "SELECT COUNT(*) FROM " + table + ";");
  }
  // The container of that direction and type `engine` recorded, `skip`
  // back from the newest.
  static Container recorded(VedevezEngine& engine, const std::string& direction,
                            const std::string& type, int skip = 0) {
    const std::string text =
        rows(engine, "SELECT plaintext FROM containers WHERE direction='" + direction +
                         "' AND container_type='" + type + "' ORDER BY rowid DESC LIMIT 1 OFFSET " +
                         std::to_string(skip) + ";");
    return parse_container(text.substr(0, text.size() - 2)).value();
  }

  std::int64_t now_ = kStart;
  ScopedClockSource clock_;
  test_support::MailCarrier carrier_;
  EngineStartup startup_;
  test_support::TestNode a_node_{kA};
  test_support::TestNode b_node_{kB};
  bool is_a_mail_down_ = false;
  std::unique_ptr<VedevezEngine> a_;
  std::unique_ptr<VedevezEngine> b_;
};

}  // namespace vedevez::commerce_test
