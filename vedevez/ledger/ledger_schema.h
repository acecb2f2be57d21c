#pragma once
// The ledger's tables of vedevez_v2.sqlite: orders, settlements,
// authorizations, transaction rows and balances (part of the main schema),
// the protected payment tables and the reconciliation tables. Each text
// creates only what is missing.

#include <string_view>

namespace vedevez {

// orders, order_items, order_payment_options with orders_status_idx,
// exchange_settlements, order_limit_reservations, payment_authorizations, transaction_rows,
// issuer_balances and asset_balances.
std::string_view ledger_main_schema_text();
// protected_payments with protected_expiry, protected_attempts,
// protected_outbox, protected_clock and protected_channels.
std::string_view protected_payment_schema_text();
// balance_reconciliations and balance_reconciliation_replies.
std::string_view reconciliation_schema_text();

}  // namespace vedevez
