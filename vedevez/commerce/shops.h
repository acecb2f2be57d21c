#pragma once
// The node's own shops and their items (tables shops and shop_items), the
// generated item ids of the sequence 'shop_item', and the three word sets
// of an item's terms. The shop "Exchange" holds the currency lots; every
// shop and ordinary item edit here refuses it.
//
// Every operation runs on the engine's finance connection from its one
// thread. Refusals throw std::runtime_error with the text the window shows;
// database failures throw `SqliteError`. Only update_shop is one
// transaction: elsewhere a later failure leaves the earlier statements in
// force (a consumed sequence number, an item without its journal rows).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;

inline constexpr std::string_view kExchangeShopId = "Exchange";

// Which units a buyer may pay with.
enum class PaymentMode { native_only, native_and_foreign, foreign_only, any_foreign_fixed };
enum class ProductType {
  physical,
  file,
  online_service,
  offline_service,
  server_execution,
  financial_deposit,
  open,
};
enum class FulfillmentType {
  physical_address,
  download_link,
  launch_service,
  service_deposit,
  online_consultation,
  offline_employee_call,
  open,
};

// The words of each set in their order, as stored and offered; a word is
// compared exactly (case-sensitive).
inline constexpr std::array<std::string_view, 4> kPaymentModeWords = {
    "native_only", "native_and_foreign", "foreign_only", "any_foreign_fixed"};
inline constexpr std::array<std::string_view, 7> kProductTypeWords = {
    "physical",        "file",         "online_service", "offline_service", "server_execution",
    "financial_deposit", "open"};
inline constexpr std::array<std::string_view, 7> kFulfillmentTypeWords = {
    "physical_address",    "download_link",         "launch_service", "service_deposit",
    "online_consultation", "offline_employee_call", "open"};

std::optional<PaymentMode> parse_payment_mode(std::string_view word);
std::optional<ProductType> parse_product_type(std::string_view word);
std::optional<FulfillmentType> parse_fulfillment_type(std::string_view word);

// Creates the open shop `shop_id` owned by this node, or renames an existing
// one and opens it again (its description and creation time stay).
void save_shop(VedevezEngine& engine, std::string_view shop_id, std::string_view name);

// Changes an own shop in one immediate transaction: id, name, description
// and open state; a new id carries the shop's items and the rates bound to
// it along. Refuses "new shop_id already exists" and "shop not found".
void update_shop(VedevezEngine& engine, std::string_view original_shop_id,
                 std::string_view shop_id, std::string_view name, std::string_view description,
                 bool active);

// Creates or refreshes an item of an open own shop and returns its id. An
// empty `item_id` takes the next generated id "<node id>-<n>" that names no
// item yet; a given new id consumes a number as well. An existing item of
// the same shop gets the new name, text, price and quantity and becomes
// active; its terms, images and reserved units stay (the quantity is not
// compared with them).
std::string save_shop_item(VedevezEngine& engine, std::string_view shop_id,
                           std::string_view item_id, std::string_view name,
                           std::int64_t price_minor, std::int64_t quantity,
                           std::string_view description);

// What update_shop_item writes over an item.
struct ShopItemUpdate {
  std::string original_item_id;
  std::string item_id;
  std::string shop_id;
  std::string name;
  std::string description;
  std::int64_t price_minor = 0;
  std::int64_t quantity_on_hand = 0;
  std::string payment_mode = "native_only";
  std::string product_type = "physical";
  std::string fulfillment_type = "physical_address";
  std::string fulfillment_details;
  std::string original_image_path;
  std::string thumbnail_image_path;
  bool active = true;
};

// Rewrites an item of an own shop (a closed one too), moving its image list
// along when its id changes and listing its image pair. Refuses a quantity
// below the reserved units with "item not found or quantity is below
// reserved amount".
void update_shop_item(VedevezEngine& engine, const ShopItemUpdate& update);

// Soft delete: the item, in any shop, becomes inactive and keeps its id,
// reserved units and images. Refuses "item not found".
void delete_shop_item(VedevezEngine& engine, std::string_view item_id);

// Sets an item's terms; each word must belong to its set.
void set_shop_item_properties(VedevezEngine& engine, std::string_view item_id,
                              std::string_view payment_mode, std::string_view product_type,
                              std::string_view fulfillment_type,
                              std::string_view fulfillment_details);

// The id save_shop_item would generate now: the first "<node id>-<n>" from
// the sequence's next value on that names no item. Writes nothing.
std::string next_shop_item_id(VedevezEngine& engine);

}  // namespace vedevez
