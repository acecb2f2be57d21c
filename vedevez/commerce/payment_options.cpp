// Payment options of an item, from the own rates or a catalogue copy's.

#include "vedevez/commerce/payment_options.h"

#include "base/encoding.h"
#include "vedevez/commerce/shops.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {

std::string payment_option_line(const PaymentOption& option) {
  return base::percent_encode(option.payment_issuer_node_id) + "|" +
         base::percent_encode(option.rate_numerator) + "|" +
         base::percent_encode(option.rate_denominator) + "|" +
         base::percent_encode(option.payment_limit_minor) + "|" + base::percent_encode(option.note);
}

std::string collect_item_payment_options(VedevezEngine& engine, std::string_view owner_node_id,
                                         std::string_view shop_id, std::string_view payment_mode,
                                         bool own) {
  const std::optional<PaymentMode> mode = parse_payment_mode(payment_mode);
  std::string text;
  const auto add = [&text](const PaymentOption& option) {
    if (!text.empty()) text += "\n";
    text += payment_option_line(option);
  };
  if (mode == PaymentMode::native_only || mode == PaymentMode::native_and_foreign) {
    add({std::string(owner_node_id), "100000000", "100000000", "0", "native"});
  }
  if (mode == PaymentMode::native_only) return text;
  Statement rates(engine.db(),
                  own ? "SELECT payment_issuer_node_id,rate_numerator,rate_denominator,"
                        "payment_limit_minor,'' FROM exchange_rates WHERE enabled=1 AND "
                        "(shop_id='' OR shop_id=?2) AND payment_issuer_node_id<>?1 "
                        "ORDER BY payment_issuer_node_id;"
                      : "SELECT payment_issuer_node_id,rate_numerator,rate_denominator,"
                        "payment_limit_minor,note FROM catalog_payment_options WHERE "
                        "owner_node_id=?1 AND (shop_id='' OR shop_id=?2) AND "
                        "payment_issuer_node_id<>?1 ORDER BY payment_issuer_node_id;");
  rates.bind_text(1, owner_node_id);
  rates.bind_text(2, shop_id);
  while (rates.step_row()) {
    add({rates.column_text(0), rates.column_text(1), rates.column_text(2), rates.column_text(3),
         rates.column_text(4)});
  }
  return text;
}

}  // namespace vedevez
