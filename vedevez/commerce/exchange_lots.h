#pragma once
// The currency lots of the shop "Exchange": each an item of that shop that
// offers whole units of one foreign currency the node holds, at a rate in
// its own minor units per whole foreign unit. At most one lot of a currency
// is active; the lots of a currency, with the settlements still owed, never
// promise more units than the node holds.
//
// The operations run on the engine's finance connection from its one
// thread, each change in one immediate transaction; the journal rows and
// the republish follow the commit. Refusals throw std::runtime_error with
// the text the window shows; database failures throw `SqliteError`.

#include <cstdint>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;

// Whole units of a lot at most: their minor units still fit 64 bits.
inline constexpr std::int64_t kMaxExchangeLotQuantity = 92233720368;

// amount × rate_minor / 100000000, rounded down. Throws "exchange amount
// overflow" when a factor is not above 0 or the product leaves 64 bits.
std::int64_t multiply_exchange_amount(std::int64_t amount, std::int64_t rate_minor);

// Offers `quantity` whole units of `currency_issuer_node_id` at `rate_minor`
// and withdraws the currency's earlier active lot (its reserved units
// stay). An empty `item_id` takes the next generated one. Gives the lot's
// id. Throws "invalid currency issuer", "invalid item_id", "Exchange lot
// needs foreign currency, positive rate and whole-unit quantity",
// "Exchange ITEM_ID already exists" or a coverage refusal.
std::string save_exchange_lot(VedevezEngine& engine, std::string_view item_id,
                              std::string_view currency_issuer_node_id, std::int64_t rate_minor,
                              std::int64_t quantity);

// New rate and available units (reserved ones not counted) of an active
// lot. Throws "Exchange rate and available quantity must be positive",
// "active Exchange lot not found", "Exchange quantity overflow", a coverage
// refusal or "Exchange lot changed".
void update_exchange_lot(VedevezEngine& engine, std::string_view item_id, std::int64_t rate_minor,
                         std::int64_t available);

// Withdraws an active lot; its reserved units stay for the open orders.
// Throws "active Exchange lot not found" or "Exchange lot changed".
void withdraw_exchange_lot(VedevezEngine& engine, std::string_view item_id);

// Throws unless the node's holding of the currency, less the settlements
// still owed in it, covers the units the other lots keep plus `quantity`
// (taken as unsigned). `replacing`: the active lots are about to be
// withdrawn, so only their reserved units count; otherwise the active lot
// `excluded_item_id` is left out. Texts: "Exchange quantity is too large",
// "Exchange currency is already committed", "Exchange reservations
// overflow", "Exchange lots exceed available foreign assets". Inside the
// caller's transaction; reads only.
void check_exchange_lot_funds(VedevezEngine& engine, std::string_view currency_issuer_node_id,
                              std::int64_t quantity, std::string_view excluded_item_id,
                              bool replacing);

// Publishes the shop "Exchange" again to every node it was published to
// before; a failing node is recorded as EXCHANGE_CATALOG_RETRY and the next
// one follows. Throws `SqliteError` when the list cannot be read.
void republish_exchange_catalog(VedevezEngine& engine);

}  // namespace vedevez
