#pragma once
// The seller's side of an order: an ORDER is refused with REJECT or
// accepted (priced in the payment issuer's units, recorded with its one
// line, its stock and any limited allowance of its rate reserved in one
// immediate transaction), answered with ORDER_ACCEPTED and billed at the
// payment issuer with PAYMENT_REQUEST. PAYMENT_RETRY prices an accepted
// order again in other units or under a new maximum.
//
// All take the engine first and run on its thread. Refusals that concern
// the goods or the payment are answered with REJECT and end normally;
// others are std::runtime_error with the messages below or `SqliteError`.

#include <functional>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;
struct Container;

// An item's payment options as the text ORDER_ACCEPTED carries: one line
// per option joined by LF, each the percent-encoded issuer, rate
// numerator, rate denominator, limit and note joined by "|". Takes the
// owner's node id, the shop id, the item's payment mode and whether the
// shop is this node's own.
using ItemPaymentOptions =
    std::function<std::string(VedevezEngine&, std::string_view owner, std::string_view shop_id,
                              std::string_view payment_mode, bool is_own_shop)>;

// The options of this node's own shops: the native option for the modes
// that take native payment, then every enabled own exchange rate of shop
// '' or `shop_id` whose issuer is not the owner, by issuer id. Throws
// "catalogue payment options are not built" for a shop of another node.
// Commerce, which keeps the catalogue copies, may pass its own in place of
// this one (add_ledger_startup).
std::string own_item_payment_options(VedevezEngine& engine, std::string_view owner,
                                     std::string_view shop_id, std::string_view payment_mode,
                                     bool is_own_shop);

// Handler of ORDER from the buyer. A repeat of an accepted order records
// ORDER_DUPLICATE_IGNORED. Refusals answered with REJECT: "item/shop
// unavailable", "invalid Exchange currency or payment", "Exchange currency
// balance is insufficient", "native payment is not allowed", "foreign
// payment is not allowed", "payment currency/rate unavailable",
// "insufficient stock", "payment total is below one minor unit", "payment
// limit exceeded". Thrown: missing fields, "invalid order_id", "invalid
// quantity", "self order is not supported in slice 1", "order id
// conflict", "order total overflow", "rate total overflow"; `RetryLater`
// from this node's own issuer passes on after the order is committed.
void handle_order(VedevezEngine& engine, const Container& container, const std::string& sender,
                  const ItemPaymentOptions& options = {});

// Handler of PAYMENT_RETRY from the buyer: prices the order again for the
// new issuer, moves its limit reservation, bills again and sends
// ORDER_ACCEPTED. Throws "order is not awaiting buyer payment", the pricing
// refusals, "payment total is below one minor unit" or "payment maximum or
// limit exceeded".
void handle_payment_retry(VedevezEngine& engine, const Container& container,
                          const std::string& sender, const ItemPaymentOptions& options = {});

// Sends ORDER_ACCEPTED built from this node's seller row to `recipient`.
// Throws "seller order details not found".
void send_order_accepted(VedevezEngine& engine, std::string_view order_id,
                         std::string_view recipient, const ItemPaymentOptions& options = {});

// Sends REJECT with `reason` to the buyer and records ORDER_REJECTED.
void send_order_rejected(VedevezEngine& engine, std::string_view buyer, std::string_view order_id,
                         std::string_view reason);

}  // namespace vedevez
