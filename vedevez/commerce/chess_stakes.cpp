// The chess stake outbox pump. A row is owed (submitted 0) until its notice
// was handed to the mail; a crash between the two sends the same container
// id again.

#include "vedevez/commerce/chess_stakes.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vedevez/core/activity_log.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/transaction_row.h"

namespace vedevez {
namespace {

constexpr int kStakeNoticeBatch = 100;

struct OwedNotice {
  std::string transaction_id;
  std::string recipient;
  std::string canonical_row;
  std::int64_t created_at = 0;
};

void send_notice(VedevezEngine& engine, const OwedNotice& notice) {
  const std::optional<TransactionRow> row = parse_transaction_row(notice.canonical_row);
  if (!row || row->issuer_node_id != engine.node_id() ||
      (notice.recipient != row->from_node_id && notice.recipient != row->to_node_id)) {
    throw std::runtime_error("invalid chess stake outbox");
  }
  Container confirmed = new_outbound_container(engine, "PAYMENT_CONFIRMED", notice.recipient);
  confirmed.container_id = "stake-notice-" + notice.transaction_id;
  confirmed.created_at = notice.created_at;
  confirmed.fields["order_id"] = row->order_id;
  confirmed.fields["transaction_row"] = notice.canonical_row;
  submit_outbound_container(engine, confirmed, "");
  log_transaction_activity(engine, notice.transaction_id);
  Statement mark(engine.db(), "UPDATE chess_stake_outbox SET submitted=1 WHERE transaction_id=?;");
  mark.bind_text(1, notice.transaction_id);
  mark.step_done();
}

}  // namespace

void pump_chess_stake_outbox(VedevezEngine& engine) {
  std::vector<OwedNotice> notices;
  {
    Statement select(engine.db(),
                     "SELECT o.transaction_id,o.recipient,t.canonical_row,o.created_at "
                     "FROM chess_stake_outbox o JOIN transaction_rows t "
                     "ON t.transaction_id=o.transaction_id WHERE o.submitted=0 "
                     "AND t.issuer_node_id=? ORDER BY o.created_at,o.rowid LIMIT ?;");
    select.bind_text(1, engine.node_id());
    select.bind_int64(2, kStakeNoticeBatch);
    while (select.step_row()) {
      notices.push_back({select.column_text(0), select.column_text(1), select.column_text(2),
                         select.column_int64(3)});
    }
  }
  for (const OwedNotice& notice : notices) {
    try {
      send_notice(engine, notice);
    } catch (const std::exception& e) {
      record_vedevez_event(engine, "CHESS_STAKE_NOTIFY_RETRY", notice.transaction_id, e.what());
    }
  }
}

}  // namespace vedevez
