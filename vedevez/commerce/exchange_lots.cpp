// Currency lots of the shop "Exchange": saving, updating and withdrawing a
// lot, the coverage rule the save and the update check, and the republish
// of the shop to its earlier receivers.
//
// A lot is active from its save until it is withdrawn or replaced by a
// later save of its currency; an inactive lot keeps only its reserved
// units (quantity_on_hand = quantity_reserved) for the orders that still
// settle from it, and is never edited again.

#include "vedevez/commerce/exchange_lots.h"

#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vedevez/commerce/catalog.h"
#include "vedevez/commerce/commerce_internal.h"
#include "vedevez/commerce/shops.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

using commerce_internal::append_local_operation;

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

std::int64_t units_in_minor(std::int64_t units) {
  return checked_mul(units, kMinorPerUnit, "exchange amount overflow");
}

std::int64_t read_holding(VedevezEngine& engine, std::string_view currency) {
  Statement select(engine.db(),
                   "SELECT balance_minor FROM asset_balances WHERE holder_node_id=? "
                   "AND issuer_node_id=?;");
  select.bind_text(1, engine.node_id());
  select.bind_text(2, currency);
  return select.step_row() ? select.column_int64(0) : 0;
}

std::int64_t read_committed(VedevezEngine& engine, std::string_view currency) {
  Statement select(engine.db(),
                   "SELECT COALESCE(SUM(amount_minor),0) FROM exchange_settlements "
                   "WHERE currency_issuer_node_id=? AND status IN('pending','sent');");
  select.bind_text(1, currency);
  return select.step_row() ? select.column_int64(0) : 0;
}

struct ActiveLot {
  std::string item_id;
  std::int64_t available = 0;
};

std::vector<ActiveLot> read_active_lots(VedevezEngine& engine, std::string_view currency) {
  Statement select(engine.db(),
                   "SELECT item_id,quantity_on_hand-quantity_reserved FROM shop_items "
                   "WHERE shop_id='Exchange' AND fulfillment_details=? AND active=1 "
                   "ORDER BY rowid;");
  select.bind_text(1, currency);
  std::vector<ActiveLot> lots;
  while (select.step_row()) lots.push_back({select.column_text(0), select.column_int64(1)});
  return lots;
}

bool item_exists(VedevezEngine& engine, std::string_view item_id) {
  Statement select(engine.db(), "SELECT 1 FROM shop_items WHERE item_id=?;");
  select.bind_text(1, item_id);
  return select.step_row();
}

void journal_withdrawal(VedevezEngine& engine, std::string_view currency, const ActiveLot& lot,
                        std::string_view replaced_by) {
  const std::string remaining = "remaining=" + std::to_string(lot.available);
  const bool is_replaced = !replaced_by.empty();
  record_vedevez_event(engine, "EXCHANGE_LOT_WITHDRAWN", lot.item_id,
                       is_replaced ? "replaced by=" + std::string(replaced_by) : remaining);
  append_local_operation(engine, "exchange.lot.withdraw", currency, units_in_minor(lot.available),
                         lot.item_id, replaced_by, is_replaced ? "replaced" : "withdrawn",
                         remaining);
}

}  // namespace

std::int64_t multiply_exchange_amount(std::int64_t amount, std::int64_t rate_minor) {
  if (amount <= 0 || rate_minor <= 0 || amount > kMaxInt64 / rate_minor) {
    throw std::runtime_error("exchange amount overflow");
  }
  return checked_mul(amount, rate_minor, "exchange amount overflow") / kMinorPerUnit;
}

void check_exchange_lot_funds(VedevezEngine& engine, std::string_view currency_issuer_node_id,
                              std::int64_t quantity, std::string_view excluded_item_id,
                              bool replacing) {
  if (static_cast<std::uint64_t>(quantity) > static_cast<std::uint64_t>(kMaxExchangeLotQuantity)) {
    throw std::runtime_error("Exchange quantity is too large");
  }
  const std::int64_t holding = read_holding(engine, currency_issuer_node_id);
  const std::int64_t committed = read_committed(engine, currency_issuer_node_id);
  if (holding < committed) throw std::runtime_error("Exchange currency is already committed");
  std::int64_t kept = 0;
  {
    Statement select(engine.db(),
                     "SELECT item_id,quantity_on_hand,quantity_reserved,active FROM shop_items "
                     "WHERE shop_id='Exchange' AND fulfillment_details=?;");
    select.bind_text(1, currency_issuer_node_id);
    while (select.step_row()) {
      const bool is_active = select.column_int64(3) != 0;
      std::int64_t count = select.column_int64(2);
      if (is_active && !replacing) {
        count = select.column_text(0) == excluded_item_id ? 0 : select.column_int64(1);
      }
      if (count < 0 || count > kMaxInt64 - kept) {
        throw std::runtime_error("Exchange reservations overflow");
      }
      kept += count;
    }
  }
  const std::int64_t held_units = (holding - committed) / kMinorPerUnit;
  if (kept > held_units || quantity > held_units - kept) {
    throw std::runtime_error("Exchange lots exceed available foreign assets");
  }
}

std::string save_exchange_lot(VedevezEngine& engine, std::string_view item_id,
                              std::string_view currency_issuer_node_id, std::int64_t rate_minor,
                              std::int64_t quantity) {
  const std::string currency(currency_issuer_node_id);
  require_node_id(currency, "currency issuer");
  if (currency == engine.node_id() || rate_minor < 1 || quantity < 1 ||
      quantity > kMaxExchangeLotQuantity) {
    throw std::runtime_error(
        "Exchange lot needs foreign currency, positive rate and whole-unit quantity");
  }
  const bool is_generated = item_id.empty();
  const std::string id = is_generated ? next_shop_item_id(engine) : std::string(item_id);
  require_identifier(id, "item_id");
  const std::int64_t now = now_seconds();
  std::vector<ActiveLot> replaced;
  {
    ImmediateTransaction transaction(engine.db());
    if (item_exists(engine, id)) throw std::runtime_error("Exchange ITEM_ID already exists");
    check_exchange_lot_funds(engine, currency, quantity, "", true);
    replaced = read_active_lots(engine, currency);
    Statement withdraw(engine.db(),
                       "UPDATE shop_items SET active=0,quantity_on_hand=quantity_reserved,"
                       "updated_at=? WHERE shop_id='Exchange' AND fulfillment_details=? "
                       "AND active=1;");
    withdraw.bind_int64(1, now);
    withdraw.bind_text(2, currency);
    withdraw.step_done();
    Statement insert(engine.db(),
                     "INSERT INTO shop_items(item_id,shop_id,sku,name,description,price_minor,"
                     "price_issuer_node_id,quantity_on_hand,quantity_reserved,payment_mode,"
                     "product_type,fulfillment_type,fulfillment_details,active,created_at,"
                     "updated_at) VALUES(?,'Exchange',?,?,'',?,?,?,0,'native_and_foreign',"
                     "'currency','exchange',?,1,?,?);");
    insert.bind_text(1, id);
    insert.bind_text(2, id);
    insert.bind_text(3, currency);
    insert.bind_int64(4, rate_minor);
    insert.bind_text(5, engine.node_id());
    insert.bind_int64(6, quantity);
    insert.bind_text(7, currency);
    insert.bind_int64(8, now);
    insert.bind_int64(9, now);
    insert.step_done();
    if (is_generated) {
      exec_sql(engine.db(),
               "UPDATE vedevez_sequences SET next_value=next_value+1 "
               "WHERE sequence_name='shop_item';");
    }
    transaction.commit();
  }
  for (const ActiveLot& lot : replaced) journal_withdrawal(engine, currency, lot, id);
  const std::string rate = format_minor_amount(rate_minor);
  record_vedevez_event(engine, "EXCHANGE_LOT_SAVED", id, "currency=" + currency + ";rate=" + rate);
  append_local_operation(engine, "exchange.lot", currency, units_in_minor(quantity), id, "",
                         "active", "rate=" + rate + ";quantity=" + std::to_string(quantity));
  republish_exchange_catalog(engine);
  return id;
}

void update_exchange_lot(VedevezEngine& engine, std::string_view item_id, std::int64_t rate_minor,
                         std::int64_t available) {
  require_identifier(item_id, "item_id");
  if (rate_minor <= 0 || available <= 0) {
    throw std::runtime_error("Exchange rate and available quantity must be positive");
  }
  std::string currency;
  {
    ImmediateTransaction transaction(engine.db());
    std::int64_t reserved = 0;
    {
      Statement select(engine.db(),
                       "SELECT fulfillment_details,quantity_reserved FROM shop_items "
                       "WHERE item_id=? AND shop_id='Exchange' AND active=1;");
      select.bind_text(1, item_id);
      if (!select.step_row()) throw std::runtime_error("active Exchange lot not found");
      currency = select.column_text(0);
      reserved = select.column_int64(1);
    }
    if (available > kMaxInt64 - reserved) throw std::runtime_error("Exchange quantity overflow");
    const std::int64_t on_hand = available + reserved;
    check_exchange_lot_funds(engine, currency, on_hand, item_id, false);
    Statement update(engine.db(),
                     "UPDATE shop_items SET price_minor=?,quantity_on_hand=?,updated_at=? "
                     "WHERE item_id=? AND shop_id='Exchange' AND active=1;");
    update.bind_int64(1, rate_minor);
    update.bind_int64(2, on_hand);
    update.bind_int64(3, now_seconds());
    update.bind_text(4, item_id);
    update.step_done();
    if (changes(engine.db()) != 1) throw std::runtime_error("Exchange lot changed");
    transaction.commit();
  }
  const std::string details =
      "rate=" + format_minor_amount(rate_minor) + ";available=" + std::to_string(available);
  record_vedevez_event(engine, "EXCHANGE_LOT_UPDATED", item_id, details);
  append_local_operation(engine, "exchange.lot.update", currency, units_in_minor(available),
                         item_id, "", "active", details);
  republish_exchange_catalog(engine);
}

void withdraw_exchange_lot(VedevezEngine& engine, std::string_view item_id) {
  require_identifier(item_id, "item_id");
  std::string currency;
  ActiveLot lot{std::string(item_id), 0};
  {
    ImmediateTransaction transaction(engine.db());
    {
      Statement select(engine.db(),
                       "SELECT fulfillment_details,quantity_on_hand-quantity_reserved "
                       "FROM shop_items WHERE item_id=? AND shop_id='Exchange' AND active=1;");
      select.bind_text(1, item_id);
      if (!select.step_row()) throw std::runtime_error("active Exchange lot not found");
      currency = select.column_text(0);
      lot.available = select.column_int64(1);
    }
    Statement update(engine.db(),
                     "UPDATE shop_items SET active=0,quantity_on_hand=quantity_reserved,"
                     "updated_at=? WHERE item_id=? AND shop_id='Exchange' AND active=1;");
    update.bind_int64(1, now_seconds());
    update.bind_text(2, item_id);
    update.step_done();
    if (changes(engine.db()) != 1) throw std::runtime_error("Exchange lot changed");
    transaction.commit();
  }
  journal_withdrawal(engine, currency, lot, "");
  republish_exchange_catalog(engine);
}

void republish_exchange_catalog(VedevezEngine& engine) {
  std::vector<std::string> receivers;
  {
    Statement select(engine.db(),
                     "SELECT DISTINCT node_receiver FROM operations WHERE kind='shop.publish' "
                     "AND order_id='Exchange' AND node_receiver<>'';");
    while (select.step_row()) receivers.push_back(select.column_text(0));
  }
  for (const std::string& receiver : receivers) {
    try {
      (void)publish_shop_catalog(engine, kExchangeShopId, receiver);
    } catch (const std::exception& e) {
      record_vedevez_event(engine, "EXCHANGE_CATALOG_RETRY", receiver, e.what());
    }
  }
}

}  // namespace vedevez
