#pragma once
// Shop catalogues between nodes. The owner publishes one of its shops to
// one target as SHOP_CATALOG: the shop's header, every item line with its
// thumbnail and every enabled exchange rate of the node (without its
// conversation note), under a revision drawn from the node's one counter
// 'shop_catalog'. The receiver keeps the newest copy of each shop of each
// owner (catalog_shops, catalog_items) and the owner's published payment
// options (catalog_payment_options); only the owner may deliver a copy.
//
// Records inside a field are TAB-joined pieces, each percent-encoded (the
// container writer encodes the whole value again).

#include <cstdint>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;
struct Container;

inline constexpr std::int64_t kMaxCatalogItems = 100000;
inline constexpr std::int64_t kMaxCatalogRates = 10000;

// Sends the shop to `target_node_id` and gives the container id. Throws
// "invalid shop_id", "invalid target_node_id", "shop not found" (nothing
// written) or what the submission throws (the revision is then spent).
std::string publish_shop_catalog(VedevezEngine& engine, std::string_view shop_id,
                                 std::string_view target_node_id);

// Replaces the stored copy with the received one unless the stored one is
// newer, in one immediate transaction; any failure keeps the old copy.
void handle_shop_catalog(VedevezEngine& engine, const Container& container,
                         const std::string& sender);

}  // namespace vedevez
