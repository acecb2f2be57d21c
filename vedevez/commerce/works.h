#pragma once
// Works: the node's own boards of things it asks for (table works), and
// work requests, one ask on a board each (table work_items), with the same
// terms and pictures as a shop item. Refusals throw std::runtime_error,
// database failures `SqliteError`; no operation is one transaction.

#include <cstdint>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;

// Creates the open work, or renames an existing one (its requests and
// creation time stay).
void save_work(VedevezEngine& engine, std::string_view work_id, std::string_view name);

// Adds an open request "request-<32 hex>" to an open work and returns its
// id. `item_id` (may be empty) names another node's item and is not looked
// up. Refuses "price and quantity must be non-negative", then "work not
// found".
std::string save_work_item(VedevezEngine& engine, std::string_view work_id,
                           std::string_view item_id, std::string_view name,
                           std::int64_t price_minor, std::int64_t quantity_wanted,
                           std::string_view description);

// Stores a request's terms as given (open or closed request; the words are
// not checked against the sets). Refuses "work item not found".
void update_work_item_properties(VedevezEngine& engine, std::string_view request_id,
                                 std::string_view payment_mode, std::string_view product_type,
                                 std::string_view fulfillment_type,
                                 std::string_view fulfillment_details);

// Stores a request's two picture paths and lists the pair. Refuses "work
// item not found".
void update_work_item_images(VedevezEngine& engine, std::string_view request_id,
                             std::string_view original_image_path,
                             std::string_view thumbnail_image_path);

}  // namespace vedevez
