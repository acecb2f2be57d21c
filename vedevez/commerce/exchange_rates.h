#pragma once
// The provider's exchange rates (table exchange_rates, one row per payment
// issuer whose units this node accepts) and the one way to change them.
// Every saved change is told to the issuer at once: a bilingual change
// note, a new revision of the pair, a "terms" message and a RATE_OFFER in
// the rate outbox, all in one immediate transaction; the offers the issuer
// receives fill its received_exchange_rates (rate_dialogue.h).
//
// Rates count minor units of the issuer per whole unit of a price: the
// denominator is always 100000000. Refusals throw std::runtime_error with
// the texts the window shows; database failures throw `SqliteError`; any
// failure leaves the database as it was.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;

// The rate denominator of every rate this node writes.
inline constexpr std::int64_t kRateDenominator = 100000000;

// Saves the terms for `issuer_node_id` from `fields`, each optional:
// shop_id ('' or an own shop), rate_numerator and payment_limit_minor
// (decimal amounts, "1.5"; a limit of "0" means none), enabled ("0" or
// "1") and note (at most 16000 bytes, sent with the offer). Fields not
// given keep the stored values (a new issuer starts at shop '', rate 0,
// limit 0, enabled). Saving unchanged terms without a note writes nothing
// unless a request of the issuer is pending, which it then confirms. The
// offer is pumped after the commit; only the pump's own database failures
// reach the caller then.
void set_exchange_rate(VedevezEngine& engine, std::string_view issuer_node_id,
                       const std::map<std::string, std::string>& fields);

// `set_exchange_rate` with shop_id, rate and limit (minor units, written
// as decimal amounts) and enabled "1", so it re-enables a disabled rate.
// The denominator must be 100000000.
void set_rate_and_limit(VedevezEngine& engine, std::string_view shop_id,
                        std::string_view issuer_node_id, std::int64_t rate_numerator,
                        std::int64_t rate_denominator, std::int64_t payment_limit_minor);

}  // namespace vedevez
