#pragma once
// Tests of vedevez/commerce only: the chess program's rating tables in
// chess.sqlite of a node directory, and exchanger.conf beside them.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "vedevez/core/sqlite.h"

namespace vedevez::commerce_test {

inline constexpr char kServedRules[] =
    "All on service\nbuy_formula=2.1*rating/1450\nsell_formula=1.9*rating/1450\n";

inline void write_exchanger_config(const std::filesystem::path& dir, const std::string& text) {
  std::ofstream(dir / "exchanger.conf", std::ios::binary) << text;
}

// A qrb rating of the player record `player_id` of node `node`, issued by
// `issuer`, as the chess store keeps it.
inline void write_rating(const std::filesystem::path& dir, const std::string& player_id,
                         const std::string& node, const std::string& issuer, double value,
                         std::int64_t calculated_at) {
  Database chess;
  open_database(chess, (dir / "chess.sqlite").string());
  exec_sql(chess.get(),
           "CREATE TABLE IF NOT EXISTS players (player_id TEXT PRIMARY KEY, "
           "source_node_id TEXT NOT NULL);"
           "CREATE TABLE IF NOT EXISTS player_ratings (player_id TEXT NOT NULL, "
           "rating_system_id TEXT NOT NULL, issuer_id TEXT NOT NULL, value REAL NOT NULL, "
           "calculated_at INTEGER NOT NULL, PRIMARY KEY (player_id, rating_system_id, issuer_id));");
  Statement player(chess.get(), "INSERT OR IGNORE INTO players VALUES(?1, ?2);");
  player.bind_text(1, player_id);
  player.bind_text(2, node);
  player.step_done();
  Statement rating(chess.get(),
                   "INSERT OR REPLACE INTO player_ratings VALUES(?1, 'qrb', ?2, ?3, ?4);");
  rating.bind_text(1, player_id);
  rating.bind_text(2, issuer);
  rating.bind_text(3, std::to_string(value));
  rating.bind_int64(4, calculated_at);
  rating.step_done();
}

}  // namespace vedevez::commerce_test
