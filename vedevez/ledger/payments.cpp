// Payment authorizations and their execution at the issuer.
//
// An authorization (payment_authorizations, at the issuer only, one per
// order id for ever) goes:
//   open      -- created by handle_payment_authorization
//   consumed  -- execute_authorized_payment, in the transaction that writes
//                the payment's row and moves the register
// It never returns to open and is never deleted. After a crash either the
// row, the register move and the consumption are all there or none is.
// A request or transfer that finds no authorization waits (`RetryLater`)
// and is tried again on later passes.

#include "vedevez/ledger/payments.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>

#include "vedevez/core/activity_log.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/balances.h"
#include "vedevez/ledger/ledger_internal.h"
#include "vedevez/ledger/order_settlement.h"
#include "vedevez/ledger/transaction_row.h"

namespace vedevez {
namespace {

constexpr char kDirectTransferMemo[] = "direct transfer";

// The fields every payment container carries.
struct PaymentTerms {
  std::string order_id;
  std::string payer;
  std::string payee;
  std::string issuer;
};

PaymentTerms read_terms(const Container& container) {
  PaymentTerms terms;
  terms.order_id = required_field(container, "order_id");
  terms.payer = required_field(container, "payer");
  terms.payee = required_field(container, "payee");
  terms.issuer = required_field(container, "issuer");
  return terms;
}

PaymentTerms terms_of(const TransactionRow& row) {
  return {row.order_id, row.from_node_id, row.to_node_id, row.issuer_node_id};
}

// Binds the terms to ?1 (order id), ?2 (payer), ?3 (payee) and ?4 (issuer).
void bind_terms(Statement& statement, const PaymentTerms& terms) {
  statement.bind_text(1, terms.order_id);
  statement.bind_text(2, terms.payer);
  statement.bind_text(3, terms.payee);
  statement.bind_text(4, terms.issuer);
}

// The ids go raw into the canonical row, where a TAB or an overlong id
// would make a text no holder can read; payer and payee are nodes.
bool has_valid_ids(const PaymentTerms& terms) {
  return is_payment_id(terms.order_id) && is_lower_hex_node_id(terms.payer) &&
         is_lower_hex_node_id(terms.payee);
}

// A request or transfer from a node whose payee cannot be one: refused, and
// the refusal goes back to the payer rather than the money to nobody.
bool is_payee_refused(const PaymentTerms& terms) {
  return is_payment_id(terms.order_id) && is_lower_hex_node_id(terms.payer) &&
         !is_lower_hex_node_id(terms.payee);
}

Container payment_container(VedevezEngine& engine, std::string_view type, std::string_view to,
                            const PaymentTerms& terms) {
  Container container = new_outbound_container(engine, type, to);
  container.fields["order_id"] = terms.order_id;
  container.fields["payer"] = terms.payer;
  container.fields["payee"] = terms.payee;
  container.fields["issuer"] = terms.issuer;
  return container;
}

TransactionRow payment_row(const PaymentTerms& terms, std::int64_t amount, std::int64_t time,
                           std::string_view memo) {
  TransactionRow row;
  row.transaction_id = payment_transaction_id(terms.order_id);
  row.transaction_kind = transaction_kind_for(terms.issuer, terms.payer, terms.payee);
  row.issuer_node_id = terms.issuer;
  row.from_node_id = terms.payer;
  row.to_node_id = terms.payee;
  row.amount_minor = amount;
  row.order_id = terms.order_id;
  row.occurred_at = time;
  row.memo = memo;
  return row;
}

Container payment_rejected(VedevezEngine& engine, std::string_view recipient,
                           const PaymentTerms& terms, std::string_view reason) {
  Container rejected = new_outbound_container(engine, "PAYMENT_REJECTED", recipient);
  rejected.fields["order_id"] = terms.order_id;
  rejected.fields["issuer"] = terms.issuer;
  rejected.fields["reason"] = reason;
  return rejected;
}

void send_payment_rejected(VedevezEngine& engine, std::string_view recipient,
                           const PaymentTerms& terms, std::string_view reason) {
  submit_outbound_container(engine, payment_rejected(engine, recipient, terms, reason), "");
}

void send_confirmations(VedevezEngine& engine, const TransactionRow& row) {
  const std::string canonical = format_transaction_row(row);
  for (const std::string& party :
       payment_parties(row.from_node_id, row.to_node_id, row.issuer_node_id)) {
    send_payment_confirmed(engine, party, row.order_id, canonical);
  }
}

// The row that already consumed the authorization of these terms, when the
// authorization is consumed and its row names the same parties.
std::optional<TransactionRow> consuming_row(VedevezEngine& engine, const PaymentTerms& terms) {
  Statement select(engine.db(),
                   "SELECT t.canonical_row FROM payment_authorizations a "
                   "JOIN transaction_rows t ON t.transaction_id = a.transaction_id "
                   "WHERE a.order_id = ?1 AND a.payer_node_id = ?2 AND a.payee_node_id = ?3 "
                   "AND a.issuer_node_id = ?4 AND a.status = 'consumed' AND t.order_id = ?1 "
                   "AND t.from_node_id = ?2 AND t.to_node_id = ?3 AND t.issuer_node_id = ?4;");
  bind_terms(select, terms);
  if (!select.step_row()) return std::nullopt;
  return parse_transaction_row(select.column_text(0));
}

// The transfer handler's work; gives the execution's failure (already
// answered and recorded), or nothing when the payment stands.
std::exception_ptr run_direct_transfer(VedevezEngine& engine, const Container& container,
                                       const std::string& sender) {
  const PaymentTerms terms = read_terms(container);
  const std::string& memo = required_field(container, "memo");
  const std::int64_t amount = integer_field(container, "amount_minor");
  if (sender != terms.payer || terms.issuer != engine.node_id() || amount < 1 ||
      (!has_valid_ids(terms) && !is_payee_refused(terms))) {
    throw std::runtime_error("unauthorized direct transfer");
  }
  const TransactionRow row = payment_row(terms, amount, container.created_at, memo);
  try {
    if (is_payee_refused(terms)) throw std::runtime_error(std::string(kPayeeIsNoNode));
    execute_authorized_payment(engine, row, sender);
  } catch (const RetryLater&) {
    throw;
  } catch (const std::exception& e) {
    const std::exception_ptr failure = std::current_exception();
    for (const std::string& party : payment_parties(terms.payer, terms.payee, engine.node_id())) {
      if (is_lower_hex_node_id(party)) send_payment_rejected(engine, party, terms, e.what());
    }
    record_vedevez_event(engine, "DIRECT_TRANSFER_REJECTED", terms.order_id, e.what());
    return failure;
  }
  send_confirmations(engine, row);
  record_vedevez_event(engine, "DIRECT_TRANSFER_AUTHORIZED", row.transaction_id,
                       format_transaction_row(row));
  return nullptr;
}

}  // namespace

void send_payment_confirmed(VedevezEngine& engine, std::string_view recipient,
                            std::string_view order_id, std::string_view canonical_row) {
  Container confirmed = new_outbound_container(engine, "PAYMENT_CONFIRMED", recipient);
  confirmed.fields["order_id"] = order_id;
  confirmed.fields["transaction_row"] = canonical_row;
  submit_outbound_container(engine, confirmed, "");
}

std::vector<std::string> payment_parties(std::string_view payer, std::string_view payee,
                                         std::string_view left_out) {
  std::vector<std::string> parties;
  for (const std::string_view party : {payer, payee}) {
    if (party != left_out) parties.emplace_back(party);
  }
  std::sort(parties.begin(), parties.end());
  parties.erase(std::unique(parties.begin(), parties.end()), parties.end());
  return parties;
}

bool is_payment_id(std::string_view order_id) {
  return is_identifier(order_id, kMaxPaymentIdLength);
}

std::string payment_transaction_id(std::string_view order_id) {
  return std::string(kPaymentTransactionPrefix) + std::string(order_id);
}

void handle_payment_authorization(VedevezEngine& engine, const Container& container,
                                  const std::string& sender) {
  const PaymentTerms terms = read_terms(container);
  const std::int64_t maximum = integer_field(container, "maximum_amount_minor");
  if (sender != terms.payer || terms.issuer != engine.node_id() || maximum < 1 ||
      !has_valid_ids(terms)) {
    throw std::runtime_error("invalid payment authorization");
  }
  Statement insert(engine.db(),
                   "INSERT INTO payment_authorizations(order_id, payer_node_id, payee_node_id, "
                   "issuer_node_id, maximum_amount_minor, status, authorized_at, "
                   "received_from_node_id) VALUES(?1, ?2, ?3, ?4, ?5, 'open', ?6, ?7) "
                   "ON CONFLICT(order_id) DO NOTHING;");
  bind_terms(insert, terms);
  insert.bind_int64(5, maximum);
  insert.bind_int64(6, container.created_at);
  insert.bind_text(7, sender);
  insert.step_done();
  if (changes(engine.db()) == 0) {
    Statement stored(engine.db(),
                     "SELECT 1 FROM payment_authorizations WHERE order_id = ?1 "
                     "AND payer_node_id = ?2 AND payee_node_id = ?3 AND issuer_node_id = ?4 "
                     "AND maximum_amount_minor = ?5;");
    bind_terms(stored, terms);
    stored.bind_int64(5, maximum);
    if (!stored.step_row()) throw std::runtime_error("authorization id conflict");
  }
  record_vedevez_event(engine, "PAYMENT_AUTHORIZED_BY_PAYER", terms.order_id,
                       "maximum=" + std::to_string(maximum));
  append_operation(engine, "claim", terms.payee, terms.issuer, maximum, terms.order_id,
                   container.container_id, "accepted", "payer=" + terms.payer, "mail", sender);
  send_payment_request(engine, terms.order_id);
}

void execute_authorized_payment(VedevezEngine& engine, const TransactionRow& row,
                                std::string_view received_from) {
  // Of any kind: a self-issue would credit the issuer's own register.
  if (row.from_node_id == row.to_node_id)
    throw std::runtime_error(std::string(kSameHolderTransfer));
  if (is_applied_transaction(engine, row)) return;
  sqlite3* db = engine.db();
  ImmediateTransaction transaction(db);
  // Another process may have executed the same payment since the lookup
  // above; under the write lock that is a replay, not a refusal.
  if (is_applied_transaction(engine, row)) return;
  {
    Statement select(db,
                     "SELECT status, maximum_amount_minor FROM payment_authorizations "
                     "WHERE order_id = ?1 AND payer_node_id = ?2 AND payee_node_id = ?3 "
                     "AND issuer_node_id = ?4;");
    bind_terms(select, terms_of(row));
    if (!select.step_row()) throw RetryLater(std::string(kWaitingForAuthorization));
    if (select.column_text(0) != "open") {
      throw std::runtime_error("payment authorization was already consumed");
    }
    if (select.column_int64(1) < row.amount_minor) {
      throw std::runtime_error("maximum payment exceeded");
    }
  }
  move_issuer_register(engine, row);
  apply_transaction_row(engine, row, received_from);
  Statement consume(db,
                    "UPDATE payment_authorizations SET status = 'consumed', consumed_at = ?1, "
                    "transaction_id = ?2 WHERE order_id = ?3 AND status = 'open';");
  consume.bind_int64(1, row.occurred_at);
  consume.bind_text(2, row.transaction_id);
  consume.bind_text(3, row.order_id);
  consume.step_done();
  if (changes(db) != 1) throw std::runtime_error("authorization consumption failed");
  transaction.commit();
  log_transaction_activity(engine, row.transaction_id);
}

void handle_payment_request(VedevezEngine& engine, const Container& container,
                            const std::string& sender) {
  const PaymentTerms terms = read_terms(container);
  const std::string& memo = required_field(container, "memo");
  const std::int64_t amount = integer_field(container, "amount_minor");
  const std::string& self = engine.node_id();
  if (terms.issuer != self || amount < 1 || (sender != terms.payee && sender != self) ||
      (!has_valid_ids(terms) && !is_payee_refused(terms))) {
    throw std::runtime_error("unauthorized payment request");
  }
  // A request repeated after its payment (the seller never heard back) gets
  // the payment's confirmation again rather than a refusal.
  std::optional<TransactionRow> row =
      is_payee_refused(terms) ? std::nullopt : consuming_row(engine, terms);
  if (!row) {
    row = payment_row(terms, amount, now_seconds(), memo);
    try {
      if (is_payee_refused(terms)) throw std::runtime_error(std::string(kPayeeIsNoNode));
      execute_authorized_payment(engine, *row, sender);
    } catch (const RetryLater&) {
      throw;
    } catch (const std::exception& e) {
      for (const std::string& party : payment_parties(terms.payer, terms.payee, "")) {
        if (!is_lower_hex_node_id(party)) continue;
        if (party == self) {
          handle_payment_rejected(engine, payment_rejected(engine, self, terms, e.what()), self);
        } else {
          send_payment_rejected(engine, party, terms, e.what());
        }
      }
      record_vedevez_event(engine, "PAYMENT_REJECTED", terms.order_id, e.what());
      return;
    }
  }
  send_confirmations(engine, *row);
  // No confirmation reaches the payee when that is this node: it sold in
  // its own units and settles at once.
  if (terms.payee == self) settle_order_stock(engine, terms.order_id, row->transaction_id);
  record_vedevez_event(engine, "PAYMENT_AUTHORIZED", row->transaction_id,
                       format_transaction_row(*row));
}

void handle_direct_transfer(VedevezEngine& engine, const Container& container,
                            const std::string& sender) {
  static_cast<void>(run_direct_transfer(engine, container, sender));
}

std::string send_direct_transfer(VedevezEngine& engine, std::string_view target,
                                 std::string_view issuer, std::int64_t amount_minor,
                                 std::string_view memo, std::string_view transfer_id,
                                 std::int64_t created_at) {
  require_node_id(target, "target_node_id");
  require_node_id(issuer, "issuer_node_id");
  if (amount_minor < 1) throw std::runtime_error("amount must be positive");
  const std::string id = transfer_id.empty() ? random_hex_id("direct") : std::string(transfer_id);
  if (!is_payment_id(id)) throw std::runtime_error("invalid transfer id");
  const std::string& self = engine.node_id();
  if (target == self) {
    throw std::runtime_error(std::string(issuer == self ? kSelfIssue : kSameHolderTransfer));
  }
  const std::int64_t time = created_at > 0 ? created_at : now_seconds();
  const PaymentTerms terms{id, self, std::string(target), std::string(issuer)};

  Container authorization = payment_container(engine, "PAYMENT_AUTHORIZATION", issuer, terms);
  authorization.created_at = time;
  authorization.fields["maximum_amount_minor"] = std::to_string(amount_minor);
  Container transfer = payment_container(engine, "DIRECT_TRANSFER", issuer, terms);
  transfer.created_at = time;
  transfer.fields["amount_minor"] = std::to_string(amount_minor);
  transfer.fields["memo"] = memo.empty() ? std::string(kDirectTransferMemo) : std::string(memo);
  if (issuer == self) {
    handle_payment_authorization(engine, authorization, self);
    if (const std::exception_ptr failure = run_direct_transfer(engine, transfer, self)) {
      std::rethrow_exception(failure);
    }
  } else {
    submit_outbound_container(engine, authorization, "");
    submit_outbound_container(engine, transfer, "");
  }
  record_vedevez_event(engine, "DIRECT_TRANSFER_SENT", id,
                       "to=" + std::string(target) + " amount=" + std::to_string(amount_minor));
  append_operation(engine, "transfer", target, issuer, amount_minor, id, "", "sent", memo, "local",
                   "");
  return id;
}

void send_payment_request(VedevezEngine& engine, std::string_view order_id) {
  const std::string& self = engine.node_id();
  PaymentTerms terms;
  std::int64_t total = 0;
  std::string shop_id;
  {
    Statement select(engine.db(),
                     "SELECT buyer_node_id, shop_id, payment_total_minor FROM orders "
                     "WHERE order_id = ?1 AND status = 'awaiting_payment' "
                     "AND seller_node_id = ?2 AND payment_issuer_node_id = ?2 "
                     "AND payment_total_minor >= 1;");
    select.bind_text(1, order_id);
    select.bind_text(2, self);
    if (!select.step_row()) return;
    terms = {std::string(order_id), select.column_text(0), self, self};
    shop_id = select.column_text(1);
    total = select.column_int64(2);
  }
  Container request = payment_container(engine, "PAYMENT_REQUEST", self, terms);
  request.fields["amount_minor"] = std::to_string(total);
  request.fields["memo"] = "shop=" + shop_id;
  handle_payment_request(engine, request, self);
}

void resend_authorized_payment_requests(VedevezEngine& engine) {
  std::vector<std::string> order_ids;
  {
    Statement select(engine.db(),
                     "SELECT o.order_id FROM orders o WHERE o.seller_node_id = ?1 "
                     "AND o.payment_issuer_node_id = ?1 AND o.status = 'awaiting_payment' "
                     "AND EXISTS (SELECT 1 FROM payment_authorizations a "
                     "WHERE a.order_id = o.order_id AND a.status = 'open' "
                     "AND a.issuer_node_id = ?1) ORDER BY o.created_at;");
    select.bind_text(1, engine.node_id());
    while (select.step_row()) order_ids.push_back(select.column_text(0));
  }
  for (const std::string& order_id : order_ids) {
    try {
      send_payment_request(engine, order_id);
    } catch (const std::exception& e) {
      record_vedevez_event(engine, "PAYMENT_RETRY_FAILED", order_id, e.what());
    }
  }
}

}  // namespace vedevez
