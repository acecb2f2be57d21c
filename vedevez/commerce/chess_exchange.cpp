// Quotes, acknowledgements and the registration of chess exchanges.

#include "vedevez/commerce/chess_exchange.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

#include "vedevez/commerce/commerce_internal.h"
#include "vedevez/commerce/exchange_lots.h"
#include "vedevez/commerce/exchange_rates.h"
#include "vedevez/commerce/exchanger_config.h"
#include "vedevez/commerce/external_automation.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/balances.h"

namespace vedevez {
namespace {

constexpr std::int64_t kMaxExchangeMinor = 10000000000;  // 100 units
constexpr char kTermsChanged[] = "chess exchange terms changed; request a new quote";

std::string rating_text(double rating) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", rating);
  return text;
}

bool has_rate_for(VedevezEngine& engine, std::string_view issuer) {
  Statement select(engine.db(), "SELECT 1 FROM exchange_rates WHERE payment_issuer_node_id=?;");
  select.bind_text(1, issuer);
  return select.step_row();
}

}  // namespace

void handle_exchange_quote_request(VedevezEngine& engine, const Container& /*container*/,
                                   const std::string& sender) {
  PlayerExchangeTerms terms;
  bool is_enabled = false;
  std::string reason;
  try {
    terms = check_player_exchange(engine, sender);
    if (terms.buy_rate_minor <= 0 || terms.sell_rate_minor <= 0) {
      reason = "rating produces zero payment";
    } else {
      is_enabled = true;
      const std::int64_t payment_limit =
          terms.limit_minor > 0 ? multiply_exchange_amount(terms.limit_minor, terms.buy_rate_minor)
                                : 0;
      set_exchange_rate(engine, sender,
                        {{"shop_id", "Exchange"},
                         {"rate_numerator", format_minor_amount(terms.buy_rate_minor)},
                         {"payment_limit_minor", format_minor_amount(payment_limit)},
                         {"enabled", terms.limit_minor > 0 ? "1" : "0"}});
    }
  } catch (const std::exception& e) {
    reason = e.what();
    if (has_rate_for(engine, sender)) set_exchange_rate(engine, sender, {{"enabled", "0"}});
  }
  Container quote = new_outbound_container(engine, "EXCHANGE_QUOTE", sender);
  quote.fields = {
      {"buy_rate_minor", std::to_string(terms.buy_rate_minor)},
      {"sell_rate_minor", std::to_string(terms.sell_rate_minor)},
      {"limit_minor", std::to_string(terms.limit_minor)},
      {"balance_minor", std::to_string(terms.balance_minor)},
      {"rating", rating_text(terms.rating)},
      {"enabled", is_enabled ? "1" : "0"},
      {"reason", reason.empty() ? "ok" : reason},
  };
  submit_outbound_container(engine, quote, "");
}

void handle_exchange_quote(VedevezEngine& engine, const Container& container,
                           const std::string& sender) {
  const std::int64_t buy = integer_field(container, "buy_rate_minor");
  const std::int64_t sell = integer_field(container, "sell_rate_minor");
  const std::int64_t limit = integer_field(container, "limit_minor");
  const std::int64_t balance = integer_field(container, "balance_minor");
  const std::string& enabled = required_field(container, "enabled");
  if (buy < 0 || sell < 0 || static_cast<std::uint64_t>(limit) > kMaxExchangeMinor ||
      balance < 0) {
    throw std::runtime_error("invalid exchange quote");
  }
  const std::string& rating = required_field(container, "rating");
  const std::string& reason = required_field(container, "reason");
  Statement upsert(engine.db(),
                   "INSERT INTO chess_exchange_quotes\n"
                   "(arbiter_node_id,buy_rate_minor,sell_rate_minor,limit_minor,balance_minor,"
                   "rating,enabled,reason,updated_at)\n"
                   "VALUES(?,?,?,?,?,?,?,?,?) ON CONFLICT(arbiter_node_id) DO UPDATE SET\n"
                   "buy_rate_minor=excluded.buy_rate_minor,sell_rate_minor=excluded.sell_rate_minor,"
                   "\nlimit_minor=excluded.limit_minor,balance_minor=excluded.balance_minor,"
                   "rating=excluded.rating,\nenabled=excluded.enabled,reason=excluded.reason,"
                   "updated_at=excluded.updated_at;");
  upsert.bind_text(1, sender);
  upsert.bind_int64(2, buy);
  upsert.bind_int64(3, sell);
  upsert.bind_int64(4, limit);
  upsert.bind_int64(5, balance);
  upsert.bind_text(6, rating);
  upsert.bind_int64(7, enabled == "1" ? 1 : 0);
  upsert.bind_text(8, reason);
  upsert.bind_int64(9, now_seconds());
  upsert.step_done();
}

void handle_exchange_start_ack(VedevezEngine& engine, const Container& container,
                               const std::string& sender) {
  const std::string key = commerce_internal::optional_field(container, "key");
  if (!is_hex_node_id(key)) throw std::runtime_error("invalid exchange acknowledgement");
  Statement insert(engine.db(),
                   "INSERT OR IGNORE INTO chess_exchange_acks(arbiter_node_id,event_key,"
                   "received_at) VALUES(?,?,?);");
  insert.bind_text(1, sender);
  insert.bind_text(2, key);
  insert.bind_int64(3, now_seconds());
  insert.step_done();
}

bool is_chess_exchange_shape(VedevezEngine& engine, std::string_view partner,
                             std::string_view incoming_issuer, std::string_view payout_issuer,
                             std::string_view recipient) {
  const std::string& self = engine.node_id();
  const bool is_buy = incoming_issuer == partner && payout_issuer == self;
  const bool is_sell = incoming_issuer == self && payout_issuer == partner;
  return recipient == partner && (is_buy || is_sell) &&
         has_exchanger_config(engine.node_directory());
}

void register_chess_exchange(VedevezEngine& engine, std::string_view partner,
                             std::string_view incoming_issuer, std::string_view payout_issuer,
                             std::string_view recipient, std::int64_t rate_numerator,
                             std::int64_t rate_denominator, std::int64_t minimum_incoming_minor,
                             std::int64_t maximum_incoming_minor) {
  if (!is_chess_exchange_shape(engine, partner, incoming_issuer, payout_issuer, recipient)) return;
  const bool is_buy = payout_issuer == engine.node_id();
  {
    Statement select(engine.db(),
                     "SELECT 1 FROM external_automation_events WHERE partner_node_id=? AND "
                     "status IN('registered','awaiting_incoming') AND expires_at>? LIMIT 1;");
    select.bind_text(1, partner);
    select.bind_int64(2, now_seconds());
    if (select.step_row()) throw std::runtime_error("another exchange is waiting for payment");
  }
  const PlayerExchangeTerms terms = check_player_exchange(engine, partner);
  if (terms.buy_rate_minor <= 0 || terms.sell_rate_minor <= 0 ||
      minimum_incoming_minor != maximum_incoming_minor) {
    throw std::runtime_error("invalid chess exchange terms");
  }
  // m: own minor units the scenario moves; o: the player's minor units.
  const std::int64_t m = is_buy ? rate_numerator : minimum_incoming_minor;
  const std::int64_t o =
      multiply_exchange_amount(m, is_buy ? terms.buy_rate_minor : terms.sell_rate_minor);
  if (o <= 0 || m < 1 || m > kMaxExchangeMinor) throw std::runtime_error(kTermsChanged);
  if (is_buy) {
    if (m > terms.limit_minor || rate_denominator != o || minimum_incoming_minor != o) {
      throw std::runtime_error(kTermsChanged);
    }
  } else {
    if (terms.balance_minor < m || rate_numerator != o || rate_denominator != m) {
      throw std::runtime_error(kTermsChanged);
    }
    if (asset_balance_of(engine, partner) < o) {
      throw std::runtime_error("arbiter has insufficient player currency");
    }
  }
  add_external_automation_policy(engine, partner, incoming_issuer, payout_issuer, partner,
                                 rate_numerator, rate_denominator, minimum_incoming_minor,
                                 maximum_incoming_minor, is_buy ? m : o);
}

void send_exchange_start_ack(VedevezEngine& engine, std::string_view partner,
                             std::string_view key) {
  Container ack = new_outbound_container(engine, "EXCHANGE_START_ACK", partner);
  ack.fields["key"] = std::string(key);
  submit_outbound_container(engine, ack, "");
}

}  // namespace vedevez
