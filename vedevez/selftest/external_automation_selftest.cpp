// The external automation self-test: a partner starts a scenario at an
// exchanging node, pays the incoming amount through its issuer and names
// that payment; the exchanging node pays the recipient once at the agreed
// rate. Also a replayed finish, a finish ahead of the issuer's
// confirmation, a start no policy allows, and expiry.

#include <ostream>
#include <string>

#include "vedevez/commerce/external_automation.h"
#include "vedevez/console/automation.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/ledger/balances.h"
#include "vedevez/ledger/payments.h"
#include "vedevez/selftest/self_tests.h"
#include "vedevez/selftest/selftest_frame.h"

namespace vedevez::selftest {
namespace {

namespace fs = std::filesystem;

constexpr int kSettlePasses = 12;
constexpr std::int64_t kDenominator = 100000000;
constexpr std::int64_t kLifetimeSeconds = 3600;

struct TestNode {
  fs::path folder;
  std::string id;
  std::unique_ptr<VedevezEngine> engine;
};

class ExternalAutomationTest {
 public:
  explicit ExternalAutomationTest(const fs::path& root) {
    require_new_root(root, "external-automation-selftest");
    const struct {
      TestNode& node;
      const char* folder;
      char letter;
    } nodes[] = {{a_, "A", 'a'}, {b_, "B", 'b'}, {c_, "C", 'c'}, {d_, "D", 'd'}};
    for (const auto& node : nodes) {
      node.node.folder = root / node.folder;
      node.node.id = test_node_id(node.letter);
      write_test_credential(node.node.folder, node.node.id);
    }
    for (const auto& node : nodes) node.node.engine = open_test_engine(node.node.folder, nullptr);
    set_local_node_keys(*a_.engine, "k-out", "k-inw");
    set_local_node_keys(*b_.engine, "m-out", "m-inw");
    set_local_node_keys(*c_.engine, "p-out", "p-inw");
    set_local_node_keys(*d_.engine, "r-out", "r-inw");
  }

  void run(std::ostream& out) {
    send_direct_transfer(*c_.engine, a_.id, c_.id, units("10"), "fund external automation");
    settle();
    settle_once();
    settle_before_confirmation();
    refuse_and_expire();
    out << "External automation self-test passed\n";
  }

 private:
  void settle() {
    settle_test_rerur({a_.engine.get(), b_.engine.get(), c_.engine.get(), d_.engine.get()},
                      kSettlePasses);
  }
  ExternalAutomationTerms terms(std::int64_t rate_numerator = 200000000) const {
    return {b_.id,        c_.id,        b_.id,       d_.id,           rate_numerator,
            kDenominator, units("1"), units("5"), kLifetimeSeconds};
  }
  std::string status(const std::string& key) {
    return external_automation_status(*b_.engine, a_.id, key);
  }
  // Pays the incoming amount for `key`; gives the issuer's transaction id.
  std::string pay_incoming(const std::string& key, std::string_view amount) {
    return "tx-" + send_direct_transfer(*a_.engine, b_.id, c_.id, units(amount),
                                        "Automation key=" + key);
  }

  void settle_once() {
    add_external_automation_policy(*b_.engine, a_.id, c_.id, b_.id, d_.id, 200000000,
                                   kDenominator, units("1"), units("5"), units("10"));
    const std::string first = start_external_automation(*a_.engine, terms());
    settle();
    require(contains(status(first), "status=registered"), "external automation start failed");
    const std::string incoming = pay_incoming(first, "2");
    settle();
    finish_external_automation(*a_.engine, b_.id, first, incoming);
    settle();
    require(contains(status(first), "status=confirmed") &&
                asset_balance_of(*b_.engine, c_.id) == units("2") &&
                asset_balance_of(*d_.engine, b_.id) == units("4"),
            "external automation settlement failed");
    finish_external_automation(*a_.engine, b_.id, first, incoming);
    settle();
    require(asset_balance_of(*d_.engine, b_.id) == units("4"),
            "external automation replay paid twice");
  }

  void settle_before_confirmation() {
    const std::string second = start_external_automation(*a_.engine, terms());
    settle();
    finish_external_automation(*a_.engine, b_.id, second, pay_incoming(second, "1"));
    settle();
    require(contains(status(second), "status=confirmed") &&
                asset_balance_of(*d_.engine, b_.id) == units("6"),
            "early finish did not wait for issuer confirmation");
  }

  void refuse_and_expire() {
    const std::string mismatched = start_external_automation(*a_.engine, terms(300000000));
    settle();
    expect_refusal([&] { status(mismatched); }, "mismatched start accepted");

    const std::string lapsing = start_external_automation(*a_.engine, terms());
    settle();
    {
      Database db;
      open_database(db, (b_.folder / "vedevez_v2.sqlite").string());
      Statement expire(
          db.get(), "UPDATE external_automation_events SET expires_at=created_at-1 WHERE event_key=?;");
      expire.bind_text(1, lapsing);
      expire.step_done();
    }
    pump_external_automation(*b_.engine);
    require(contains(status(lapsing), "status=expired"), "external automation expiry failed");
  }

  TestNode a_, b_, c_, d_;
};

}  // namespace

void run_external_automation_selftest(const fs::path& root, std::ostream& out) {
  ExternalAutomationTest(root).run(out);
}

}  // namespace vedevez::selftest
