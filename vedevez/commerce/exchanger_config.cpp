// exchanger.conf, the players' ratings from chess.sqlite and the terms made
// of both.

#include "vedevez/commerce/exchanger_config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "vedevez/core/amount.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"
#include "vedevez/ledger/balances.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFormulaSuffix = "*rating/1450";
constexpr std::int64_t kMaxArbiterLimit = 10000000000;  // 100 units
constexpr char kRatingKey[] = "rating_max=";
constexpr char kLimitKey[] = "limit_arbiter=";
constexpr char kRatingSql[] =
    "SELECT r.value FROM player_ratings r\n"
    "JOIN players p ON p.player_id=r.player_id\n"
    "WHERE p.source_node_id=? AND r.rating_system_id='qrb'\n"
    "ORDER BY r.calculated_at DESC,(r.issuer_id=p.source_node_id) DESC LIMIT 1;";

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

struct LeadingDouble {
  double value = 0;
  std::size_t used = 0;
};

// strtod in the C locale, leading white space allowed; throws the texts a
// failed std::stod gives on the other platform's library, which the
// configuration's users see.
LeadingDouble read_leading_double(const std::string& text) {
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(start, &end);
  if (end == start) throw std::invalid_argument("invalid stod argument");
  if (errno == ERANGE) throw std::out_of_range("stod argument out of range");
  return {value, static_cast<std::size_t>(end - start)};
}

[[noreturn]] void invalid_line(std::string_view line) {
  throw std::runtime_error("invalid exchanger.conf line: " + std::string(line));
}

// A player rule: exactly two words, an identifier and "on" or "off".
bool read_player_rule(std::string_view line, ExchangerConfig& config) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", i);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    words.push_back(line.substr(start, end - start));
    i = end;
  }
  if (words.size() != 2 || !is_identifier(words[0], kMaxIdLength) ||
      (words[1] != "on" && words[1] != "off")) {
    return false;
  }
  config.player_rules[std::string(words[0])] = words[1] == "on";
  return true;
}

}  // namespace

bool has_exchanger_config(const fs::path& node_directory) {
  return fs::exists(node_directory / kExchangerConfigFile);
}

bool parse_exchange_formula(std::string_view line, std::string_view key, double& factor,
                            bool& seen) {
  if (!line.starts_with(key)) return false;
  if (seen) throw std::runtime_error("duplicate exchange formula");
  const std::string_view formula = line.substr(key.size());
  if (formula.size() < kFormulaSuffix.size() + 1 || !formula.ends_with(kFormulaSuffix)) {
    throw std::runtime_error("invalid exchange formula");
  }
  const std::string text(formula.substr(0, formula.size() - kFormulaSuffix.size()));
  const LeadingDouble read = read_leading_double(text);
  if (read.used != text.size() || !std::isfinite(read.value) || read.value <= 0 ||
      read.value > 10) {
    throw std::runtime_error("invalid exchange formula factor");
  }
  factor = read.value;
  seen = true;
  return true;
}

ExchangerConfig load_exchanger_config(const fs::path& node_directory) {
  ExchangerConfig config;
  const fs::path path = node_directory / kExchangerConfigFile;
  if (!fs::exists(path)) return config;
  const std::string text = read_whole_file(path.string());
  bool has_service_rule = false;
  bool has_buy = false;
  bool has_sell = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    line = trimmed(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    if (line == "All on service" || line == "All off service") {
      if (has_service_rule) throw std::runtime_error("duplicate All service rule");
      has_service_rule = true;
      config.service_default = line == "All on service";
    } else if (line.starts_with(kRatingKey)) {
      if (line != "rating_max=1450") throw std::runtime_error("rating_max must be 1450");
    } else if (line.starts_with(kLimitKey)) {
      std::int64_t limit = 0;
      try {
        limit = parse_decimal_amount(line.substr(std::string_view(kLimitKey).size()));
      } catch (const std::runtime_error&) {
        limit = 0;
      }
      if (limit < 1 || limit > kMaxArbiterLimit) {
        throw std::runtime_error("limit_arbiter must be in (0,100]");
      }
      config.arbiter_limit_minor = limit;
    } else if (!parse_exchange_formula(line, "buy_formula=", config.buy_factor, has_buy) &&
               !parse_exchange_formula(line, "sell_formula=", config.sell_factor, has_sell) &&
               !read_player_rule(line, config)) {
      invalid_line(line);
    }
  }
  if (!has_buy || !has_sell) throw std::runtime_error("both exchange formulas are required");
  return config;
}

double read_player_rating(const fs::path& node_directory, std::string_view player_node_id) {
  const fs::path path = node_directory / "chess.sqlite";
  if (!fs::exists(path)) throw std::runtime_error("arbiter chess.sqlite missing");
  Database chess;
  open_database(chess, path.string());
  std::string value;
  {
    Statement select(chess.get(), kRatingSql);
    select.bind_text(1, player_node_id);
    if (!select.step_row()) throw std::runtime_error("player qrB rating missing");
    value = select.column_text(0);
  }
  const double rating = read_leading_double(value).value;
  return std::isfinite(rating) && rating >= 0 ? rating : -1;
}

PlayerExchangeTerms check_player_exchange(VedevezEngine& engine,
                                          std::string_view player_node_id) {
  const ExchangerConfig config = load_exchanger_config(engine.node_directory());
  const auto rule = config.player_rules.find(std::string(player_node_id));
  const bool may_exchange =
      rule != config.player_rules.end() ? rule->second : config.service_default;
  if (!may_exchange) throw std::runtime_error(std::string(kExchangeDisabled));
  PlayerExchangeTerms terms;
  terms.rating = read_player_rating(engine.node_directory(), player_node_id);
  if (terms.rating < 0 || terms.rating > config.rating_max) {
    throw std::runtime_error("player rating is outside exchange range 0..1450");
  }
  terms.buy_rate_minor = std::llround(terms.rating * config.buy_factor / config.rating_max *
                                      static_cast<double>(kMinorPerUnit));
  terms.sell_rate_minor = std::llround(config.sell_factor * terms.rating / config.rating_max *
                                       static_cast<double>(kMinorPerUnit));
  terms.balance_minor = read_issuer_balance(engine, player_node_id);
  std::int64_t limit = config.arbiter_limit_minor - terms.balance_minor;
  if (limit < 1) limit = 0;
  std::int64_t in_flight = 0;
  {
    Statement select(engine.db(),
                     "SELECT COALESCE(SUM(payout_amount_minor),0) FROM external_automation_events "
                     "WHERE partner_node_id=? AND incoming_issuer_node_id=? AND "
                     "payout_issuer_node_id=? AND status IN('processing','sent');");
    select.bind_text(1, player_node_id);
    select.bind_text(2, player_node_id);
    select.bind_text(3, engine.node_id());
    if (select.step_row()) in_flight = select.column_int64(0);
  }
  limit -= in_flight;
  terms.limit_minor = limit < 1 ? 0 : limit;
  return terms;
}

}  // namespace vedevez
