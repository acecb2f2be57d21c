#pragma once
// Shared inside vedevez/ledger only; other folders include the public
// headers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vedevez/core/container.h"

namespace vedevez {

class VedevezEngine;

// A memo beginning with this names the Exchange order a payout settles.
inline constexpr std::string_view kExchangeOrderMemo = "Exchange order=";
// The largest Exchange lot: whole units whose minor units fit 64 bits.
inline constexpr std::int64_t kMaxExchangeQuantity = INT64_MAX / 100000000;

// The field's value; empty when the container lacks it.
inline std::string optional_field(const Container& container, const std::string& name) {
  const auto found = container.fields.find(name);
  return found == container.fields.end() ? std::string() : found->second;
}

// Sends PAYMENT_CONFIRMED carrying `canonical_row` to `recipient`.
void send_payment_confirmed(VedevezEngine& engine, std::string_view recipient,
                            std::string_view order_id, std::string_view canonical_row);

// The payer and the payee, each once, in ascending order, leaving out
// `left_out` (empty leaves out nobody).
std::vector<std::string> payment_parties(std::string_view payer, std::string_view payee,
                                         std::string_view left_out);

// Limit reservations of foreign payments, inside the caller's immediate
// transaction. reserve_order_limit takes `payment_total` from the enabled
// rate of `payment_issuer` for `shop_id` when that rate has a limit (a
// limit used up disables the rate) and records it for the order; gives
// false when no such rate exists or its limit is too small, true when
// the payment is native, unlimited or reserved.
[[nodiscard]] bool reserve_order_limit(VedevezEngine& engine, std::string_view order_id,
                                       std::string_view payment_issuer, std::string_view shop_id,
                                       std::int64_t payment_total);
// Gives the order's reservation back to its rate; nothing without one.
void release_order_limit(VedevezEngine& engine, std::string_view order_id);
// The order was paid: its reservation is spent.
void consume_order_limit(VedevezEngine& engine, std::string_view order_id);

}  // namespace vedevez
