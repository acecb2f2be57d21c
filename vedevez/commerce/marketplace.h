#pragma once
// The marketplace search. The searcher records a search (marketplace_searches)
// and asks the owner it names directly; the fallback asks other nodes, which
// answer from the catalogue copies they hold and, for a search naming no
// owner, from their own shops too. Answers come back as MARKETPLACE_RESULTS
// of at most 10 result lines each (the last marked final), which the
// searcher stores in marketplace_results with each result's payment options
// in marketplace_payment_options. A node answers one search of one searcher
// once.

#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vedevez {

class VedevezEngine;
struct Container;

// The words of `MarketplaceScope`, compared exactly.
inline constexpr std::array<std::string_view, 3> kMarketplaceScopeWords = {"goods", "exchange",
                                                                           "both"};
inline constexpr std::size_t kMaxMarketplaceKeywordBytes = 240;
inline constexpr std::size_t kMarketplaceResultsPerContainer = 10;
// Texts of one answer row, the result line of MARKETPLACE_RESULTS.
inline constexpr std::size_t kMarketplaceResultFields = 15;

bool is_marketplace_scope(std::string_view word);
// "both": every shop; "exchange": only the shop "Exchange"; "goods": every
// other shop.
bool scope_matches_shop(std::string_view scope, std::string_view shop_id);
// Every white-space separated keyword occurs in `text`, case folded as
// lowercase_utf8 folds it; empty keywords match everything.
bool keywords_match(std::string_view keywords, std::string_view text);

// The answering node's rows in the order found, one per owner and item.
struct ResultCollector {
  std::vector<std::vector<std::string>> rows;
  std::set<std::string> keys;  // owner, LF, item id
};
// Appends `row` unless it has not 15 texts or its owner and item are in
// already.
void add_unique_search_result(ResultCollector& collector, std::vector<std::string> row);

// Records the search and, when it names an owner, sends it to the owner.
// Gives the "market-..." id. Throws "invalid marketplace scope",
// "invalid owner_node_id", "marketplace node_id must contain 32
// characters" or "marketplace keywords are too long" (nothing written).
std::string start_marketplace_search(VedevezEngine& engine, std::string_view keywords,
                                     std::string_view owner_node_id, std::string_view scope);

// Sends the search, once per search, to each node of `nodes` that is
// neither this node nor the owner, skipping malformed and repeated ids.
// Gives the count sent; 0 when the fallback ran before. Throws
// "marketplace search not found".
int send_marketplace_fallback_search(VedevezEngine& engine, std::string_view search_id,
                                     const std::vector<std::string>& nodes);

// Answers the sender with every active match of the own shops and of the
// copies (by the owner filter), 10 a container, at least one container. A
// search id this node answered for that sender before is not answered
// again.
void handle_marketplace_search(VedevezEngine& engine, const Container& container,
                               const std::string& sender);

// Stores the results of one container for a search this node started, in
// one immediate transaction: all of its lines or none.
void handle_marketplace_results(VedevezEngine& engine, const Container& container,
                                const std::string& sender);

}  // namespace vedevez
