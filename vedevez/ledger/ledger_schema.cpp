// The ledger's schema texts.

#include "vedevez/ledger/ledger_schema.h"

namespace vedevez {
namespace {

constexpr char kLedgerMainSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS orders (
  order_id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL,
  buyer_node_id TEXT NOT NULL,
  seller_node_id TEXT NOT NULL,
  payment_issuer_node_id TEXT NOT NULL,
  seller_total_minor INTEGER NOT NULL DEFAULT 0,
  payment_total_minor INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  status_reason TEXT NOT NULL DEFAULT '',
  delivery_information TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  paid_transaction_id TEXT NOT NULL DEFAULT '',
  receipt_container_id TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS exchange_settlements (
  order_id TEXT PRIMARY KEY,
  transfer_id TEXT NOT NULL DEFAULT '',
  currency_issuer_node_id TEXT NOT NULL,
  amount_minor INTEGER NOT NULL CHECK(amount_minor > 0),
  buyer_node_id TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS order_items (
  order_id TEXT NOT NULL REFERENCES orders(order_id),
  line_number INTEGER NOT NULL,
  item_id TEXT NOT NULL,
  sku TEXT NOT NULL,
  name TEXT NOT NULL,
  quantity INTEGER NOT NULL CHECK(quantity > 0),
  unit_price_minor INTEGER NOT NULL CHECK(unit_price_minor >= 0),
  line_total_minor INTEGER NOT NULL CHECK(line_total_minor >= 0),
  PRIMARY KEY(order_id, line_number)
);
CREATE TABLE IF NOT EXISTS order_payment_options (
  order_id TEXT NOT NULL REFERENCES orders(order_id),
  payment_issuer_node_id TEXT NOT NULL,
  rate_numerator INTEGER NOT NULL CHECK(rate_numerator > 0),
  rate_denominator INTEGER NOT NULL CHECK(rate_denominator > 0),
  payment_limit_minor INTEGER NOT NULL DEFAULT 0 CHECK(payment_limit_minor >= 0),
  note TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(order_id, payment_issuer_node_id)
);
CREATE TABLE IF NOT EXISTS order_limit_reservations (
  order_id TEXT PRIMARY KEY REFERENCES orders(order_id),
  payment_issuer_node_id TEXT NOT NULL,
  amount_minor INTEGER NOT NULL CHECK(amount_minor > 0),
  has_disabled_rate INTEGER NOT NULL DEFAULT 0 CHECK(has_disabled_rate IN (0, 1)),
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS payment_authorizations (
  order_id TEXT PRIMARY KEY,
  payer_node_id TEXT NOT NULL,
  payee_node_id TEXT NOT NULL,
  issuer_node_id TEXT NOT NULL,
  maximum_amount_minor INTEGER NOT NULL CHECK(maximum_amount_minor > 0),
  status TEXT NOT NULL CHECK(status IN ('open', 'consumed')),
  authorized_at INTEGER NOT NULL,
  consumed_at INTEGER,
  transaction_id TEXT NOT NULL DEFAULT '',
  received_from_node_id TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS transaction_rows (
  transaction_id TEXT PRIMARY KEY,
  transaction_kind TEXT NOT NULL CHECK(transaction_kind IN ('ISSUE', 'TRANSFER', 'REDEEM')),
  issuer_node_id TEXT NOT NULL,
  from_node_id TEXT NOT NULL,
  to_node_id TEXT NOT NULL,
  amount_minor INTEGER NOT NULL CHECK(amount_minor > 0),
  order_id TEXT NOT NULL,
  occurred_at INTEGER NOT NULL,
  memo TEXT NOT NULL DEFAULT '',
  canonical_row TEXT NOT NULL UNIQUE,
  authority_node_id TEXT NOT NULL,
  received_from_node_id TEXT NOT NULL,
  local_balance_after TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS issuer_balances (
  issuer_node_id TEXT NOT NULL,
  holder_node_id TEXT NOT NULL,
  balance_minor INTEGER NOT NULL CHECK(balance_minor >= 0),
  updated_at INTEGER NOT NULL,
  last_transaction_id TEXT NOT NULL,
  PRIMARY KEY(issuer_node_id, holder_node_id)
);
CREATE TABLE IF NOT EXISTS asset_balances (
  holder_node_id TEXT NOT NULL,
  issuer_node_id TEXT NOT NULL,
  balance_minor INTEGER NOT NULL CHECK(balance_minor >= 0),
  updated_at INTEGER NOT NULL,
  last_transaction_id TEXT NOT NULL,
  PRIMARY KEY(holder_node_id, issuer_node_id)
);
CREATE INDEX IF NOT EXISTS orders_status_idx ON orders(status, updated_at);
)sql";

constexpr char kProtectedPaymentSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS protected_payments (
  id TEXT PRIMARY KEY,
  payer TEXT NOT NULL,
  payee TEXT NOT NULL,
  issuer TEXT NOT NULL,
  amount INTEGER NOT NULL CHECK(amount > 0),
  memo TEXT NOT NULL,
  created INTEGER NOT NULL,
  expires INTEGER NOT NULL,
  sealed TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0 CHECK(attempts BETWEEN 0 AND 3),
  version INTEGER NOT NULL DEFAULT 0,
  local_debit INTEGER NOT NULL DEFAULT 0,
  issuer_debit INTEGER NOT NULL DEFAULT 0,
  tx TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  attempt_pending TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS protected_expiry ON protected_payments(issuer, state, expires);
CREATE TABLE IF NOT EXISTS protected_attempts (
  payment TEXT NOT NULL,
  attempt TEXT NOT NULL,
  PRIMARY KEY(payment, attempt)
);
CREATE TABLE IF NOT EXISTS protected_outbox (
  id TEXT PRIMARY KEY,
  peer TEXT NOT NULL,
  body TEXT NOT NULL,
  due INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS protected_clock (
  singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
  high_water INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS protected_channels (
  payment TEXT PRIMARY KEY,
  public_key TEXT NOT NULL,
  private_key TEXT NOT NULL DEFAULT ''
);
)sql";

constexpr char kReconciliationSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS balance_reconciliations (
  side TEXT NOT NULL,
  peer TEXT NOT NULL,
  request_id TEXT NOT NULL,
  probe TEXT NOT NULL DEFAULT '',
  local_minor INTEGER NOT NULL,
  local_transaction TEXT NOT NULL,
  remote_minor INTEGER,
  status TEXT NOT NULL DEFAULT 'pending',
  created INTEGER NOT NULL,
  sent INTEGER NOT NULL DEFAULT 0,
  checked INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(side, peer)
);
CREATE TABLE IF NOT EXISTS balance_reconciliation_replies (
  request_id TEXT NOT NULL,
  probe TEXT NOT NULL,
  peer TEXT NOT NULL,
  side TEXT NOT NULL,
  local_minor INTEGER NOT NULL,
  due INTEGER NOT NULL,
  PRIMARY KEY(request_id, probe)
);
)sql";

}  // namespace

std::string_view ledger_main_schema_text() { return kLedgerMainSchema; }
std::string_view protected_payment_schema_text() { return kProtectedPaymentSchema; }
std::string_view reconciliation_schema_text() { return kReconciliationSchema; }

}  // namespace vedevez
