// A front end's engine start on a node directory with many transaction
// rows, before the node has an external key (nothing can be logged) and
// after (every row logged already): the activity-log pass at start must not
// walk the rows while there is no key, so the first case costs no more than
// the second, its floor.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "vedevez/console/finance_startup.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/test_support/test_node.h"

namespace vedevez {
namespace {

constexpr char kNode[] = "0123456789abcdef0123456789abcdef";
constexpr char kPeer[] = "fedcba9876543210fedcba9876543210";

// `rows` confirmed transfers of the own units to the peer, written as the
// ledger stores them.
void fill_transactions(VedevezEngine& engine, std::int64_t rows) {
  ImmediateTransaction transaction(engine.db());
  Statement insert(engine.db(),
                   "INSERT INTO transaction_rows(transaction_id, transaction_kind, issuer_node_id, "
                   "from_node_id, to_node_id, amount_minor, order_id, occurred_at, canonical_row, "
                   "authority_node_id, received_from_node_id) "
                   "VALUES(?1, 'ISSUE', ?2, ?2, ?3, 1, ?4, ?5, ?6, ?2, ?2);");
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::string order = "direct-" + std::to_string(i);
    insert.reset();
    insert.bind_text(1, "tx-" + order);
    insert.bind_text(2, kNode);
    insert.bind_text(3, kPeer);
    insert.bind_text(4, order);
    insert.bind_int64(5, 1700000000 + i);
    insert.bind_text(6, "KF-TX/1 " + order);
    insert.step_done();
  }
  transaction.commit();
}

// range(0): transaction rows; range(1): 1 when the node has its external key.
void BM_StartWithTransactionRows(benchmark::State& state) {
  const test_support::TestNode node(kNode);
  {
    const auto first = node.start(finance_startup());
    fill_transactions(*first, state.range(0));
    if (state.range(1) == 1) {
      // Every row logged already, as at a node that has had its key all along
      // (the entries stand for the sealed lines), then the key itself.
      exec_sql(first->db(),
               "INSERT INTO activity_log_entries(entry_id, entry_kind, related_id, direction, "
               "envelope_text, logged_at) SELECT 'tx:' || transaction_id, 'transaction', "
               "transaction_id, 'local', 'sealed ' || transaction_id, occurred_at "
               "FROM transaction_rows;");
      set_node_key(*first, "external", "bench-external-key");
    }
  }
  for (auto _ : state) {
    const auto engine = node.start(finance_startup());
    benchmark::DoNotOptimize(engine->db());
  }
}
BENCHMARK(BM_StartWithTransactionRows)
    ->ArgNames({"rows", "key"})
    ->Args({100000, 1})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vedevez
