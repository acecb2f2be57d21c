#pragma once
// The chess exchanger's configuration (`exchanger.conf` in the node
// directory, read again at every use) and a player's current exchange
// terms: the player's qrb rating from the chess program's `chess.sqlite`
// beside the finance database, the configured factors, the player's
// holding of this node's units and the payouts of them still in flight.
//
// The file, one rule a line ("#" starts a comment; blanks, tabs and CRs
// trimmed at both ends; empty lines skipped), forms tried in this order:
//   All on service | All off service     default for players without a rule
//   rating_max=1450                      the only value allowed
//   limit_arbiter=AMOUNT                 most own units a player may hold
//   buy_formula=F*rating/1450            exactly once, 0 < F <= 10
//   sell_formula=F*rating/1450           exactly once
//   PLAYER on|off                        a rule for one player node
// Every refusal throws std::runtime_error with its English message.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;

inline constexpr std::string_view kExchangerConfigFile = "exchanger.conf";
inline constexpr std::string_view kExchangeDisabled = "exchange service disabled for this player";

struct ExchangerConfig {
  bool service_default = false;
  double rating_max = 1450;
  std::int64_t arbiter_limit_minor = 10000000000;  // 100 units
  double buy_factor = 2.1;
  double sell_factor = 1.9;
  std::map<std::string, bool> player_rules;  // player node id -> "on"
};

struct PlayerExchangeTerms {
  std::int64_t buy_rate_minor = 0;   // player minor units per whole own unit bought
  std::int64_t sell_rate_minor = 0;  // player minor units per whole own unit sold back
  std::int64_t limit_minor = 0;      // own minor units the player may still acquire
  std::int64_t balance_minor = 0;    // the player's holding in this node's register
  double rating = 0;
};

// True when the node directory holds `exchanger.conf`.
bool has_exchanger_config(const std::filesystem::path& node_directory);

// The configuration; without the file the defaults, which serve no player.
ExchangerConfig load_exchanger_config(const std::filesystem::path& node_directory);

// False when `line` does not start with `key`; else checks the formula
// after it, stores its factor, sets `seen` and gives true. Throws
// "duplicate exchange formula", "invalid exchange formula", "invalid
// exchange formula factor", "invalid stod argument" or "stod argument out
// of range".
bool parse_exchange_formula(std::string_view line, std::string_view key, double& factor,
                            bool& seen);

// The newest qrb rating of any player record of `player_node_id` in the
// directory's chess.sqlite (its own node's rating first among equals); -1
// for a stored value that is negative or not finite. Throws "arbiter
// chess.sqlite missing", "player qrB rating missing" or `SqliteError`.
double read_player_rating(const std::filesystem::path& node_directory,
                          std::string_view player_node_id);

// The player's terms now. Throws the configuration's refusals, "exchange
// service disabled for this player", "player rating is outside exchange
// range 0..1450", the rating's refusals or `SqliteError`.
PlayerExchangeTerms check_player_exchange(VedevezEngine& engine, std::string_view player_node_id);

}  // namespace vedevez
