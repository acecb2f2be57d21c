// Balance reconciliation: checks, their requests and the answers owed.
//
// A check (balance_reconciliations, one per side and partner):
//   pending   -- start_balance_reconciliation (new request id, empty probe,
//                sent 0); pump phase 1 sends it whenever sent <= now - 60,
//                with a fresh snapshot and a new probe when the balance moved
//   match /   -- handle_balance_check, a reply to the current request and
//   mismatch     probe while the local balance is unchanged
//   pending   -- the same reply when the balance moved: sent 0, so the next
//                pass asks again
// "match" and "mismatch" last until the next start. An answer owed
// (balance_reconciliation_replies) lives from the request's arrival until
// phase 2 has sent it, five seconds later at the earliest.

#include "vedevez/ledger/reconciliation.h"

#include <ctime>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "vedevez/core/amount.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/ledger_schema.h"

namespace vedevez {
namespace {

constexpr char kInvalidReconciliation[] = "invalid balance reconciliation";
constexpr char kReconciliationVersion[] = "1";

bool is_side(std::string_view side) { return side == kSideAsset || side == kSideLiability; }

std::string_view opposite_side(std::string_view side) {
  return side == kSideAsset ? kSideLiability : kSideAsset;
}

bool is_same_balance(const SideBalance& current, std::int64_t balance,
                     std::string_view transaction) {
  return current.balance_minor == balance && current.last_transaction_id == transaction;
}

// The time an ended check was answered, in local time.
std::string local_time_text(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  char text[32] = {};
  if (localtime_r(&time, &local) == nullptr ||
      std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &local) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

Container check_container(VedevezEngine& engine, std::string_view type, std::string_view peer,
                          std::string_view request_id, std::string_view probe,
                          std::string_view side, std::int64_t balance) {
  Container container = new_outbound_container(engine, type, peer);
  container.fields["version"] = kReconciliationVersion;
  container.fields["request_id"] = request_id;
  container.fields["probe"] = probe;
  container.fields["side"] = side;
  container.fields["balance_minor"] = std::to_string(balance);
  return container;
}

void owe_reply(VedevezEngine& engine, const std::string& sender, std::string_view request_id,
               std::string_view probe, std::string_view side, std::int64_t balance) {
  Statement insert(engine.db(),
                   "INSERT INTO balance_reconciliation_replies(request_id, probe, peer, side, "
                   "local_minor, due) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
                   "ON CONFLICT(request_id, probe) DO NOTHING;");
  insert.bind_text(1, request_id);
  insert.bind_text(2, probe);
  insert.bind_text(3, sender);
  insert.bind_text(4, side);
  insert.bind_int64(5, balance);
  insert.bind_int64(6, now_seconds() + kReconciliationReplyDelaySeconds);
  insert.step_done();
  requeue_failed_mail(engine, sender);
}

void take_reply(VedevezEngine& engine, const Container& container, const std::string& sender,
                std::string_view request_id, std::string_view probe, std::string_view side,
                std::int64_t echoed_balance) {
  const std::int64_t remote = integer_field(container, "remote_minor");
  if (remote < 0) throw std::runtime_error("invalid remote balance");
  std::int64_t local = 0;
  std::string local_transaction;
  {
    Statement select(engine.db(),
                     "SELECT local_minor, local_transaction FROM balance_reconciliations "
                     "WHERE side = ?1 AND peer = ?2 AND request_id = ?3 AND probe = ?4 "
                     "AND status = 'pending';");
    select.bind_text(1, side);
    select.bind_text(2, sender);
    select.bind_text(3, request_id);
    select.bind_text(4, probe);
    // An older probe or request, or a check already ended: stale, ignored.
    if (!select.step_row()) return;
    local = select.column_int64(0);
    local_transaction = select.column_text(1);
  }
  if (echoed_balance != local) {
    throw std::runtime_error("balance reconciliation snapshot mismatch");
  }
  const bool is_unchanged =
      is_same_balance(read_side_balance(engine, side, sender), local, local_transaction);
  const auto bind_check = [&](Statement& update) {
    update.bind_text(1, side);
    update.bind_text(2, sender);
    update.bind_text(3, request_id);
    update.bind_text(4, probe);
    update.bind_int64(5, remote);
  };
  if (!is_unchanged) {
    Statement update(engine.db(),
                     "UPDATE balance_reconciliations SET remote_minor = ?5, checked = 0, "
                     "sent = 0 WHERE side = ?1 AND peer = ?2 AND request_id = ?3 "
                     "AND probe = ?4 AND status = 'pending';");
    bind_check(update);
    update.step_done();
    return;
  }
  Statement update(engine.db(),
                   "UPDATE balance_reconciliations SET remote_minor = ?5, status = ?6, "
                   "checked = ?7 WHERE side = ?1 AND peer = ?2 AND request_id = ?3 "
                   "AND probe = ?4 AND status = 'pending';");
  bind_check(update);
  update.bind_text(6, local == remote ? "match" : "mismatch");
  update.bind_int64(7, now_seconds());
  update.step_done();
}

void send_due_requests(VedevezEngine& engine, std::int64_t now) {
  struct Check {
    std::string side, peer, request_id, probe, local_transaction;
    std::int64_t local_minor = 0;
  };
  std::vector<Check> checks;
  {
    Statement select(engine.db(),
                     "SELECT side, peer, request_id, probe, local_transaction, local_minor "
                     "FROM balance_reconciliations WHERE status = 'pending' AND sent <= ?1;");
    select.bind_int64(1, now - kReconciliationResendSeconds);
    while (select.step_row()) {
      checks.push_back({select.column_text(0), select.column_text(1), select.column_text(2),
                        select.column_text(3), select.column_text(4), select.column_int64(5)});
    }
  }
  for (const Check& check : checks) {
    const SideBalance current = read_side_balance(engine, check.side, check.peer);
    const bool keeps_probe = !check.probe.empty() &&
                             is_same_balance(current, check.local_minor, check.local_transaction);
    const std::string probe = keeps_probe ? check.probe : random_hex_id("probe");
    Statement update(engine.db(),
                     "UPDATE balance_reconciliations SET probe = ?1, local_minor = ?2, "
                     "local_transaction = ?3, sent = ?4 WHERE side = ?5 AND peer = ?6 "
                     "AND request_id = ?7 AND status = 'pending' AND sent <= ?8;");
    update.bind_text(1, probe);
    update.bind_int64(2, current.balance_minor);
    update.bind_text(3, current.last_transaction_id);
    update.bind_int64(4, now);
    update.bind_text(5, check.side);
    update.bind_text(6, check.peer);
    update.bind_text(7, check.request_id);
    update.bind_int64(8, now - kReconciliationResendSeconds);
    update.step_done();
    if (changes(engine.db()) == 0) continue;
    submit_outbound_container(
        engine,
        check_container(engine, "BALANCE_CHECK_REQUEST", check.peer, check.request_id, probe,
                        check.side, current.balance_minor),
        "");
    requeue_failed_mail(engine, check.peer);
  }
}

void send_due_replies(VedevezEngine& engine, std::int64_t now) {
  struct Reply {
    std::string request_id, probe, peer, side;
    std::int64_t local_minor = 0;
  };
  std::vector<Reply> replies;
  {
    Statement select(engine.db(),
                     "SELECT request_id, probe, peer, side, local_minor "
                     "FROM balance_reconciliation_replies WHERE due <= ?1 LIMIT ?2;");
    select.bind_int64(1, now);
    select.bind_int64(2, kReconciliationRepliesPerPass);
    while (select.step_row()) {
      replies.push_back({select.column_text(0), select.column_text(1), select.column_text(2),
                         select.column_text(3), select.column_int64(4)});
    }
  }
  for (const Reply& reply : replies) {
    const SideBalance mine = read_side_balance(engine, opposite_side(reply.side), reply.peer);
    Container answer = check_container(engine, "BALANCE_CHECK_REPLY", reply.peer, reply.request_id,
                                       reply.probe, reply.side, reply.local_minor);
    answer.fields["remote_minor"] = std::to_string(mine.balance_minor);
    submit_outbound_container(engine, answer, "");
    Statement remove(engine.db(),
                     "DELETE FROM balance_reconciliation_replies "
                     "WHERE request_id = ?1 AND probe = ?2;");
    remove.bind_text(1, reply.request_id);
    remove.bind_text(2, reply.probe);
    remove.step_done();
  }
}

}  // namespace

void create_reconciliation_tables(VedevezEngine& engine) {
  exec_sql(engine.db(), reconciliation_schema_text());
}

SideBalance read_side_balance(VedevezEngine& engine, std::string_view side,
                              std::string_view partner) {
  if (!is_side(side))
    throw std::runtime_error("Use asset or liability / Укажите asset или liability");
  Statement select(engine.db(),
                   side == kSideAsset
                       ? "SELECT balance_minor, last_transaction_id FROM asset_balances "
                         "WHERE holder_node_id = ?1 AND issuer_node_id = ?2;"
                       : "SELECT balance_minor, last_transaction_id FROM issuer_balances "
                         "WHERE issuer_node_id = ?1 AND holder_node_id = ?2;");
  select.bind_text(1, engine.node_id());
  select.bind_text(2, partner);
  SideBalance balance;
  if (select.step_row()) {
    balance.balance_minor = select.column_int64(0);
    balance.last_transaction_id = select.column_text(1);
  }
  return balance;
}

std::string start_balance_reconciliation(VedevezEngine& engine, std::string_view side,
                                         std::string_view partner) {
  if (!is_lower_hex_node_id(partner)) {
    throw std::runtime_error("Invalid partner node_id / Неверный node_id партнёра");
  }
  if (partner == engine.node_id()) throw std::runtime_error(std::string(kOwnNodePartner));
  const SideBalance balance = read_side_balance(engine, side, partner);
  const std::string request_id = random_hex_id("reconcile");
  Statement upsert(engine.db(),
                   "INSERT INTO balance_reconciliations(side, peer, request_id, probe, "
                   "local_minor, local_transaction, remote_minor, status, created, sent, checked) "
                   "VALUES(?1, ?2, ?3, '', ?4, ?5, NULL, 'pending', ?6, 0, 0) "
                   "ON CONFLICT(side, peer) DO UPDATE SET request_id = excluded.request_id, "
                   "probe = '', local_minor = excluded.local_minor, "
                   "local_transaction = excluded.local_transaction, remote_minor = NULL, "
                   "status = 'pending', created = excluded.created, sent = 0, checked = 0;");
  upsert.bind_text(1, side);
  upsert.bind_text(2, partner);
  upsert.bind_text(3, request_id);
  upsert.bind_int64(4, balance.balance_minor);
  upsert.bind_text(5, balance.last_transaction_id);
  upsert.bind_int64(6, now_seconds());
  upsert.step_done();
  return request_id;
}

void handle_balance_check(VedevezEngine& engine, const Container& container,
                          const std::string& sender) {
  const std::string& side = required_field(container, "side");
  const std::string& request_id = required_field(container, "request_id");
  const std::string& probe = required_field(container, "probe");
  const std::int64_t balance = integer_field(container, "balance_minor");
  const std::string& self = engine.node_id();
  if (container.from_node != sender || container.to_node != self || sender == self) {
    throw std::runtime_error(kInvalidReconciliation);
  }
  if (required_field(container, "version") != kReconciliationVersion || !is_side(side) ||
      !is_identifier(request_id, kMaxIdLength) || !is_identifier(probe, kMaxIdLength) ||
      balance < 0) {
    throw std::runtime_error(kInvalidReconciliation);
  }
  if (container.type == "BALANCE_CHECK_REQUEST") {
    owe_reply(engine, sender, request_id, probe, side, balance);
  } else if (container.type == "BALANCE_CHECK_REPLY") {
    take_reply(engine, container, sender, request_id, probe, side, balance);
  } else {
    throw std::runtime_error("unknown balance reconciliation type");
  }
}

void pump_reconciliation(VedevezEngine& engine) {
  send_due_requests(engine, now_seconds());
  send_due_replies(engine, now_seconds());
}

void pump_reconciliation_logged(VedevezEngine& engine) noexcept {
  try {
    pump_reconciliation(engine);
  } catch (const std::exception& e) {
    std::cerr << "Balance reconciliation deferred / Сверка отложена: " << e.what() << "\n";
  }
}

std::string reconciliation_list(VedevezEngine& engine, bool is_russian) {
  Statement select(engine.db(),
                   "SELECT side, peer, status, local_minor, remote_minor, checked, "
                   "local_transaction FROM balance_reconciliations ORDER BY side, peer;");
  std::string list;
  while (select.step_row()) {
    const std::string side = select.column_text(0);
    const std::string peer = select.column_text(1);
    const std::string status = select.column_text(2);
    const std::int64_t local = select.column_int64(3);
    list += side + " " + peer + " | ";
    if (status == "pending") {
      list += is_russian ? "Идёт сверка" : "Checking";
    } else {
      list += local_time_text(select.column_int64(5)) + " | ";
      if (status == "match") {
        list += is_russian ? "Совпадает" : "Match";
      } else {
        list += is_russian ? "Расхождение" : "Mismatch";
      }
      list += " | " + format_minor_amount(local - select.column_int64(4));
      if (!is_same_balance(read_side_balance(engine, side, peer), local, select.column_text(6))) {
        list += is_russian ? " | Остаток изменился — повторите сверку"
                           : " | Balance changed — check again";
      }
    }
    list += "\n";
  }
  return list;
}

void format_reconciliation_list(VedevezEngine& engine, bool is_russian) {
  std::cout << reconciliation_list(engine, is_russian);
}

}  // namespace vedevez
