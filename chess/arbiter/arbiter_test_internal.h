#pragma once
// Test helpers of the arbiter folder: a fresh node folder per test, plain
// SQL on any database file, nodes and the rows the nodes carry between
// them, an arbiter's game, and a finance database made by the finance
// engine's own start-up. Games are committed with the chess model's own
// test helpers. Included only by this folder's tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "base/store_connection.h"
#include "chess/arbiter/chess_messages.h"
#include "chess/arbiter/run_context.h"
#include "chess/model/chess_bus.h"
#include "chess/model/chess_defaults.h"
#include "chess/model/chess_store.h"
#include "chess/model/event_codec.h"
#include "chess/model/store_test_internal.h"
#include "vedevez/commerce/commerce_startup.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/ledger_startup.h"

namespace chess::testing {

inline constexpr std::string_view kSpectator = "node-spectator";
// The arbiter of paid games: the finance programs take only node ids of
// 32 hex digits.
inline constexpr std::string_view kPaidArbiter = "a0000000000000000000000000000001";
inline constexpr std::string_view kOfferId = "offer-1";

// Plain SQL on a database file, through a connection of its own.
class Sql {
 public:
  explicit Sql(const std::filesystem::path& path) {
    EXPECT_TRUE(connection_.open(path.string(), "test open", {"PRAGMA busy_timeout=5000;"}, nullptr,
                                 base::StoreOpenMode::existing_only))
        << path;
  }
  void exec(std::string_view sql) {
    base::StoreLock lock(connection_);
    std::string error;
    EXPECT_TRUE(base::exec_store_sql(lock.handle(), sql, &error)) << sql << ": " << error;
  }
  // Every row, fields joined by "|", rows by "\n".
  std::string rows(std::string_view sql) {
    base::StoreLock lock(connection_);
    std::string error;
    base::StoreStatement query(lock.handle(), sql, &error);
    EXPECT_TRUE(query.is_prepared()) << sql << ": " << error;
    std::string out;
    const int columns = query.column_count();
    while (query.step(&error) == base::StoreStep::row) {
      if (!out.empty()) out += "\n";
      for (int i = 0; i < columns; ++i) {
        if (i > 0) out += "|";
        out += query.column_is_null(i) ? "<null>" : query.column_text(i);
      }
    }
    return out;
  }
  std::int64_t number(std::string_view sql) {
    const std::string text = rows(sql);
    return text.empty() ? -1 : std::stoll(text);
  }

 private:
  base::StoreConnection connection_;
};

// A fresh node folder per test and the run streams.
class NodeFolderTest : public StoreFolderTest {
 protected:
  RunContext run() { return RunContext{out_, err_, now_ms_}; }
  // What the runs printed since the last call, emptied.
  std::string take_out() { return take(out_); }
  std::string take_err() { return take(err_); }

  std::int64_t now_ms_ = kStartMs;
  std::ostringstream out_;
  std::ostringstream err_;

 private:
  static std::string take(std::ostringstream& stream) {
    std::string text = stream.str();
    stream.str({});
    return text;
  }
};

// The standard test game, played for `stake_coins` each.
inline GameContract paid_contract(std::int32_t stake_coins) {
  GameContract contract = make_contract(kVariantStandard);
  contract.arbiter_node_id = std::string(kPaidArbiter);
  contract.stake_coins = stake_coins;
  contract.settlement_version = 1;
  return contract;
}

// The stake offer the white player made at the paid games' arbiter.
inline GameOffer make_offer(std::int64_t now, std::string_view variant_parameters = "stake=3") {
  GameOffer offer;
  offer.offer_id = std::string(kOfferId);
  offer.arbiter_node_id = std::string(kPaidArbiter);
  offer.creator_player_id = std::string(kWhite);
  offer.ruleset_id = std::string(kVariantStandard);
  offer.variant_parameters = std::string(variant_parameters);
  offer.base_time_ms = 300000;
  offer.increment_ms = 2000;
  offer.created_at = now;
  offer.expires_at = now + 600;
  return offer;
}

// vedevez_v2.sqlite (and program_bus.sqlite) of node `node_id` in `dir`,
// made by the finance engine's start-up.
inline void make_finance_database(const std::filesystem::path& dir, std::string_view node_id) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "local_credential.json")
      << "{\"node_id\":\"" << node_id << "\",\"salt\":\"s\"}";
  vedevez::EngineStartup startup;
  vedevez::add_ledger_startup(startup);
  vedevez::add_commerce_startup(startup);
  vedevez::VedevezEngine engine(dir, nullptr, startup);
}

// One node's chess database and program bus in a folder of its own, with
// the node's id published as the node program does.
struct ChessNode {
  std::filesystem::path dir;
  std::string node_id;

  std::string db() const { return (dir / "chess.sqlite").string(); }
  std::string bus() const { return (dir / "program_bus.sqlite").string(); }
};

inline ChessNode make_node(const std::filesystem::path& dir, std::string_view node_id) {
  std::filesystem::create_directories(dir);
  ChessNode node{dir, std::string(node_id)};
  ChessStore store;
  ChessBusStore bus;
  std::string error;
  EXPECT_TRUE(store.open_chess_database(node.db(), &error)) << error;
  EXPECT_TRUE(bus.open_bus_database(node.bus(), &error)) << error;
  EXPECT_TRUE(bus.publish_runtime_value(kRuntimeLocalNodeId, node_id, kStartMs / 1000, &error))
      << error;
  return node;
}

// Does what the nodes do between two chess programs: every pending row
// that `from` queued to `to` arrives in `to`'s bus from `from`. The number
// of rows carried.
inline int carry(const ChessNode& from, const ChessNode& to) {
  Sql sent(from.bus());
  const std::string ids = sent.rows(
      "SELECT message_id FROM bus_messages WHERE direction = 'program_to_node' AND "
      "status = 'pending' AND peer_node_id = '" +
      to.node_id + "' ORDER BY rowid;");
  if (ids.empty()) return 0;
  ChessBusStore bus;
  EXPECT_TRUE(bus.open_bus_database(to.bus()));
  int count = 0;
  std::istringstream lines(ids);
  for (std::string id; std::getline(lines, id); ++count) {
    const std::string key = " WHERE message_id = '" + id + "';";
    const std::string where = " FROM bus_messages" + key;
    ProgramMessage message = init_chess_bus_message();
    message.message_id = "in-" + id;
    message.kind = sent.rows("SELECT kind" + where);
    message.command = sent.rows("SELECT command" + where);
    message.correlation_id = sent.rows("SELECT correlation_id" + where);
    message.game_id = sent.rows("SELECT game_id" + where);
    message.payload = sent.rows("SELECT payload" + where);
    message.created_at = sent.number("SELECT created_at" + where);
    message.peer_node_id = from.node_id;
    std::string error;
    EXPECT_TRUE(bus.enqueue_bus_message(message, &error)) << error;
    sent.exec("UPDATE bus_messages SET status = 'completed'" + key);
  }
  return count;
}

// The arbiter's side of one game in its own chess database: commits
// actions as the arbiter run does and sends the committed events on.
class ArbiterGame {
 public:
  ArbiterGame(ChessNode node, const GameContract& contract)
      : node_(std::move(node)), state_(init_game_from_contract(contract)) {
    std::string error;
    EXPECT_TRUE(open().create_game(contract, GameRole::arbiter, &error)) << error;
  }

  const GameState& state() const { return state_; }
  const std::vector<Committed>& committed() const { return committed_; }

  const Committed& play(const GameAction& action, std::int64_t now_ms = kStartMs) {
    committed_.push_back(commit(state_, action, now_ms));
    std::string error;
    EXPECT_TRUE(
        open().store_committed_event(committed_.back().event, committed_.back().snapshot, &error))
        << error;
    return committed_.back();
  }
  const Committed& move(std::string_view uci) {
    GameAction action = move_action(state_, uci);
    action.event_id = state_.contract.game_id + "-" + action.event_id;
    return play(action);
  }
  const Committed& resign(Colour colour) {
    GameAction action = next_action(state_, ActionType::resign, colour);
    action.event_id = state_.contract.game_id + "-resign";
    return play(action);
  }
  // Queues committed event `sequence` to `peer` as the arbiter's common
  // send path does (a finished game sends its decision instead).
  void send(std::int64_t sequence, std::string_view peer, std::int64_t now = kStartMs / 1000) {
    ChessStore store;
    ChessBusStore bus;
    ASSERT_TRUE(store.open_chess_database(node_.db()));
    ASSERT_TRUE(bus.open_bus_database(node_.bus()));
    const GameEvent& event = committed_.at(sequence - 1).event;
    std::string error;
    EXPECT_TRUE(send_chess_message(
        store, bus,
        make_outgoing_chess_message(make_message_id("event", peer), "event", peer,
                                    state_.contract.game_id, build_event(event), now),
        &error))
        << error;
  }

 private:
  ChessStore& open() {
    store_.close_store_connection();
    EXPECT_TRUE(store_.open_chess_database(node_.db()));
    return store_;
  }

  ChessNode node_;
  GameState state_;
  std::vector<Committed> committed_;
  ChessStore store_;
};

}  // namespace chess::testing
