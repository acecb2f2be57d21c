// The provider's side of an exchange rate: saving terms and telling the
// payment issuer.

#include "vedevez/commerce/exchange_rates.h"

#include <optional>
#include <stdexcept>

#include "vedevez/commerce/commerce_internal.h"
#include "vedevez/commerce/rate_dialogue.h"
#include "vedevez/commerce/rate_outbox.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

using commerce_internal::numerator_per_unit;

constexpr std::string_view kRateFields[] = {"enabled", "note", "payment_limit_minor",
                                            "rate_numerator", "shop_id"};

struct RateTerms {
  std::string shop_id;
  std::int64_t rate_numerator = 0;
  std::int64_t payment_limit_minor = 0;
  bool is_enabled = true;
};

// The issuer's stored terms; nullopt without a row. A rate stored over
// another denominator (written by an older version) is read over
// 100000000, since the save writes that denominator.
std::optional<RateTerms> stored_terms(VedevezEngine& engine, std::string_view issuer) {
  Statement select(engine.db(),
                   "SELECT shop_id,rate_numerator,rate_denominator,payment_limit_minor,enabled "
                   "FROM exchange_rates WHERE payment_issuer_node_id=?;");
  select.bind_text(1, issuer);
  if (!select.step_row()) return std::nullopt;
  RateTerms terms;
  terms.shop_id = select.column_text(0);
  terms.rate_numerator = select.column_int64(1);
  if (const std::int64_t denominator = select.column_int64(2); denominator != kRateDenominator) {
    terms.rate_numerator = numerator_per_unit(terms.rate_numerator, denominator).value_or(0);
  }
  terms.payment_limit_minor = select.column_int64(3);
  terms.is_enabled = select.column_int64(4) != 0;
  return terms;
}

std::string shop_word(const std::string& shop_id) { return shop_id.empty() ? "Все / All" : shop_id; }
std::string yes_no(bool value) { return value ? "yes" : "no"; }

// One CR LF line per changed item (every item for a new row).
std::string change_lines(const RateTerms& old_terms, const RateTerms& terms, bool is_new) {
  std::string lines;
  if (is_new || terms.rate_numerator != old_terms.rate_numerator) {
    const std::string from = format_minor_amount(old_terms.rate_numerator);
    const std::string to = format_minor_amount(terms.rate_numerator);
    lines += "Курс изменён с " + from + " на " + to + " / Rate changed from " + from + " to " + to +
             "\r\n";
  }
  if (is_new || terms.payment_limit_minor != old_terms.payment_limit_minor) {
    const std::string from = format_minor_amount(old_terms.payment_limit_minor);
    const std::string to = format_minor_amount(terms.payment_limit_minor);
    lines += "Лимит изменён с " + from + " на " + to + " / Limit changed from " + from + " to " +
             to + "\r\n";
  }
  if (is_new || terms.shop_id != old_terms.shop_id) {
    lines += "Магазин / Shop: " + shop_word(old_terms.shop_id) + " -> " + shop_word(terms.shop_id) +
             "\r\n";
  }
  if (is_new || terms.is_enabled != old_terms.is_enabled) {
    lines += "Разрешено / Enabled: " + yes_no(old_terms.is_enabled) + " -> " +
             yes_no(terms.is_enabled) + "\r\n";
  }
  return lines;
}

bool has_pending_request(VedevezEngine& engine, std::string_view issuer) {
  Statement select(engine.db(),
                   "SELECT 1 FROM rate_requests WHERE direction='inbound' AND status='pending' "
                   "AND payment_issuer_node_id=?;");
  select.bind_text(1, issuer);
  return select.step_row();
}

bool is_own_shop(VedevezEngine& engine, std::string_view shop_id) {
  Statement select(engine.db(), "SELECT 1 FROM shops WHERE shop_id=? AND owner_node_id=?;");
  select.bind_text(1, shop_id);
  select.bind_text(2, engine.node_id());
  return select.step_row();
}

// Saves inside the caller's transaction; false when nothing was to be sent.
bool save_rate(VedevezEngine& engine, std::string_view issuer,
               const std::map<std::string, std::string>& fields) {
  const std::optional<RateTerms> stored = stored_terms(engine, issuer);
  const RateTerms old_terms = stored.value_or(RateTerms{});
  RateTerms terms = old_terms;
  if (const auto it = fields.find("shop_id"); it != fields.end()) terms.shop_id = it->second;
  if (const auto it = fields.find("rate_numerator"); it != fields.end()) {
    terms.rate_numerator = parse_decimal_amount(it->second);
  }
  if (const auto it = fields.find("payment_limit_minor"); it != fields.end()) {
    terms.payment_limit_minor = parse_decimal_amount(it->second);
  }
  if (const auto it = fields.find("enabled"); it != fields.end()) {
    if (it->second != "0" && it->second != "1") {
      throw std::runtime_error("enabled: 0 or 1 / 0 или 1");
    }
    terms.is_enabled = it->second == "1";
  }
  if (terms.rate_numerator < 1 || terms.payment_limit_minor < 0) {
    throw std::runtime_error("Invalid rate or limit / Неверный курс или лимит");
  }
  if (!terms.shop_id.empty() && !is_own_shop(engine, terms.shop_id)) {
    throw std::runtime_error("Choose your shop / Выберите свой магазин");
  }

  std::string note = change_lines(old_terms, terms, !stored);
  if (const auto it = fields.find("note"); it != fields.end() && !it->second.empty()) {
    if (it->second.size() > kMaxRateNoteBytes) {
      throw std::runtime_error("Message too long / Сообщение слишком длинное");
    }
    note += it->second;
  }
  if (note.empty()) {
    if (!has_pending_request(engine, issuer)) return false;
    note = "Условия подтверждены / Terms confirmed: " + format_minor_amount(terms.rate_numerator) +
           "; лимит / limit: " + format_minor_amount(terms.payment_limit_minor);
  }

  const std::int64_t now = now_seconds();
  Statement upsert(engine.db(),
                   "INSERT INTO exchange_rates(shop_id,payment_issuer_node_id,rate_numerator,"
                   "rate_denominator,payment_limit_minor,enabled,updated_at) VALUES(?,?,?,?,?,?,?) "
                   "ON CONFLICT(payment_issuer_node_id) DO UPDATE SET shop_id=excluded.shop_id,"
                   "rate_numerator=excluded.rate_numerator,"
                   "rate_denominator=excluded.rate_denominator,"
                   "payment_limit_minor=excluded.payment_limit_minor,enabled=excluded.enabled,"
                   "updated_at=excluded.updated_at;");
  upsert.bind_text(1, terms.shop_id);
  upsert.bind_text(2, issuer);
  upsert.bind_int64(3, terms.rate_numerator);
  upsert.bind_int64(4, kRateDenominator);
  upsert.bind_int64(5, terms.payment_limit_minor);
  upsert.bind_int64(6, terms.is_enabled ? 1 : 0);
  upsert.bind_int64(7, now);
  upsert.step_done();

  const std::int64_t revision = read_rate_revision(engine, engine.node_id(), issuer) + 1;
  store_rate_revision(engine, engine.node_id(), issuer, revision);

  Container offer = new_outbound_container(engine, "RATE_OFFER", issuer);
  offer.created_at = now;
  offer.fields = {{"request_id", random_hex_id("rate-update")},
                  {"shop_id", terms.shop_id},
                  {"payment_issuer", std::string(issuer)},
                  {"rate_numerator", std::to_string(terms.rate_numerator)},
                  {"rate_denominator", std::to_string(kRateDenominator)},
                  {"payment_limit_minor", std::to_string(terms.payment_limit_minor)},
                  {"enabled", terms.is_enabled ? "1" : "0"},
                  {"revision", std::to_string(revision)},
                  {"note", note}};
  record_rate_message(engine, offer.container_id, engine.node_id(), issuer, engine.node_id(),
                      "terms", note, offer.created_at);
  queue_rate_outbox(engine, offer);

  Statement offered(engine.db(),
                    "UPDATE rate_requests SET status='offered',updated_at=? WHERE "
                    "direction='inbound' AND status='pending' AND payment_issuer_node_id=?;");
  offered.bind_int64(1, now);
  offered.bind_text(2, issuer);
  offered.step_done();
  return true;
}

}  // namespace

void set_exchange_rate(VedevezEngine& engine, std::string_view issuer_node_id,
                       const std::map<std::string, std::string>& fields) {
  require_node_id(issuer_node_id, "issuer_node_id");
  if (issuer_node_id == engine.node_id()) {
    throw std::runtime_error("Choose a partner / Выберите партнёра");
  }
  for (const auto& [name, value] : fields) {
    bool is_known = false;
    for (const std::string_view known : kRateFields) is_known = is_known || name == known;
    if (!is_known) throw std::runtime_error("read-only rate field");
  }
  bool is_sent = false;
  {
    ImmediateTransaction transaction(engine.db());
    is_sent = save_rate(engine, issuer_node_id, fields);
    transaction.commit();
  }
  if (is_sent) pump_rate_outbox(engine);
}

void set_rate_and_limit(VedevezEngine& engine, std::string_view shop_id,
                        std::string_view issuer_node_id, std::int64_t rate_numerator,
                        std::int64_t rate_denominator, std::int64_t payment_limit_minor) {
  if (rate_denominator != kRateDenominator) {
    throw std::runtime_error("Rate denominator must be 1 / Знаменатель курса должен быть 1");
  }
  set_exchange_rate(engine, issuer_node_id,
                    {{"shop_id", std::string(shop_id)},
                     {"rate_numerator", format_minor_amount(rate_numerator)},
                     {"payment_limit_minor", format_minor_amount(payment_limit_minor)},
                     {"enabled", "1"}});
}

}  // namespace vedevez
