#pragma once
// Tests of vedevez/ledger only: the three engines of ledger_test_internal.h
// with the issuer time of protected payments on the test's clock.

#include <string>

#include "vedevez/ledger/balances.h"
#include "vedevez/ledger/ledger_test_internal.h"
#include "vedevez/ledger/protected_clock.h"
#include "vedevez/ledger/protected_protocol.h"

namespace vedevez::ledger_test {

// Readings that make the issuer time follow `now`: wall clock and
// monotonic counter move together.
inline ProtectedClockReadings readings_of(const std::int64_t& now) {
  return {[&now] { return now * 10000000; }, [&now] { return now * 1000; }};
}

class ProtectedNodes : public ThreeNodes {
 protected:
  ProtectedNodes() : previous_(set_protected_clock_readings(readings_of(now_))) {}
  ~ProtectedNodes() override { set_protected_clock_readings(previous_); }

  // `holder` holds `amount` of I's units, in I's register and in its copy.
  void fund(VedevezEngine& holder, std::int64_t amount, bool is_registered = true) {
    if (is_registered) upsert_issuer_balance(*i_, holder.node_id(), amount, kStart, "fund");
    upsert_asset_balance(holder, kI, amount, kStart, "fund");
  }
  // Pumps every engine and carries the mail until nothing moves.
  void settle(int rounds = 4) {
    for (int round = 0; round < rounds; ++round) {
      for (VedevezEngine* engine : {i_.get(), a_.get(), b_.get()}) pump_protected_outbox(*engine);
      exchange();
    }
  }
  // "state|attempts|version|reason|local_debit|issuer_debit|attempt_pending|"
  static std::string record(VedevezEngine& engine, const std::string& id) {
    return rows(engine,
                "SELECT state, attempts, version, reason, local_debit, issuer_debit, "
                "attempt_pending FROM protected_payments WHERE id = '" + id + "';");
  }
  static std::int64_t asset(VedevezEngine& engine) {
    return asset_balance_of(engine, kI);
  }
  std::int64_t registered(std::string_view holder) { return issuer_balance_of(*i_, holder); }
  static std::int64_t outbox_count(VedevezEngine& engine) {
    return query_number(engine.db(), "SELECT COUNT(*) FROM protected_outbox;");
  }

 private:
  ProtectedClockReadings previous_;
};

}  // namespace vedevez::ledger_test
