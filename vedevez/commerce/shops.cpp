// Own shops and items: upserts, renames and soft deletes, with the
// generated item ids of the sequence 'shop_item'.

#include "vedevez/commerce/shops.h"

#include <stdexcept>

#include "vedevez/commerce/commerce_internal.h"
#include "vedevez/commerce/record_images.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

using commerce_internal::append_local_operation;

template <typename Word, std::size_t N>
std::optional<Word> parse_word(const std::array<std::string_view, N>& words,
                               std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) return static_cast<Word>(i);
  }
  return std::nullopt;
}

bool row_exists(sqlite3* db, std::string_view sql, std::string_view value) {
  Statement statement(db, sql);
  statement.bind_text(1, value);
  return statement.step_row();
}

bool item_exists(VedevezEngine& engine, std::string_view item_id) {
  return row_exists(engine.db(), "SELECT 1 FROM shop_items WHERE item_id=?;", item_id);
}

// The shop of the item, in any shop and active or not; nullopt without it.
std::optional<std::string> item_shop(VedevezEngine& engine, std::string_view item_id) {
  Statement statement(engine.db(), "SELECT shop_id FROM shop_items WHERE item_id=?;");
  statement.bind_text(1, item_id);
  if (!statement.step_row()) return std::nullopt;
  return statement.column_text(0);
}

std::int64_t sequence_next_value(VedevezEngine& engine) {
  Statement statement(engine.db(),
                      "SELECT next_value FROM vedevez_sequences WHERE sequence_name='shop_item';");
  return statement.step_row() ? statement.column_int64(0) : 1;
}

std::string generated_item_id(VedevezEngine& engine, std::int64_t number) {
  return engine.node_id() + "-" + std::to_string(number);
}

// The first number from `number` on whose generated id names no item: an id
// of that form given by hand earlier must never be overwritten.
std::int64_t first_free_number(VedevezEngine& engine, std::int64_t number) {
  while (item_exists(engine, generated_item_id(engine, number))) ++number;
  return number;
}

// Consumes one sequence number at once, for a generated id (returned) or a
// given new one (empty result). The read and the advance share one write
// lock, so two programs never draw the same number.
std::string consume_item_number(VedevezEngine& engine, bool generate) {
  ImmediateTransaction transaction(engine.db());
  std::int64_t number = sequence_next_value(engine);
  if (generate) number = first_free_number(engine, number);
  Statement advance(engine.db(),
                    "INSERT INTO vedevez_sequences(sequence_name,next_value) VALUES('shop_item',?) "
                    "ON CONFLICT(sequence_name) DO UPDATE SET next_value=excluded.next_value;");
  advance.bind_int64(1, number + 1);
  advance.step_done();
  transaction.commit();
  return generate ? generated_item_id(engine, number) : std::string();
}

std::string item_payload(std::string_view name, std::int64_t quantity) {
  return "name=" + std::string(name) + ";quantity=" + std::to_string(quantity);
}

}  // namespace

std::optional<PaymentMode> parse_payment_mode(std::string_view word) {
  return parse_word<PaymentMode>(kPaymentModeWords, word);
}
std::optional<ProductType> parse_product_type(std::string_view word) {
  return parse_word<ProductType>(kProductTypeWords, word);
}
std::optional<FulfillmentType> parse_fulfillment_type(std::string_view word) {
  return parse_word<FulfillmentType>(kFulfillmentTypeWords, word);
}

void save_shop(VedevezEngine& engine, std::string_view shop_id, std::string_view name) {
  require_identifier(shop_id, "shop_id");
  if (shop_id == kExchangeShopId) {
    throw std::runtime_error("Exchange is reserved; use the Exchange button");
  }
  Statement upsert(engine.db(),
                   "INSERT INTO shops(shop_id,owner_node_id,name,description,active,created_at,"
                   "updated_at) VALUES(?1,?2,?3,'',1,?4,?4) ON CONFLICT(shop_id) DO UPDATE SET "
                   "name=excluded.name,active=1,updated_at=excluded.updated_at;");
  upsert.bind_text(1, shop_id);
  upsert.bind_text(2, engine.node_id());
  upsert.bind_text(3, name);
  upsert.bind_int64(4, now_seconds());
  upsert.step_done();
  record_vedevez_event(engine, "SHOP_SAVED", shop_id, name);
  append_local_operation(engine, "shop", "", 0, shop_id, "", "active",
                         "name=" + std::string(name));
}

void update_shop(VedevezEngine& engine, std::string_view original_shop_id,
                 std::string_view shop_id, std::string_view name, std::string_view description,
                 bool active) {
  require_identifier(original_shop_id, "original_shop_id");
  require_identifier(shop_id, "shop_id");
  if (name.empty()) throw std::runtime_error("shop name must not be empty");
  if (original_shop_id == kExchangeShopId || shop_id == kExchangeShopId) {
    throw std::runtime_error("Exchange is a reserved shop");
  }
  const bool is_renamed = original_shop_id != shop_id;
  const std::int64_t now = now_seconds();
  {
    ImmediateTransaction transaction(engine.db());
    // The items' references follow the shop's key only at COMMIT.
    exec_sql(engine.db(), "PRAGMA defer_foreign_keys=ON;");
    if (is_renamed && row_exists(engine.db(), "SELECT 1 FROM shops WHERE shop_id=?;", shop_id)) {
      throw std::runtime_error("new shop_id already exists");
    }
    Statement update(engine.db(),
                     "UPDATE shops SET shop_id=?1,name=?2,description=?3,active=?4,updated_at=?5 "
                     "WHERE shop_id=?6 AND owner_node_id=?7;");
    update.bind_text(1, shop_id);
    update.bind_text(2, name);
    update.bind_text(3, description);
    update.bind_int64(4, active ? 1 : 0);
    update.bind_int64(5, now);
    update.bind_text(6, original_shop_id);
    update.bind_text(7, engine.node_id());
    update.step_done();
    if (changes(engine.db()) != 1) throw std::runtime_error("shop not found");
    if (is_renamed) {
      for (const char* sql : {"UPDATE shop_items SET shop_id=?1,updated_at=?2 WHERE shop_id=?3;",
                              "UPDATE exchange_rates SET shop_id=?1,updated_at=?2 WHERE shop_id=?3;"}) {
        Statement follow(engine.db(), sql);
        follow.bind_text(1, shop_id);
        follow.bind_int64(2, now);
        follow.bind_text(3, original_shop_id);
        follow.step_done();
      }
    }
    transaction.commit();
  }
  record_vedevez_event(engine, "SHOP_UPDATED", shop_id,
                       "previous=" + std::string(original_shop_id));
  append_local_operation(engine, "shop.update", "", 0, shop_id, original_shop_id,
                         active ? "active" : "inactive",
                         "name=" + std::string(name) + ";description=" + std::string(description));
}

std::string save_shop_item(VedevezEngine& engine, std::string_view shop_id,
                           std::string_view item_id, std::string_view name,
                           std::int64_t price_minor, std::int64_t quantity,
                           std::string_view description) {
  require_identifier(shop_id, "shop_id");
  if (shop_id == kExchangeShopId) {
    throw std::runtime_error("Use the Exchange lot form for currencies");
  }
  if (price_minor < 0 || quantity < 0) {
    throw std::runtime_error("price and quantity must be non-negative");
  }
  if (!row_exists(engine.db(), "SELECT 1 FROM shops WHERE shop_id=? AND active=1;", shop_id)) {
    throw std::runtime_error("Магазин с идентификатором '" + std::string(shop_id) +
                             "' не найден. Выберите магазин из списка.");
  }
  std::optional<std::string> existing_shop;
  if (!item_id.empty()) {
    require_identifier(item_id, "item_id");
    existing_shop = item_shop(engine, item_id);
  }
  std::string id(item_id);
  if (!existing_shop) {
    std::string generated = consume_item_number(engine, item_id.empty());
    if (item_id.empty()) id = std::move(generated);
  }
  if (existing_shop && *existing_shop != shop_id) {
    throw std::runtime_error("ITEM_ID '" + id + "' уже принадлежит магазину '" + *existing_shop +
                             "'. Выберите другой ITEM_ID.");
  }
  Statement upsert(engine.db(),
                   "INSERT INTO shop_items(item_id,shop_id,sku,name,description,price_minor,"
                   "price_issuer_node_id,quantity_on_hand,created_at,updated_at) "
                   "VALUES(?1,?2,?1,?3,?4,?5,?6,?7,?8,?8) ON CONFLICT(item_id) DO UPDATE SET "
                   "name=excluded.name,description=excluded.description,"
                   "price_minor=excluded.price_minor,quantity_on_hand=excluded.quantity_on_hand,"
                   "active=1,updated_at=excluded.updated_at;");
  upsert.bind_text(1, id);
  upsert.bind_text(2, shop_id);
  upsert.bind_text(3, name);
  upsert.bind_text(4, description);
  upsert.bind_int64(5, price_minor);
  upsert.bind_text(6, engine.node_id());
  upsert.bind_int64(7, quantity);
  upsert.bind_int64(8, now_seconds());
  upsert.step_done();
  record_vedevez_event(engine, "ITEM_SAVED", id, name);
  append_local_operation(engine, "item", engine.node_id(), price_minor, id, shop_id, "active",
                         item_payload(name, quantity));
  return id;
}

void update_shop_item(VedevezEngine& engine, const ShopItemUpdate& update) {
  require_identifier(update.original_item_id, "original_item_id");
  require_identifier(update.item_id, "item_id");
  require_identifier(update.shop_id, "shop_id");
  if (update.shop_id == kExchangeShopId ||
      item_shop(engine, update.original_item_id) == std::string(kExchangeShopId)) {
    throw std::runtime_error("Use the Exchange lot editor");
  }
  if (update.name.empty() || update.price_minor < 0 || update.quantity_on_hand < 0) {
    throw std::runtime_error("invalid item values");
  }
  if (!parse_payment_mode(update.payment_mode) || !parse_product_type(update.product_type) ||
      !parse_fulfillment_type(update.fulfillment_type)) {
    throw std::runtime_error("invalid item properties");
  }
  {
    Statement shop(engine.db(), "SELECT 1 FROM shops WHERE shop_id=? AND owner_node_id=?;");
    shop.bind_text(1, update.shop_id);
    shop.bind_text(2, engine.node_id());
    if (!shop.step_row()) throw std::runtime_error("shop not found");
  }
  const bool is_renamed = update.original_item_id != update.item_id;
  if (is_renamed && item_exists(engine, update.item_id)) {
    throw std::runtime_error("new item_id already exists");
  }
  Statement rewrite(engine.db(),
                    "UPDATE shop_items SET item_id=?1,sku=?1,shop_id=?2,name=?3,description=?4,"
                    "price_minor=?5,quantity_on_hand=?6,payment_mode=?7,product_type=?8,"
                    "fulfillment_type=?9,fulfillment_details=?10,original_image_path=?11,"
                    "thumbnail_image_path=?12,active=?13,updated_at=?14 "
                    "WHERE item_id=?15 AND quantity_reserved<=?6;");
  rewrite.bind_text(1, update.item_id);
  rewrite.bind_text(2, update.shop_id);
  rewrite.bind_text(3, update.name);
  rewrite.bind_text(4, update.description);
  rewrite.bind_int64(5, update.price_minor);
  rewrite.bind_int64(6, update.quantity_on_hand);
  rewrite.bind_text(7, update.payment_mode);
  rewrite.bind_text(8, update.product_type);
  rewrite.bind_text(9, update.fulfillment_type);
  rewrite.bind_text(10, update.fulfillment_details);
  rewrite.bind_text(11, update.original_image_path);
  rewrite.bind_text(12, update.thumbnail_image_path);
  rewrite.bind_int64(13, update.active ? 1 : 0);
  rewrite.bind_int64(14, now_seconds());
  rewrite.bind_text(15, update.original_item_id);
  rewrite.step_done();
  if (changes(engine.db()) != 1) {
    throw std::runtime_error("item not found or quantity is below reserved amount");
  }
  if (is_renamed) {
    Statement move(engine.db(),
                   "UPDATE record_images SET record_id=?1 WHERE record_type='item' AND "
                   "record_id=?2;");
    move.bind_text(1, update.item_id);
    move.bind_text(2, update.original_item_id);
    move.step_done();
  }
  add_record_image(engine, "item", update.item_id, update.original_image_path,
                   update.thumbnail_image_path);
  record_vedevez_event(engine, "ITEM_UPDATED", update.item_id,
                       "previous=" + update.original_item_id);
  append_local_operation(engine, "item.update", engine.node_id(), update.price_minor,
                         update.item_id, update.shop_id, update.active ? "active" : "inactive",
                         item_payload(update.name, update.quantity_on_hand));
}

void delete_shop_item(VedevezEngine& engine, std::string_view item_id) {
  require_identifier(item_id, "item_id");
  Statement update(engine.db(), "UPDATE shop_items SET active=0,updated_at=? WHERE item_id=?;");
  update.bind_int64(1, now_seconds());
  update.bind_text(2, item_id);
  update.step_done();
  if (changes(engine.db()) == 0) throw std::runtime_error("item not found");
  record_vedevez_event(engine, "ITEM_DELETED", item_id, "soft delete");
  append_local_operation(engine, "item.delete", "", 0, item_id, "", "deleted", "");
}

void set_shop_item_properties(VedevezEngine& engine, std::string_view item_id,
                              std::string_view payment_mode, std::string_view product_type,
                              std::string_view fulfillment_type,
                              std::string_view fulfillment_details) {
  if (!parse_payment_mode(payment_mode)) throw std::runtime_error("unknown payment mode");
  if (!parse_product_type(product_type)) throw std::runtime_error("unknown product type");
  if (!parse_fulfillment_type(fulfillment_type)) {
    throw std::runtime_error("unknown fulfillment type");
  }
  Statement update(engine.db(),
                   "UPDATE shop_items SET payment_mode=?,product_type=?,fulfillment_type=?,"
                   "fulfillment_details=?,updated_at=? WHERE item_id=?;");
  update.bind_text(1, payment_mode);
  update.bind_text(2, product_type);
  update.bind_text(3, fulfillment_type);
  update.bind_text(4, fulfillment_details);
  update.bind_int64(5, now_seconds());
  update.bind_text(6, item_id);
  update.step_done();
  if (changes(engine.db()) != 1) throw std::runtime_error("item not found");
  append_local_operation(engine, "item", "", 0, item_id, "", "active",
                         "payment=" + std::string(payment_mode) + ";type=" +
                             std::string(product_type) + ";fulfillment=" +
                             std::string(fulfillment_type) + ";details=" +
                             std::string(fulfillment_details));
}

std::string next_shop_item_id(VedevezEngine& engine) {
  return generated_item_id(engine, first_free_number(engine, sequence_next_value(engine)));
}

}  // namespace vedevez
