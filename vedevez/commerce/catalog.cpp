// Publishing own shops as SHOP_CATALOG and keeping the copies received.

#include "vedevez/commerce/catalog.h"

#include <stdexcept>
#include <vector>

#include "vedevez/commerce/commerce_internal.h"
#include "vedevez/commerce/record_images.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

using commerce_internal::join_record;
using commerce_internal::lenient_int64;
using commerce_internal::optional_field;
using commerce_internal::split_record;

// Takes the next catalogue revision in a transaction of its own.
std::int64_t take_catalog_revision(VedevezEngine& engine) {
  ImmediateTransaction transaction(engine.db());
  exec_sql(engine.db(),
           "INSERT OR IGNORE INTO vedevez_sequences(sequence_name,next_value) "
           "VALUES('shop_catalog',1);");
  Statement select(engine.db(),
                   "SELECT next_value FROM vedevez_sequences WHERE sequence_name='shop_catalog';");
  if (!select.step_row()) throw std::runtime_error("catalog sequence missing");
  const std::int64_t revision = select.column_int64(0);
  exec_sql(engine.db(),
           "UPDATE vedevez_sequences SET next_value=next_value+1 "
           "WHERE sequence_name='shop_catalog';");
  transaction.commit();
  return revision;
}

// Every column of the current row as text.
std::vector<std::string> row_texts(const Statement& row) {
  std::vector<std::string> texts;
  for (int i = 0; i < row.column_count(); ++i) texts.push_back(row.column_text(i));
  return texts;
}

// Whether a copy of revision `revision` made at `created_at` must give way
// to the stored one.
bool is_stored_copy_newer(VedevezEngine& engine, const std::string& owner,
                          const std::string& shop_id, std::int64_t revision,
                          std::int64_t created_at) {
  Statement select(engine.db(),
                   "SELECT catalog_revision,published_at FROM catalog_shops WHERE "
                   "owner_node_id=? AND shop_id=?;");
  select.bind_text(1, owner);
  select.bind_text(2, shop_id);
  if (!select.step_row()) return false;
  const std::int64_t stored = select.column_int64(0);
  const std::int64_t published_at = select.column_int64(1);
  return stored > revision || (revision > 0 && stored == revision) ||
         (revision == 0 && stored == 0 && published_at > created_at);
}

void store_item_line(VedevezEngine& engine, const Container& container, const std::string& sender,
                     const std::string& owner, const std::string& shop_id,
                     const std::string& line) {
  const std::optional<std::vector<std::string>> pieces = split_record(line, '\t', true);
  if (!pieces) throw std::runtime_error("invalid catalog item encoding");
  if (pieces->size() != 14 && pieces->size() != 15) {
    throw std::runtime_error("invalid catalog item field count");
  }
  const std::vector<std::string>& p = *pieces;
  Statement insert(engine.db(),
                   "INSERT INTO catalog_items(owner_node_id,item_id,shop_id,sku,name,description,"
                   "price_minor,price_issuer_node_id,quantity_on_hand,payment_mode,product_type,"
                   "fulfillment_type,fulfillment_details,thumbnail_image_path,thumbnail_image_b64,"
                   "active,published_at,received_from_node_id,updated_at) "
                   "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);");
  insert.bind_text(1, owner);
  insert.bind_text(2, p[0]);
  insert.bind_text(3, shop_id);
  insert.bind_text(4, p[1]);
  insert.bind_text(5, p[2]);
  insert.bind_text(6, p[3]);
  insert.bind_int64(7, lenient_int64(p[4]));
  insert.bind_text(8, p[5]);
  insert.bind_int64(9, lenient_int64(p[6]));
  for (int i = 7; i <= 11; ++i) insert.bind_text(i + 3, p[i]);  // mode .. thumbnail path
  insert.bind_text(15, p.size() == 15 ? p[14] : std::string());
  insert.bind_int64(16, lenient_int64(p[12]));
  insert.bind_int64(17, container.created_at);
  insert.bind_text(18, sender);
  insert.bind_int64(19, lenient_int64(p[13]));
  insert.step_done();
}

void store_rate_line(VedevezEngine& engine, const std::string& owner, const std::string& line) {
  const std::optional<std::vector<std::string>> pieces = split_record(line, '\t', true);
  if (!pieces) throw std::runtime_error("invalid catalog rate encoding");
  if (pieces->size() != 7) throw std::runtime_error("invalid catalog rate fields");
  const std::vector<std::string>& p = *pieces;
  Statement insert(engine.db(),
                   "INSERT INTO catalog_payment_options(owner_node_id,shop_id,"
                   "payment_issuer_node_id,rate_numerator,rate_denominator,payment_limit_minor,"
                   "note,updated_at) VALUES(?,?,?,?,?,?,?,?);");
  insert.bind_text(1, owner);
  insert.bind_text(2, p[0]);
  insert.bind_text(3, p[1]);
  insert.bind_int64(4, lenient_int64(p[2]));
  insert.bind_int64(5, lenient_int64(p[3]));
  insert.bind_int64(6, lenient_int64(p[4]));
  insert.bind_text(7, p[5]);
  insert.bind_int64(8, lenient_int64(p[6]));
  insert.step_done();
}

}  // namespace

std::string publish_shop_catalog(VedevezEngine& engine, std::string_view shop_id,
                                 std::string_view target_node_id) {
  require_identifier(shop_id, "shop_id");
  require_node_id(target_node_id, "target_node_id");
  std::vector<std::string> header;  // name, description, active, updated_at
  {
    // Read and reset before the revision's write: a statement left on its
    // row would make that write fail busy under another program's writes.
    Statement shop(engine.db(),
                   "SELECT name,description,active,updated_at FROM shops WHERE shop_id=? AND "
                   "owner_node_id=?;");
    shop.bind_text(1, shop_id);
    shop.bind_text(2, engine.node_id());
    if (!shop.step_row()) throw std::runtime_error("shop not found");
    header = row_texts(shop);
  }
  const std::int64_t revision = take_catalog_revision(engine);

  Container catalog = new_outbound_container(engine, "SHOP_CATALOG", target_node_id);
  catalog.fields = {{"owner_node_id", engine.node_id()},
                    {"shop_id", std::string(shop_id)},
                    {"name", header[0]},
                    {"description", header[1]},
                    {"active", header[2]},
                    {"shop_updated_at", header[3]},
                    {"catalog_revision", std::to_string(revision)}};
  Statement items(engine.db(),
                  "SELECT item_id,sku,name,description,price_minor,price_issuer_node_id,"
                  "quantity_on_hand,payment_mode,product_type,fulfillment_type,"
                  "fulfillment_details,thumbnail_image_path,active,updated_at FROM shop_items "
                  "WHERE shop_id=? AND (shop_id<>'Exchange' OR active=1) ORDER BY item_id;");
  items.bind_text(1, shop_id);
  int item_count = 0;
  while (items.step_row()) {
    std::vector<std::string> fields = row_texts(items);
    fields.push_back(read_image_base64(engine, fields[11]));
    catalog.fields["item_" + std::to_string(item_count++)] = join_record(fields);
  }
  catalog.fields["item_count"] = std::to_string(item_count);
  Statement rates(engine.db(),
                  "SELECT shop_id,payment_issuer_node_id,rate_numerator,rate_denominator,"
                  "payment_limit_minor,'' AS note,updated_at FROM exchange_rates WHERE enabled=1 "
                  "ORDER BY payment_issuer_node_id;");
  int rate_count = 0;
  while (rates.step_row()) {
    catalog.fields["rate_" + std::to_string(rate_count++)] = join_record(row_texts(rates));
  }
  catalog.fields["rate_count"] = std::to_string(rate_count);

  // The republish of the shop "Exchange" finds earlier receivers by the
  // operation row: under the write lock the catalogue is never sent
  // without it being recorded.
  ImmediateTransaction transaction(engine.db());
  submit_outbound_container(engine, catalog, "");
  record_vedevez_event(engine, "SHOP_PUBLISHED", shop_id, "to=" + std::string(target_node_id));
  append_operation(engine, "shop.publish", target_node_id, "", 0, shop_id, catalog.container_id,
                   "sent",
                   "items=" + std::to_string(item_count) + ";rates=" + std::to_string(rate_count),
                   "local", "");
  transaction.commit();
  return catalog.container_id;
}

void handle_shop_catalog(VedevezEngine& engine, const Container& container,
                         const std::string& sender) {
  if (container.from_node != sender || container.to_node != engine.node_id() ||
      optional_field(container, "owner_node_id") != sender) {
    throw std::runtime_error("invalid shop catalog owner");
  }
  const std::string& owner = required_field(container, "owner_node_id");
  const std::string& shop_id = required_field(container, "shop_id");
  const std::string& name = required_field(container, "name");
  require_identifier(owner, "owner_node_id");
  require_identifier(shop_id, "shop_id");
  const std::int64_t active = integer_field(container, "active");
  const std::int64_t item_count = integer_field(container, "item_count");
  if ((active != 0 && active != 1) || item_count < 0 || item_count > kMaxCatalogItems) {
    throw std::runtime_error("invalid shop catalog values");
  }
  const std::string description = optional_field(container, "description");
  const std::int64_t shop_updated_at =
      container.fields.count("shop_updated_at")
          ? lenient_int64(container.fields.at("shop_updated_at"))
          : container.created_at;
  const std::int64_t revision = container.fields.count("catalog_revision")
                                    ? lenient_int64(container.fields.at("catalog_revision"))
                                    : 0;
  if (revision < 0) throw std::runtime_error("invalid catalog revision");

  ImmediateTransaction transaction(engine.db());
  if (is_stored_copy_newer(engine, owner, shop_id, revision, container.created_at)) {
    transaction.commit();
    return;
  }
  Statement shop(engine.db(),
                 "INSERT INTO catalog_shops(owner_node_id,shop_id,name,description,active,"
                 "published_at,received_from_node_id,updated_at,catalog_revision) "
                 "VALUES(?,?,?,?,?,?,?,?,?) ON CONFLICT(owner_node_id,shop_id) DO UPDATE SET "
                 "name=excluded.name,description=excluded.description,active=excluded.active,"
                 "published_at=excluded.published_at,"
                 "received_from_node_id=excluded.received_from_node_id,"
                 "updated_at=excluded.updated_at,catalog_revision=excluded.catalog_revision;");
  shop.bind_text(1, owner);
  shop.bind_text(2, shop_id);
  shop.bind_text(3, name);
  shop.bind_text(4, description);
  shop.bind_int64(5, active);
  shop.bind_int64(6, container.created_at);
  shop.bind_text(7, sender);
  shop.bind_int64(8, shop_updated_at);
  shop.bind_int64(9, revision);
  shop.step_done();
  Statement clear(engine.db(), "DELETE FROM catalog_items WHERE owner_node_id=? AND shop_id=?;");
  clear.bind_text(1, owner);
  clear.bind_text(2, shop_id);
  clear.step_done();
  for (std::int64_t i = 0; i < item_count; ++i) {
    store_item_line(engine, container, sender, owner, shop_id,
                    required_field(container, "item_" + std::to_string(i)));
  }
  if (container.fields.count("rate_count")) {
    const std::int64_t rate_count = lenient_int64(container.fields.at("rate_count"));
    if (rate_count < 0 || rate_count > kMaxCatalogRates) {
      throw std::runtime_error("invalid catalog rate count");
    }
    Statement drop(engine.db(), "DELETE FROM catalog_payment_options WHERE owner_node_id=?;");
    drop.bind_text(1, owner);
    drop.step_done();
    for (std::int64_t i = 0; i < rate_count; ++i) {
      store_rate_line(engine, owner, required_field(container, "rate_" + std::to_string(i)));
    }
  }
  transaction.commit();

  record_vedevez_event(engine, "SHOP_CATALOG_RECEIVED", shop_id,
                       "owner=" + owner + ";items=" + std::to_string(item_count));
  append_operation(engine, "shop.catalog", owner, "", 0, shop_id, container.container_id,
                   "received", "items=" + std::to_string(item_count), "mail", sender);
}

}  // namespace vedevez
