#pragma once
// Orders at the buyer: one item line bought from a seller's shop and paid
// in the units of a payment issuer the buyer chooses. The buyer records
// its row ("sent"), authorizes the payment at the issuer and sends ORDER;
// the seller's ORDER_ACCEPTED answers fill in the totals, the line and the
// ways to pay. Either party may ask the other for the details again.
//
// All take the engine first and run on its thread. Failures are
// std::runtime_error with the messages below, or `SqliteError`.

#include <cstdint>
#include <string>
#include <string_view>

#include "vedevez/ledger/order_handling.h"

namespace vedevez {

class VedevezEngine;
struct Container;

// Records the order, authorizes `maximum_minor` at the payment issuer (at
// once when that is this node), sends ORDER to the seller, records
// ORDER_SENT and the "claim" operation; gives the new "ord-" id. Throws
// "invalid seller_node_id" / "seller_node_id is this node's own id" /
// "invalid shop_id" / "invalid item_id" / "invalid payment_issuer_node_id"
// (seller and issuer are node ids) or "quantity and maximum payment must
// be positive" before anything is written; a later failure leaves the row
// "sent".
std::string place_order(VedevezEngine& engine, std::string_view seller, std::string_view shop_id,
                        std::string_view item_id, std::int64_t quantity,
                        std::string_view payment_issuer, std::int64_t maximum_minor,
                        std::string_view delivery_information);

// Authorizes again at `payment_issuer` under `maximum_minor` and asks the
// seller to bill again (PAYMENT_RETRY); the row becomes
// "awaiting_payment" with the new issuer and the maximum as its total.
// Throws "invalid payment_issuer_node_id", "maximum payment must be
// positive", "buyer order not found", "order is not awaiting payment", or,
// when this order was already authorized at that issuer with another
// maximum, "the payment authorization at this issuer cannot be changed:
// choose another issuer or the same maximum"; all before anything is
// written or sent.
void retry_order_payment(VedevezEngine& engine, std::string_view order_id,
                         std::string_view payment_issuer, std::int64_t maximum_minor);

// Handler of ORDER_ACCEPTED at the buyer. The whole container is checked
// first and then written in one immediate transaction: issuer and totals,
// the status while the row is "sent" or "awaiting_payment", an empty
// paid_transaction_id, line 1 and the payment options. Throws "invalid
// order details sender", "order details do not match local order",
// "invalid order totals", "invalid order status", "invalid
// payment_issuer", "invalid order payment option", "invalid order payment
// fields", or missing fields and bad numbers; a refusal writes nothing.
void handle_order_accepted(VedevezEngine& engine, const Container& container,
                           const std::string& sender);

// Handler of ORDER_DETAILS_REQUEST at the seller: ORDER_ACCEPTED again to
// the order's buyer. Throws "invalid order details request".
void handle_order_details_request(VedevezEngine& engine, const Container& container,
                                  const std::string& sender,
                                  const ItemPaymentOptions& options = {});

// Asks the other party of the order for its details. Throws "order not
// found" or "not an order party".
void send_order_details_request(VedevezEngine& engine, std::string_view order_id);

}  // namespace vedevez
