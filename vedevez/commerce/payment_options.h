#pragma once
// The ways to pay for one item, as the text the marketplace answers and
// ORDER_ACCEPTED carry: one line per option, lines joined by LF (none after
// the last), each line five percent-encoded fields joined by "|":
// payment issuer, rate numerator, rate denominator, payment limit in minor
// units of that issuer (0 = none), note.

#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;

struct PaymentOption {
  std::string payment_issuer_node_id;
  std::string rate_numerator;
  std::string rate_denominator;
  std::string payment_limit_minor;
  std::string note;
};

// The option's line, each field percent-encoded.
std::string payment_option_line(const PaymentOption& option);

// The payment options text of an item of `owner_node_id` (its price
// issuer) in `shop_id` with the PaymentMode word `payment_mode`. The native
// option (one to one, no limit, note "native") comes first for native_only
// and native_and_foreign; every other word, unknown ones too, adds the
// foreign rates, by issuer id: with `own` the enabled own exchange rates,
// otherwise the owner's published catalogue options, each node-wide or
// bound to the shop, never in the owner's own units. Only reads; throws
// `SqliteError`.
std::string collect_item_payment_options(VedevezEngine& engine, std::string_view owner_node_id,
                                         std::string_view shop_id, std::string_view payment_mode,
                                         bool own);

}  // namespace vedevez
