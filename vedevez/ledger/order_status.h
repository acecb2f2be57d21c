#pragma once
// The status of an order, which the buyer and the seller each keep in
// their own row under the same order id. Most moves are made by the order
// and payment messages; this file holds the changes a person makes (the
// manual status set, a comment history in status_reason) and their
// ORDER_STATUS message to the other party.
//
// All take the engine first and run on its thread; refusals are
// std::runtime_error with the messages below, `SqliteError` for the
// database.

#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;
struct Container;

// The status words an order row may hold.
inline constexpr std::string_view kOrderSent = "sent";
inline constexpr std::string_view kOrderAwaitingPayment = "awaiting_payment";
inline constexpr std::string_view kOrderPaymentConfirmed = "payment_confirmed";
inline constexpr std::string_view kOrderPaid = "paid";
inline constexpr std::string_view kOrderComplete = "complete";
inline constexpr std::string_view kOrderRejected = "rejected";
inline constexpr std::string_view kOrderExchangeFailed = "exchange_failed";
// The reserved shop that sells currency lots.
inline constexpr std::string_view kExchangeShop = "Exchange";

// True for one of the ten status words.
bool is_order_status(std::string_view status);

// Throws unless a person may change `current` to `next` with `comment`:
// "status cannot be set manually", "status or comment is required",
// "comment must contain at most 20 characters" (code points), "a paid
// order cannot return to an unpaid status". An empty `next` keeps the
// status and only adds the comment. Reads nothing.
void check_order_status_change(std::string_view current, std::string_view next,
                               std::string_view comment);

// This node changes its own row of the order and tells the other party
// with ORDER_STATUS. Throws "order not found", "not an order party", for
// an Exchange order "only the Exchange recipient can complete the order" /
// "Exchange currency receipt is not confirmed", or the checks' refusals;
// all before anything is written. A failing submission leaves the change.
void change_order_status(VedevezEngine& engine, std::string_view order_id,
                         std::string_view next_status, std::string_view comment);

// Handler of ORDER_STATUS: the other party's change, checked against this
// node's own status and recorded under the sender's id. Throws "invalid
// order status sender", "only Exchange recipient can complete the order"
// or the checks' refusals.
void handle_order_status(VedevezEngine& engine, const Container& container,
                         const std::string& sender);

// Writes one manual change: the status (unless `next_status` is empty),
// the comment as "[<first 8 of author>] <comment>" appended to
// status_reason after one LF, and updated_at. No row, no change.
void update_order_status(VedevezEngine& engine, std::string_view order_id,
                         std::string_view next_status, std::string_view comment,
                         std::string_view author);

}  // namespace vedevez
