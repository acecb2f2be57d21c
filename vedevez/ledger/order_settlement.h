#pragma once
// The end of an order once its payment issuer has decided: at the seller a
// confirmed payment settles the order (stock taken, the limit reservation
// spent, an Exchange order's currency payout owed and sent, "paid", a
// RECEIPT to the buyer); the buyer takes the RECEIPT or the seller's
// REJECT; every party takes the issuer's PAYMENT_REJECTED. The Exchange
// payouts owed are rows of exchange_settlements: "pending" -> "sent" ->
// "confirmed" or "failed".
//
// All take the engine first and run on its thread; failures are
// std::runtime_error with the messages below or `SqliteError`.

#include <string>
#include <string_view>

#include "vedevez/ledger/confirmations.h"

namespace vedevez {

class VedevezEngine;
struct Container;

// Settles this node's seller order `order_id` paid by `transaction_id`;
// does nothing unless the order is "awaiting_payment" here. Throws
// "reserved stock invariant failed" or "invalid Exchange lot" with nothing
// changed; a failure after the commit (RECEIPT, Exchange payout) leaves
// the order "paid".
void settle_order_stock(VedevezEngine& engine, std::string_view order_id,
                        std::string_view transaction_id);

// Handler of RECEIPT at the buyer: the order becomes "complete" ("paid"
// for an Exchange order not yet complete). Throws "receipt does not match
// an order".
void handle_receipt(VedevezEngine& engine, const Container& container, const std::string& sender);

// Handler of REJECT at the buyer: the seller's order becomes "rejected"
// with the reason; REJECT_RECEIVED is recorded whether a row matched or not.
void handle_reject(VedevezEngine& engine, const Container& container, const std::string& sender);

// Handler of PAYMENT_REJECTED from the payment issuer: fails a sent
// Exchange payout, or sets the order "awaiting_payment" (a refusal for
// lack of funds) or "rejected", giving the seller's stock and limit
// reservations back; an order already paid, confirmed or complete stays as
// it is; a rejected direct transfer of this node goes to `steps`' failure
// members. Throws "payment rejection did not come from issuer", "rejected
// order item missing" or "stock reservation release failed".
void handle_payment_rejected(VedevezEngine& engine, const Container& container,
                             const std::string& sender, const ConfirmedRowSteps& steps = {});

// Pays the "pending" Exchange settlement of `order_id` to its buyer by a
// direct transfer "exchange-<order id>" with the memo "Exchange
// order=<order id>" and marks it "sent"; nothing without a pending row.
// Throws what the transfer or the statements throw.
void send_exchange_settlement(VedevezEngine& engine, std::string_view order_id);

}  // namespace vedevez
