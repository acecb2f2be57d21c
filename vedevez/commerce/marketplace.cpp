// Marketplace searches: starting one, the fallback, answering and storing
// the answers.

#include "vedevez/commerce/marketplace.h"

#include <algorithm>
#include <stdexcept>

#include "vedevez/commerce/commerce_internal.h"
#include "vedevez/commerce/payment_options.h"
#include "vedevez/commerce/record_images.h"
#include "vedevez/commerce/shops.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/crypto.h"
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

constexpr char kNoOwner[] = "-";

void check_keywords_and_scope(std::string_view keywords, std::string_view scope) {
  if (keywords.size() > kMaxMarketplaceKeywordBytes) {
    throw std::runtime_error("marketplace keywords are too long");
  }
  if (!is_marketplace_scope(scope)) throw std::runtime_error("invalid marketplace scope");
}

// The search text of an item: its ids, shop texts, sku, name and description.
std::string search_text(const Statement& row, int first) {
  std::string text;
  for (int i = first; i < first + 7; ++i) {
    if (i > first) text += ' ';
    text += row.column_text(i);
  }
  return text;
}

void collect_own_items(VedevezEngine& engine, std::string_view keywords, std::string_view scope,
                       ResultCollector& collector) {
  Statement items(engine.db(),
                  "SELECT i.item_id,i.shop_id,s.name,s.description,i.sku,i.name,i.description,"
                  "i.price_minor,i.price_issuer_node_id,i.quantity_on_hand,"
                  "i.thumbnail_image_path,i.payment_mode,i.product_type,i.fulfillment_type,"
                  "i.fulfillment_details FROM shop_items i JOIN shops s ON s.shop_id=i.shop_id "
                  "WHERE i.active=1 AND s.active=1 ORDER BY i.updated_at DESC,i.item_id;");
  while (items.step_row()) {
    const std::string shop_id = items.column_text(1);
    if (!scope_matches_shop(scope, shop_id) || !keywords_match(keywords, search_text(items, 0))) {
      continue;
    }
    const std::string mode = items.column_text(11);
    add_unique_search_result(
        collector,
        {engine.node_id(), items.column_text(0), shop_id, items.column_text(2),
         items.column_text(5), items.column_text(6), items.column_text(7), items.column_text(8),
         items.column_text(9), read_image_base64(engine, items.column_text(10)), mode,
         items.column_text(12), items.column_text(13), items.column_text(14),
         collect_item_payment_options(engine, engine.node_id(), shop_id, mode, true)});
  }
}

void collect_copied_items(VedevezEngine& engine, const std::string& filter,
                          std::string_view keywords, std::string_view scope,
                          ResultCollector& collector) {
  const std::string columns =
      "SELECT i.owner_node_id,i.item_id,i.shop_id,s.name,s.description,i.sku,i.name,"
      "i.description,i.price_minor,i.price_issuer_node_id,i.quantity_on_hand,"
      "i.thumbnail_image_b64,i.payment_mode,i.product_type,i.fulfillment_type,"
      "i.fulfillment_details FROM catalog_items i JOIN catalog_shops s ON "
      "s.owner_node_id=i.owner_node_id AND s.shop_id=i.shop_id ";
  Statement items(engine.db(),
                  columns + (filter.empty()
                                 ? "WHERE i.active=1 AND s.active=1 ORDER BY i.updated_at DESC,"
                                   "i.owner_node_id,i.item_id;"
                                 : "WHERE i.owner_node_id=? AND i.active=1 AND s.active=1 "
                                   "ORDER BY i.updated_at DESC,i.item_id;"));
  if (!filter.empty()) items.bind_text(1, filter);
  while (items.step_row()) {
    const std::string owner = items.column_text(0);
    const std::string shop_id = items.column_text(2);
    if (!scope_matches_shop(scope, shop_id) || !keywords_match(keywords, search_text(items, 1))) {
      continue;
    }
    const std::string mode = items.column_text(12);
    add_unique_search_result(
        collector,
        {owner, items.column_text(1), shop_id, items.column_text(3), items.column_text(6),
         items.column_text(7), items.column_text(8), items.column_text(9), items.column_text(10),
         items.column_text(11), mode, items.column_text(13), items.column_text(14),
         items.column_text(15), collect_item_payment_options(engine, owner, shop_id, mode, false)});
  }
}

// Whether this node answered `search_id` of `requester` before: its
// results containers are in the containers table, which keeps every one.
bool was_answered(VedevezEngine& engine, const std::string& requester,
                  const std::string& search_id) {
  Statement select(engine.db(),
                   "SELECT 1 FROM containers WHERE direction='outbound' AND "
                   "container_type='MARKETPLACE_RESULTS' AND to_node_id=? AND "
                   "instr(plaintext,?)>0 LIMIT 1;");
  select.bind_text(1, requester);
  select.bind_text(2, "\nsearch_id=" + percent_encode(search_id) + "\n");
  return select.step_row();
}

// Stores one result line with its payment options, unless its shop is out
// of the search's scope.
void store_result_line(VedevezEngine& engine, const std::string& search_id,
                       const std::string& owner, const std::string& scope,
                       const std::string& sender, const std::string& line, std::int64_t now) {
  std::optional<std::vector<std::string>> pieces = split_record(line, '\t', false);
  if (!pieces) throw std::runtime_error("invalid marketplace result encoding");
  std::vector<std::string>& p = *pieces;
  if ((p.size() != 10 && p.size() != kMarketplaceResultFields) ||
      (!owner.empty() && p[0] != owner) || !is_identifier(p[0], kMaxIdLength)) {
    throw std::runtime_error("invalid marketplace result fields");
  }
  if (p.size() == 10) p.insert(p.end(), {"native_only", "physical", "physical_address", "", ""});
  const bool is_exchange = p[2] == kExchangeShopId;
  if ((scope == "exchange" && !is_exchange) || (scope == "goods" && is_exchange)) return;

  Statement upsert(engine.db(),
                   "INSERT INTO marketplace_results(search_id,owner_node_id,item_id,shop_id,"
                   "shop_name,name,description,price_minor,price_issuer_node_id,quantity_on_hand,"
                   "thumbnail_image_b64,payment_mode,product_type,fulfillment_type,"
                   "fulfillment_details,source_node_id,discovered_at) "
                   "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
                   "ON CONFLICT(search_id,owner_node_id,item_id) DO UPDATE SET "
                   "shop_id=excluded.shop_id,shop_name=excluded.shop_name,name=excluded.name,"
                   "description=excluded.description,price_minor=excluded.price_minor,"
                   "price_issuer_node_id=excluded.price_issuer_node_id,"
                   "quantity_on_hand=excluded.quantity_on_hand,"
                   "thumbnail_image_b64=CASE WHEN excluded.thumbnail_image_b64='' THEN "
                   "thumbnail_image_b64 ELSE excluded.thumbnail_image_b64 END,"
                   "payment_mode=excluded.payment_mode,product_type=excluded.product_type,"
                   "fulfillment_type=excluded.fulfillment_type,"
                   "fulfillment_details=excluded.fulfillment_details,"
                   "source_node_id=excluded.source_node_id,discovered_at=excluded.discovered_at;");
  upsert.bind_text(1, search_id);
  for (int i = 0; i < 14; ++i) {
    if (i == 6 || i == 8) {
      upsert.bind_int64(i + 2, lenient_int64(p[i]));
    } else {
      upsert.bind_text(i + 2, p[i]);
    }
  }
  upsert.bind_text(16, sender);
  upsert.bind_int64(17, now);
  upsert.step_done();

  Statement clear(engine.db(),
                  "DELETE FROM marketplace_payment_options WHERE search_id=? AND owner_node_id=? "
                  "AND item_id=?;");
  clear.bind_text(1, search_id);
  clear.bind_text(2, p[0]);
  clear.bind_text(3, p[1]);
  clear.step_done();
  std::size_t start = 0;
  const std::string& options = p[14];
  while (start <= options.size()) {
    const std::size_t end = std::min(options.find('\n', start), options.size());
    const std::string_view option = std::string_view(options).substr(start, end - start);
    start = end + 1;
    if (option.empty()) continue;
    const std::optional<std::vector<std::string>> parts = split_record(option, '|', false);
    if (!parts) throw std::runtime_error("invalid marketplace payment option");
    if (parts->size() != 5) throw std::runtime_error("invalid marketplace payment fields");
    Statement insert(engine.db(),
                     "INSERT INTO marketplace_payment_options(search_id,owner_node_id,item_id,"
                     "payment_issuer_node_id,rate_numerator,rate_denominator,payment_limit_minor,"
                     "note) VALUES(?,?,?,?,?,?,?,?);");
    insert.bind_text(1, search_id);
    insert.bind_text(2, p[0]);
    insert.bind_text(3, p[1]);
    insert.bind_text(4, (*parts)[0]);
    insert.bind_int64(5, lenient_int64((*parts)[1]));
    insert.bind_int64(6, lenient_int64((*parts)[2]));
    insert.bind_int64(7, lenient_int64((*parts)[3]));
    insert.bind_text(8, (*parts)[4]);
    insert.step_done();
  }
}

}  // namespace

bool is_marketplace_scope(std::string_view word) {
  return std::find(kMarketplaceScopeWords.begin(), kMarketplaceScopeWords.end(), word) !=
         kMarketplaceScopeWords.end();
}

bool scope_matches_shop(std::string_view scope, std::string_view shop_id) {
  if (scope == "both") return true;
  if (scope == "exchange") return shop_id == kExchangeShopId;
  return scope == "goods" && shop_id != kExchangeShopId;
}

bool keywords_match(std::string_view keywords, std::string_view text) {
  if (keywords.empty()) return true;
  const std::string folded_text = lowercase_utf8(text);
  const std::string folded = lowercase_utf8(keywords);
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  std::size_t start = folded.find_first_not_of(kBlanks);
  while (start != std::string::npos) {
    const std::size_t end = folded.find_first_of(kBlanks, start);
    const std::string word = folded.substr(start, end == std::string::npos ? end : end - start);
    if (folded_text.find(word) == std::string::npos) return false;
    start = end == std::string::npos ? end : folded.find_first_not_of(kBlanks, end);
  }
  return true;
}

void add_unique_search_result(ResultCollector& collector, std::vector<std::string> row) {
  if (row.size() != kMarketplaceResultFields) return;
  if (!collector.keys.insert(row[0] + "\n" + row[1]).second) return;
  collector.rows.push_back(std::move(row));
}

std::string start_marketplace_search(VedevezEngine& engine, std::string_view keywords,
                                     std::string_view owner_node_id, std::string_view scope) {
  if (!is_marketplace_scope(scope)) throw std::runtime_error("invalid marketplace scope");
  if (!owner_node_id.empty()) {
    require_identifier(owner_node_id, "owner_node_id");
    if (owner_node_id.size() != 32) {
      throw std::runtime_error("marketplace node_id must contain 32 characters");
    }
  }
  check_keywords_and_scope(keywords, scope);
  const std::string search_id = random_hex_id("market");
  const std::int64_t now = now_seconds();
  Statement insert(engine.db(),
                   "INSERT INTO marketplace_searches(search_id,requester_node_id,owner_node_id,"
                   "keywords,scope,created_at,updated_at) VALUES(?,?,?,?,?,?,?);");
  insert.bind_text(1, search_id);
  insert.bind_text(2, engine.node_id());
  insert.bind_text(3, owner_node_id);
  insert.bind_text(4, keywords);
  insert.bind_text(5, scope);
  insert.bind_int64(6, now);
  insert.bind_int64(7, now);
  insert.step_done();

  const std::string payload =
      "keywords=" + std::string(keywords) + ";scope=" + std::string(scope);
  if (owner_node_id.empty()) {
    append_operation(engine, "marketplace.search", "", "", 0, search_id, "", "queued", payload,
                     "local", "");
    return search_id;
  }
  Container search = new_outbound_container(engine, "MARKETPLACE_SEARCH", owner_node_id);
  search.created_at = now;
  search.fields = {{"search_id", search_id},
                   {"owner_node_id", std::string(owner_node_id)},
                   {"keywords", std::string(keywords)},
                   {"scope", std::string(scope)}};
  submit_outbound_container(engine, search, "");
  append_operation(engine, "marketplace.search", owner_node_id, "", 0, search_id,
                   search.container_id, "sent", payload, "local", "");
  return search_id;
}

int send_marketplace_fallback_search(VedevezEngine& engine, std::string_view search_id,
                                     const std::vector<std::string>& nodes) {
  std::string owner;
  std::string keywords;
  std::string scope;
  {
    Statement select(engine.db(),
                     "SELECT owner_node_id,keywords,scope,fallback_sent FROM marketplace_searches "
                     "WHERE search_id=? AND requester_node_id=?;");
    select.bind_text(1, search_id);
    select.bind_text(2, engine.node_id());
    if (!select.step_row()) throw std::runtime_error("marketplace search not found");
    if (select.column_int64(3) != 0) return 0;
    owner = select.column_text(0);
    keywords = select.column_text(1);
    scope = select.column_text(2);
  }

  std::set<std::string> sent_to;
  for (const std::string& node : nodes) {
    if (node == engine.node_id() || node == owner || !is_identifier(node, kMaxIdLength) ||
        !sent_to.insert(node).second) {
      continue;
    }
    Container search = new_outbound_container(engine, "MARKETPLACE_SEARCH", node);
    search.fields = {{"search_id", std::string(search_id)},
                     {"owner_node_id", owner},
                     {"owner_filter", owner.empty() ? kNoOwner : owner},
                     {"keywords", keywords},
                     {"scope", scope}};
    submit_outbound_container(engine, search, "");
  }
  Statement update(engine.db(),
                   "UPDATE marketplace_searches SET fallback_sent=1,updated_at=? WHERE search_id=?;");
  update.bind_int64(1, now_seconds());
  update.bind_text(2, search_id);
  update.step_done();
  return static_cast<int>(sent_to.size());
}

void handle_marketplace_search(VedevezEngine& engine, const Container& container,
                               const std::string& sender) {
  if (container.from_node != sender || container.to_node != engine.node_id()) {
    throw std::runtime_error("invalid marketplace search sender");
  }
  const std::string& search_id = required_field(container, "search_id");
  std::string filter = container.fields.count("owner_filter")
                           ? container.fields.at("owner_filter")
                           : optional_field(container, "owner_node_id");
  if (filter == kNoOwner) filter.clear();
  const std::string keywords = optional_field(container, "keywords");
  const std::string scope =
      container.fields.count("scope") ? container.fields.at("scope") : std::string("both");
  require_identifier(search_id, "search_id");
  if (!filter.empty()) require_identifier(filter, "owner_node_id");
  check_keywords_and_scope(keywords, scope);
  // One answer per search: a repeated or replayed search costs nothing.
  if (was_answered(engine, sender, search_id)) return;

  ResultCollector collector;
  if (filter.empty() || filter == engine.node_id()) {
    collect_own_items(engine, keywords, scope, collector);
  }
  if (filter.empty() || filter != engine.node_id()) {
    collect_copied_items(engine, filter, keywords, scope, collector);
  }
  const std::size_t count = collector.rows.size();
  const std::size_t pages = std::max<std::size_t>(
      1, (count + kMarketplaceResultsPerContainer - 1) / kMarketplaceResultsPerContainer);
  for (std::size_t page = 0; page < pages; ++page) {
    Container results = new_outbound_container(engine, "MARKETPLACE_RESULTS", sender);
    const std::size_t first = page * kMarketplaceResultsPerContainer;
    const std::size_t last = std::min(first + kMarketplaceResultsPerContainer, count);
    results.fields = {{"search_id", search_id},
                      {"owner_node_id", filter.empty() ? kNoOwner : filter},
                      {"owner_filter", filter.empty() ? kNoOwner : filter},
                      {"result_count", std::to_string(last - first)},
                      {"final", page + 1 == pages ? "1" : "0"}};
    for (std::size_t i = first; i < last; ++i) {
      results.fields["result_" + std::to_string(i - first)] = join_record(collector.rows[i]);
    }
    submit_outbound_container(engine, results, "");
  }
}

void handle_marketplace_results(VedevezEngine& engine, const Container& container,
                                const std::string& sender) {
  if (container.from_node != sender || container.to_node != engine.node_id()) {
    throw std::runtime_error("invalid marketplace response sender");
  }
  const std::string& search_id = required_field(container, "search_id");
  std::string owner = required_field(container, "owner_node_id");
  if (owner == kNoOwner) owner.clear();
  const std::int64_t result_count = integer_field(container, "result_count");
  if (result_count < 0 || result_count > static_cast<std::int64_t>(kMarketplaceResultsPerContainer)) {
    throw std::runtime_error("invalid marketplace result count");
  }
  std::string scope;
  {
    Statement search(engine.db(),
                     "SELECT owner_node_id,scope FROM marketplace_searches WHERE search_id=? AND "
                     "requester_node_id=?;");
    search.bind_text(1, search_id);
    search.bind_text(2, engine.node_id());
    if (!search.step_row() || search.column_text(0) != owner) {
      throw std::runtime_error("unexpected marketplace response");
    }
    scope = search.column_text(1);
  }

  const std::int64_t now = now_seconds();
  ImmediateTransaction transaction(engine.db());
  for (std::int64_t h = 0; h < result_count; ++h) {
    const std::string& line = required_field(container, "result_" + std::to_string(h));
    store_result_line(engine, search_id, owner, scope, sender, line, now);
  }
  Statement update(engine.db(),
                   "UPDATE marketplace_searches SET direct_responded=CASE WHEN owner_node_id=? "
                   "THEN 1 ELSE direct_responded END,updated_at=? WHERE search_id=?;");
  update.bind_text(1, sender);
  update.bind_int64(2, now);
  update.bind_text(3, search_id);
  update.step_done();
  transaction.commit();
  record_vedevez_event(engine, "MARKETPLACE_RESULTS_RECEIVED", search_id,
                       "from=" + sender + ";items=" + std::to_string(result_count));
}

}  // namespace vedevez
