// The automation self-test: an application's one-time keys on an issuing
// node, directives in the node's own units and in a foreign currency it
// holds, what submission and processing refuse, the key's lifetime and
// expiry, and directives written straight into the node's database.

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vedevez/commerce/automation_events.h"
#include "vedevez/console/automation.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/ledger/balances.h"
#include "vedevez/ledger/payments.h"
#include "vedevez/selftest/self_tests.h"
#include "vedevez/selftest/selftest_frame.h"

namespace vedevez::selftest {
namespace {

namespace fs = std::filesystem;

constexpr int kSettlePasses = 12;
constexpr std::string_view kApplication = "TamrinChess";

class AutomationTest : BusTestCase {
 public:
  explicit AutomationTest(const fs::path& root) : BusTestCase(root, "automation-selftest") {}

  void run(std::ostream& out) {
    fund();
    credit_debit_and_replay();
    pay_in_foreign_units();
    refuse_and_expire();
    carry_out_written_directives();
    out << "Automation self-test passed\n";
  }

 private:
  void settle() { nodes_.settle(kSettlePasses); }
  std::int64_t client_balance() { return read_issuer_balance(a_engine_, b_); }
  std::string status(const std::string& key) { return automation_status(a_engine_, key); }
  bool status_is(const std::string& key, std::string_view word) {
    return contains(status(key), "status=" + std::string(word));
  }

  void fund() {
    send_direct_transfer(a_engine_, b_, a_, units("20"), "initial client balance");
    send_direct_transfer(c_engine_, a_, c_, units("10"), "initial foreign balance");
    settle();
    require(client_balance() == units("20") && asset_balance_of(a_engine_, c_) == units("10"),
            "automation funding failed");
  }

  void credit_debit_and_replay() {
    const std::string k1 = register_automation(a_engine_, kApplication);
    submit_automation(a_engine_, k1, a_, units("3"), b_, "game prize");
    settle();
    require(client_balance() == units("23") && asset_balance_of(b_engine_, a_) == units("23") &&
                status_is(k1, "confirmed"),
            "automation local credit failed");

    expect_refusal([&] { submit_automation(a_engine_, k1, a_, units("3"), b_, "repeat"); },
                   "automation replay was accepted");
    pump_automation_events(a_engine_);
    require(client_balance() == units("23"), "automation replay changed balance");

    const std::string k2 = register_automation(a_engine_, kApplication);
    submit_automation(a_engine_, k2, a_, -units("4"), b_, "game fee");
    settle();
    require(client_balance() == units("19") && asset_balance_of(b_engine_, a_) == units("19") &&
                status_is(k2, "confirmed"),
            "automation local debit failed");
  }

  void pay_in_foreign_units() {
    const std::string k3 = register_automation(a_engine_, kApplication);
    submit_automation(a_engine_, k3, c_, units("2"), b_, "foreign prize");
    settle();
    require(asset_balance_of(a_engine_, c_) == units("8") &&
                asset_balance_of(b_engine_, c_) == units("2") && status_is(k3, "confirmed"),
            "automation foreign payment failed");
  }

  void refuse_and_expire() {
    const std::string k4 = register_automation(a_engine_, kApplication);
    submit_automation(a_engine_, k4, a_, -units("100"), b_, "too large for balance");
    pump_automation_events(a_engine_);
    require(client_balance() == units("19") && status_is(k4, "failed"),
            "automation insufficient balance was not rejected");

    const std::string k5 = register_automation(a_engine_, kApplication);
    {
      Database db;
      open_database(db, (a_dir_ / "vedevez_v2.sqlite").string());
      {
        Statement lifetime(db.get(),
                           "SELECT expires_at-created_at FROM automation_events WHERE event_key=?;");
        lifetime.bind_text(1, k5);
        require(lifetime.step_row() && lifetime.column_int64(0) == 172800,
                "automation key lifetime is not 48 hours");
      }
      Statement expire(db.get(),
                       "UPDATE automation_events SET expires_at=created_at-1 WHERE event_key=?;");
      expire.bind_text(1, k5);
      expire.step_done();
    }
    pump_automation_events(a_engine_);
    require(status_is(k5, "expired"), "automation key did not expire");

    const std::string k6 = register_automation(a_engine_, kApplication);
    expect_refusal(
        [&] { submit_automation(a_engine_, k6, c_, -units("1"), b_, "invalid foreign debit"); },
        "foreign debit was accepted");
    const std::string k7 = register_automation(a_engine_, kApplication);
    expect_refusal(
        [&] { submit_automation(a_engine_, k7, a_, units("100.00000001"), b_, "over limit"); },
        "automation over-limit payment was accepted");
  }

  void carry_out_written_directives() {
    const std::string k8 = random_hex_id("").substr(1);  // without the hyphen
    {
      Database db;
      open_database(db, (a_dir_ / "vedevez_v2.sqlite").string());
      const std::int64_t now = now_seconds();
      Statement insert(db.get(),
                       "INSERT INTO automation_events(event_key,application,created_at,expires_at,"
                       "updated_at) VALUES(?,'TamrinChess',?,?,?);");
      insert.bind_text(1, k8);
      insert.bind_int64(2, now);
      insert.bind_int64(3, now + 172800);
      insert.bind_int64(4, now);
      insert.step_done();
      Statement ready(db.get(),
                      "UPDATE automation_events SET issuer_node_id=?,client_node_id=?,"
                      "amount_minor=?,memo='direct SQLite client',status='ready',updated_at=? "
                      "WHERE event_key=? AND status='registered';");
      ready.bind_text(1, a_);
      ready.bind_text(2, b_);
      ready.bind_int64(3, units("1"));
      ready.bind_int64(4, now);
      ready.bind_text(5, k8);
      ready.step_done();
    }
    settle();
    require(client_balance() == units("20") && asset_balance_of(b_engine_, a_) == units("20") &&
                status_is(k8, "confirmed"),
            "direct SQLite application directive failed");

    const std::string k9 = register_automation(a_engine_, kApplication);
    {
      Database db;
      open_database(db, (a_dir_ / "vedevez_v2.sqlite").string());
      Statement ready(db.get(),
                      "UPDATE automation_events SET issuer_node_id=?,client_node_id=?,"
                      "amount_minor=?,status='ready' WHERE event_key=?;");
      ready.bind_text(1, a_);
      ready.bind_text(2, b_);
      ready.bind_int64(3, units("101"));
      ready.bind_text(4, k9);
      ready.step_done();
    }
    pump_automation_events(a_engine_);
    require(status_is(k9, "failed") && client_balance() == units("20"),
            "direct SQLite over-limit directive was accepted");
  }
};

}  // namespace

void run_automation_selftest(const fs::path& root, std::ostream& out) {
  AutomationTest(root).run(out);
}

}  // namespace vedevez::selftest
