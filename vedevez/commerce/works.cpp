// Works and work requests.

#include "vedevez/commerce/works.h"

#include <stdexcept>

#include "vedevez/commerce/commerce_internal.h"
#include "vedevez/commerce/record_images.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

using commerce_internal::append_local_operation;

void require_one_request_changed(VedevezEngine& engine) {
  if (changes(engine.db()) != 1) throw std::runtime_error("work item not found");
}

}  // namespace

void save_work(VedevezEngine& engine, std::string_view work_id, std::string_view name) {
  require_identifier(work_id, "work_id");
  Statement upsert(engine.db(),
                   "INSERT INTO works(work_id,owner_node_id,name,created_at,updated_at) "
                   "VALUES(?1,?2,?3,?4,?4) ON CONFLICT(work_id) DO UPDATE SET "
                   "name=excluded.name,active=1,updated_at=excluded.updated_at;");
  upsert.bind_text(1, work_id);
  upsert.bind_text(2, engine.node_id());
  upsert.bind_text(3, name);
  upsert.bind_int64(4, now_seconds());
  upsert.step_done();
  record_vedevez_event(engine, "WORK_SAVED", work_id, name);
  append_local_operation(engine, "work", "", 0, work_id, "", "active",
                         "name=" + std::string(name));
}

std::string save_work_item(VedevezEngine& engine, std::string_view work_id,
                           std::string_view item_id, std::string_view name,
                           std::int64_t price_minor, std::int64_t quantity_wanted,
                           std::string_view description) {
  require_identifier(work_id, "work_id");
  if (!item_id.empty()) require_identifier(item_id, "item_id");
  if (price_minor < 0 || quantity_wanted < 0) {
    throw std::runtime_error("price and quantity must be non-negative");
  }
  {
    Statement work(engine.db(), "SELECT 1 FROM works WHERE work_id=? AND active=1;");
    work.bind_text(1, work_id);
    if (!work.step_row()) throw std::runtime_error("work not found");
  }
  const std::string request_id = random_hex_id("request");
  Statement insert(engine.db(),
                   "INSERT INTO work_items(request_id,item_id,work_id,name,description,"
                   "price_minor,price_issuer_node_id,quantity_wanted,created_at,updated_at) "
                   "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?9);");
  insert.bind_text(1, request_id);
  insert.bind_text(2, item_id);
  insert.bind_text(3, work_id);
  insert.bind_text(4, name);
  insert.bind_text(5, description);
  insert.bind_int64(6, price_minor);
  insert.bind_text(7, engine.node_id());
  insert.bind_int64(8, quantity_wanted);
  insert.bind_int64(9, now_seconds());
  insert.step_done();
  record_vedevez_event(engine, "WORK_ITEM_SAVED", request_id, name);
  append_local_operation(engine, "work.item", engine.node_id(), price_minor, request_id, work_id,
                         "active",
                         "name=" + std::string(name) +
                             ";quantity=" + std::to_string(quantity_wanted));
  return request_id;
}

void update_work_item_properties(VedevezEngine& engine, std::string_view request_id,
                                 std::string_view payment_mode, std::string_view product_type,
                                 std::string_view fulfillment_type,
                                 std::string_view fulfillment_details) {
  Statement update(engine.db(),
                   "UPDATE work_items SET payment_mode=?,product_type=?,fulfillment_type=?,"
                   "fulfillment_details=?,updated_at=? WHERE request_id=?;");
  update.bind_text(1, payment_mode);
  update.bind_text(2, product_type);
  update.bind_text(3, fulfillment_type);
  update.bind_text(4, fulfillment_details);
  update.bind_int64(5, now_seconds());
  update.bind_text(6, request_id);
  update.step_done();
  require_one_request_changed(engine);
  append_local_operation(engine, "work.item.update", "", 0, request_id, "", "active",
                         "properties");
}

void update_work_item_images(VedevezEngine& engine, std::string_view request_id,
                             std::string_view original_image_path,
                             std::string_view thumbnail_image_path) {
  Statement update(engine.db(),
                   "UPDATE work_items SET original_image_path=?,thumbnail_image_path=?,"
                   "updated_at=? WHERE request_id=?;");
  update.bind_text(1, original_image_path);
  update.bind_text(2, thumbnail_image_path);
  update.bind_int64(3, now_seconds());
  update.bind_text(4, request_id);
  update.step_done();
  require_one_request_changed(engine);
  append_local_operation(engine, "work.item.update", "", 0, request_id, "", "active", "images");
  add_record_image(engine, "work", request_id, original_image_path, thumbnail_image_path);
}

}  // namespace vedevez
