// Chess between three rerur nodes in one namespace: an arbiter node "a",
// made an arbiter by its chess_arbiter.conf, and the players' nodes "b"
// (white) and "c" (black), which know the arbiter from their bootstrap
// lists. The players' requests are rows in their own buses; the nodes carry
// them to the arbiter's bus, the arbiter node's own cycle answers them, and
// the nodes carry the answers back. What a player's front end does (store
// the received contract, run replicas, move) is done by the test.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chess/model/arbiter_decision.h"
#include "chess/model/canonical_text.h"
#include "chess/model/chess_store.h"
#include "chess/model/event_codec.h"
#include "chess/model/game_records.h"
#include "chess/model/message_codec.h"
#include "tests/support/mail_scenario.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"

namespace {

using namespace tests;

constexpr char kOffer[] = "offer-1";

// A player's move as its command line takes it.
struct Move {
  const char* node;
  const char* from;
  const char* to;
  const char* piece;
};

class ChessNodesScenario : public MailScenario {
 protected:
  void SetUp() override {
    MailScenario::SetUp();
    // Black's node gets its identity at its first start, in start_nodes.
    fs::create_directories(dir("c"));
    write(dir("c") / "bootstrap.dat", a_id_ + " 127.0.0.1:40127\r\n");
    // kiv_chess beside rerur, the arbiter's games in the node directory.
    write(dir("a") / "chess_arbiter.conf", "database=chess.sqlite\n");
  }

  // Nodes a failed step left running end before their folders go.
  void TearDown() override {
    c_.reset();
    b_.reset();
    a_.reset();
    MailScenario::TearDown();
  }

  fs::path bus_of(const char* name) const { return dir(name) / "program_bus.sqlite"; }

  // A chess request of the player on node `name` to the arbiter, as the
  // player's program writes it into its own bus.
  void request(const char* name, const std::string& id, const std::string& payload) {
    run_sqlite3(bus_of(name), insert_row_sql(id, "org.kivnodes.chess", "chess", a_id_, payload));
  }
  // White's offer at the arbiter; the arbiter's answer as white's node
  // stored it (a refusal shows at once instead of a timeout).
  std::string offer_answer() {
    request("b", "white-offer", offer_message());
    const std::string answer = "kind = 'response' AND peer_node_id = '" + a_id_ +
                               "' AND (payload LIKE 'OFFER-OPEN|%' OR payload LIKE 'REJECT|%')";
    Bus bus(bus_of("b"));
    if (!wait_until([&] { return bus.count("direction = 'node_to_program' AND " + answer) > 0; },
                    tests::scaled(60000ms))) {
      return {};
    }
    return payload_of("b", answer);
  }
  std::string payload_of(const char* name, const std::string& where) {
    Bus bus(bus_of(name));
    const std::string id = first_id(name, where);
    return id.empty() ? "" : bus.column(id, "payload", "node_to_program");
  }
  std::string first_id(const char* name, const std::string& where) {
    base::StoreConnection connection;
    if (!connection.open(bus_of(name).string(), "bus", {"PRAGMA busy_timeout=5000;"}, nullptr,
                         base::StoreOpenMode::existing_only)) {
      return {};
    }
    base::StoreLock lock(connection);
    base::StoreStatement s(lock.handle(),
                           "SELECT message_id FROM bus_messages WHERE direction = "
                           "'node_to_program' AND " +
                               where + " ORDER BY rowid LIMIT 1;",
                           nullptr);
    if (s.step(nullptr) != base::StoreStep::row) return {};
    return s.column_text(0);
  }
  // A run of the chess program; its exit code.
  int run_chess(std::vector<std::string> args) {
    platform::proc::SpawnOptions options;
    options.argv = {bin_dir() + "/kiv_chess"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    std::string error;
    auto child = platform::proc::ChildProcess::spawn(options, &error);
    EXPECT_TRUE(child) << error;
    return child ? child->wait(tests::scaled(60000ms)).value_or(-1) : -1;
  }
  std::string db_of(const char* name) const { return (dir(name) / "chess.sqlite").string(); }
  // The player's front end stores the game of the contract its node
  // received, with every term of it (variant and rules included).
  void store_game(const char* name, chess::GameRole role, const chess::GameContract& contract) {
    chess::ChessStore store;
    std::string error;
    ASSERT_TRUE(store.open_chess_database(db_of(name), &error)) << error;
    ASSERT_TRUE(store.create_game(contract, role, &error)) << error;
  }
  bool has_pending(const char* name) {
    return Bus(bus_of(name)).count("direction = 'node_to_program' AND status = 'pending' AND "
                                   "program_id = 'org.kivnodes.chess'") > 0;
  }
  // Runs the replicas of the running players on what their nodes have
  // delivered, until `condition` holds (false after `timeout`). The
  // arbiter node answers by its own cycle.
  template <class Condition>
  bool pump_until(Condition condition, std::vector<const char*> players = {"b", "c"},
                  std::chrono::milliseconds timeout = tests::scaled(60000ms)) {
    return wait_until(
        [&] {
          if (condition()) return true;
          for (const char* player : players) {
            if (!has_pending(player)) continue;
            // Exit 1 for the contract event, which the replica refuses: the
            // front end has stored the game from it already.
            (void)run_chess({"--replica-once", db_of(player), bus_of(player).string(), id_of(player)});
          }
          return condition();
        },
        timeout);
  }
  std::vector<std::string> journal_at(const char* name) {
    chess::ChessStore store;
    EXPECT_TRUE(store.open_chess_database(db_of(name)));
    std::vector<std::string> texts;
    for (const chess::GameEvent& event : store.load_game_events(game_id())) {
      texts.push_back(chess::build_event(event));
    }
    return texts;
  }
  std::size_t events_at(const char* name) { return journal_at(name).size(); }
  std::optional<chess::ArbiterDecision> decision_at(const char* name) {
    chess::ChessStore store;
    EXPECT_TRUE(store.open_chess_database(db_of(name)));
    return store.load_decision_payload(game_id());
  }
  bool has_decision(const char* name) { return decision_at(name).has_value(); }
  // White offers a game of `base_ms` to each side at the arbiter, black
  // accepts, and each player's user stores the contract its node received.
  void start_game(std::int64_t base_ms) {
    base_ms_ = base_ms;
    ASSERT_EQ(offer_answer(), std::string("OFFER-OPEN|") + kOffer) << logs();

    request("c", "black-accept", std::string("VOZUZARU-OFFER-ACCEPT/1|") + kOffer + "|" + c_id_);
    // Both players get the same contract of the game with its stable id.
    const std::string contract_row =
        "direction = 'node_to_program' AND kind = 'event' AND game_id = '" + game_id() + "'";
    Bus bus_b(bus_of("b"));
    Bus bus_c(bus_of("c"));
    ASSERT_TRUE(
        wait_until([&] { return bus_b.count(contract_row) >= 1 && bus_c.count(contract_row) >= 1; },
                   tests::scaled(60000ms)))
        << logs();
    const std::string contract_text = payload_of("b", contract_row);
    EXPECT_EQ(payload_of("c", contract_row), contract_text);
    std::string error;
    const std::optional<chess::GameContract> contract =
        chess::parse_contract_message(contract_text, nullptr, &error);
    ASSERT_TRUE(contract) << contract_text << ": " << error;
    EXPECT_EQ(contract->white_node_id, b_id_);
    EXPECT_EQ(contract->black_node_id, c_id_);
    EXPECT_EQ(contract->arbiter_node_id, a_id_);
    EXPECT_EQ(contract->variant, chess::kVariantStandard);
    store_game("b", chess::GameRole::white, *contract);
    store_game("c", chess::GameRole::black, *contract);
  }

  // Each player moves once its own store holds the game so far.
  void play(const std::vector<Move>& moves) {
    std::size_t played = events_at("a");
    for (const Move& move : moves) {
      ASSERT_TRUE(pump_until([&] { return events_at(move.node) == played; })) << logs();
      ASSERT_EQ(run_chess({"--move", db_of(move.node), bus_of(move.node).string(), game_id(),
                           id_of(move.node), move.from, move.to, move.piece}),
                0)
          << move.from << move.to;
      ++played;
    }
  }
  const std::string& id_of(const char* name) const {
    return name == std::string("b") ? b_id_ : c_id_;
  }
  // White's offer of a standard game at the arbiter.
  std::string offer_message() const {
    chess::GameOffer offer;
    offer.offer_id = kOffer;
    offer.arbiter_node_id = a_id_;
    offer.creator_player_id = b_id_;
    offer.preferred_color = "white";
    offer.ruleset_id = std::string(chess::kVariantStandard);
    offer.base_time_ms = base_ms_;
    offer.variant_parameters = "stake=0";
    return chess::build_offer_message(offer);
  }
  std::string game_id() const {
    return "game-" + chess::stable_hash(std::string(kOffer) + "\n" + c_id_);
  }
  std::string logs() {
    return log_of("a", a_id_) + "\n-----\n" + log_of("b", b_id_) + "\n-----\n" +
           log_of("c", c_id_);
  }

  // The arbiter takes the first port; the players, started together on
  // the next ones (in either order), greet it.
  void start_nodes() {
    a_ = start("a", "40127");
    b_ = std::make_unique<RerurProcess>(dir("b"));
    c_ = std::make_unique<RerurProcess>(dir("c"));
    for (RerurProcess* node : {b_.get(), c_.get()}) {
      ASSERT_TRUE(node->send("\r\n"));
      ASSERT_TRUE(node->wait_for_output("[PORT] using")) << node->out() << node->err();
    }
    c_id_ = read_text(dir("c") / "identity.dat").substr(0, 32);
    ASSERT_EQ(c_id_.size(), 32u);
  }

  std::unique_ptr<RerurProcess> a_;
  std::unique_ptr<RerurProcess> b_;
  std::unique_ptr<RerurProcess> c_;
  std::string c_id_;
  std::int64_t base_ms_ = 300000;
};

TEST_F(ChessNodesScenario, PlayersMeetAtTheArbiterAndPlayToCheckmate) {
  start_nodes();
  if (HasFatalFailure()) return;
  start_game(300000);
  if (HasFatalFailure()) return;

  // Fool's mate.
  play({{"b", "f2", "f3", "pawn"},
        {"c", "e7", "e5", "pawn"},
        {"b", "g2", "g4", "pawn"},
        {"c", "d8", "h4", "queen"}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(pump_until([&] { return has_decision("b") && has_decision("c"); })) << logs();
  const std::optional<chess::ArbiterDecision> at_white = decision_at("b");
  const std::optional<chess::ArbiterDecision> at_black = decision_at("c");
  ASSERT_TRUE(at_white && at_black);
  EXPECT_EQ(at_white->final_snapshot.result, "0-1");
  EXPECT_EQ(at_white->final_snapshot.termination_reason, "checkmate");
  EXPECT_EQ(chess::build_decision(*at_white), chess::build_decision(*at_black));
  EXPECT_EQ(journal_at("b"), journal_at("a"));
  EXPECT_EQ(journal_at("c"), journal_at("a"));
  EXPECT_EQ(journal_at("a").size(), 4u);
  stop(*c_);
  stop(*b_);
  stop(*a_);
}

TEST_F(ChessNodesScenario, PlayerWhoStopsAnsweringLosesOnTheClock) {
  start_nodes();
  if (HasFatalFailure()) return;
  // The shortest time an offer may give.
  start_game(60000);
  if (HasFatalFailure()) return;
  play({{"b", "e2", "e4", "pawn"}, {"c", "e7", "e5", "pawn"}, {"b", "d2", "d4", "pawn"}});
  if (HasFatalFailure()) return;
  // Black's node takes white's move and starts black's clock, then stops.
  auto black_clock_runs = [&] {
    chess::ChessStore store;
    EXPECT_TRUE(store.open_chess_database(db_of("a")));
    const std::optional<chess::AuthoritativeClock> clock =
        store.load_authoritative_clock(game_id());
    return clock && clock->active_color == "black" && clock->last_started_at.has_value();
  };
  ASSERT_TRUE(pump_until(black_clock_runs)) << logs();
  stop(*c_);
  // The arbiter node's passes end the game when black's minute is up.
  ASSERT_TRUE(pump_until([&] { return has_decision("b"); }, {"b"}, tests::scaled(150000ms)))
      << logs();
  const std::optional<chess::ArbiterDecision> at_white = decision_at("b");
  ASSERT_TRUE(at_white);
  EXPECT_EQ(at_white->final_snapshot.result, "1-0");
  EXPECT_EQ(at_white->final_snapshot.termination_reason, "timeout");
  EXPECT_EQ(at_white->final_snapshot.black_time_ms, 0);
  EXPECT_EQ(journal_at("b"), journal_at("a"));
  stop(*b_);
  stop(*a_);
}

// The arbiter node runs kiv_chess by itself from its start: an offer that
// reached its bus while it was down is answered without any run by the
// test. A settings file it cannot read keeps the node from starting.
TEST_F(ChessNodesScenario, ArbiterNodeAnswersByItsOwnCycle) {
  run_sqlite3(bus_of("a"),
              "INSERT INTO bus_messages (message_id, direction, kind, program_id, command, "
              "peer_node_id, payload, created_at) VALUES ('white-offer', 'node_to_program', "
              "'request', 'org.kivnodes.chess', 'chess', '" +
                  b_id_ + "', '" + offer_message() + "', strftime('%s','now'));");
  a_ = start("a", "40127");
  Bus bus(bus_of("a"));
  EXPECT_TRUE(wait_until(
      [&] {
        return bus.count("direction = 'program_to_node' AND kind = 'response' AND "
                         "peer_node_id = '" +
                         b_id_ + "' AND payload = 'OFFER-OPEN|" + kOffer + "'") == 1;
      },
      tests::scaled(60000ms)))
      << logs();
  const std::string program = (fs::weakly_canonical(bin_dir()) / "kiv_chess").string();
  const std::string database = (fs::weakly_canonical(dir("a")) / "chess.sqlite").string();
  EXPECT_NE(log_of("a", a_id_).find("CHESS_ARBITER_START program=" + program +
                                    " database=" + database),
            std::string::npos)
      << logs();
  stop(*a_);

  write(dir("a") / "chess_arbiter.conf", "arbiter=on\n");
  // Refused before it reads its credential.
  RerurProcess refused(dir("a"));
  EXPECT_EQ(refused.wait_exit(), 1);
  EXPECT_NE(refused.err().find("invalid chess_arbiter.conf line: arbiter=on"), std::string::npos)
      << refused.err();
}

}  // namespace
