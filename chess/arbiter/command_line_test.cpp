// The real kiv_chess program, started as a child process for each command
// line: exit codes, output lines and the files it leaves.

#include "chess/arbiter/command_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>

#include "chess/arbiter/arbiter_test_internal.h"
#include "chess/arbiter/replica_run.h"
#include "platform/proc/proc.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"

namespace chess {
namespace {

namespace fs = std::filesystem;
using testing::kArbiter;
using testing::kBlack;
using testing::kSpectator;
using testing::kWhite;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

class CommandLineTest : public testing::NodeFolderTest {
 protected:
  // Runs kiv_chess in the test folder; "{db}" and "{bus}" in an argument
  // stand for the folder's chess.sqlite and program_bus.sqlite.
  Outcome kiv_chess(std::vector<std::string> args) {
    platform::proc::SpawnOptions options;
    options.argv = {::tests::bin_dir() + "/kiv_chess"};
    for (std::string& arg : args) {
      arg = std::regex_replace(arg, std::regex("\\{db\\}"), db());
      arg = std::regex_replace(arg, std::regex("\\{bus\\}"), bus());
      options.argv.push_back(arg);
    }
    options.working_directory = dir_.string();
    options.stdout_target.mode = platform::proc::Output::pipe;
    options.stderr_target.mode = platform::proc::Output::pipe;
    std::string error;
    std::optional<platform::proc::ChildProcess> child =
        platform::proc::ChildProcess::spawn(options, &error);
    EXPECT_TRUE(child) << error;
    if (!child) return {};
    Outcome outcome;
    outcome.code = child->wait(::tests::scaled(std::chrono::seconds(60))).value_or(-1);
    outcome.out = child->take_stdout();
    outcome.err = child->take_stderr();
    return outcome;
  }
  std::string db() const { return path("chess.sqlite"); }
  std::string bus() const { return path("program_bus.sqlite"); }
  bool is_empty_folder() const { return fs::is_empty(dir_); }
};

TEST_F(CommandLineTest, RefusedCommandLinesPrintTheUsageAndTouchNoFile) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--version", "extra"},
      {"--VERSION"},
      {"--role", "Player"},
      {"--role", "observer"},
      {"--role"},
      {"--init-db"},
      {"--init-db", "{db}", "extra"},
      {"--init-bus", "{bus}", "{db}"},
      {"--show-game", "{db}"},
      {"--place", "{db}", "{bus}", "g", "n", "king", "e1", "draw"},
      {"--place", "{db}", "{bus}", "g", "n", "emperor", "e1"},
      {"--place", "{db}", "{bus}", "g", "n", "king", "e1", "drawoffer", "more"},
      {"--move", "{db}", "{bus}", "g", "n", "i9", "e4", "pawn"},
      {"--move", "{db}", "{bus}", "g", "n", "E2", "e4", "pawn"},
      {"--move", "{db}", "{bus}", "g", "n", "e", "e4", "pawn"},
      {"--move", "{db}", "{bus}", "g", "n", "e2", "e4", "Pawn"},
      {"--move", "{db}", "{bus}", "g", "n", "e2", "e4", "pawn", "draw"},
      {"--rebroadcast", "{db}", "{bus}", "g", "0", "p"},
      {"--rebroadcast", "{db}", "{bus}", "g", "-3", "p"},
      {"--rebroadcast", "{db}", "{bus}", "g", "+2", "p"},
      {"--rebroadcast", "{db}", "{bus}", "g", "12x", "p"},
      {"--create-game", "{db}", "observer", "g", "w", "b", "a", "60000", "0"},
      {"--create-game", "{db}", "white", "g", "w", "b", "a", "1e5", "0"},
      {"--create-game", "{db}", "white", "g", "w", "b", "a", "60000", ""},
      {"--bus-send", "{bus}", "peer", "note", "-", "payload"},
      {"--bus-send", "{bus}", "peer", "Event", "-", "payload"},
      {"--drawagree", "{db}", "{bus}", "g"},
      {"--abort-game", "{db}", "{bus}"},
      {"--replica-once", "{db}", "{bus}", "n", "extra"},
  };
  for (const std::vector<std::string>& args : cases) {
    const Outcome outcome = kiv_chess(args);
    const std::string shown =
        args.empty() ? "<none>" : args[0] + " ... (" + std::to_string(args.size()) + ")";
    EXPECT_EQ(outcome.code, 2) << shown;
    EXPECT_EQ(outcome.out, "") << shown;
    EXPECT_EQ(outcome.err, chess_usage_text()) << shown;
    EXPECT_TRUE(is_empty_folder()) << shown;
  }
}

TEST_F(CommandLineTest, UsageTextHasItsTwelveLines) {
  const std::string usage(chess_usage_text());
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 12);
  EXPECT_EQ(usage.rfind("usage: kiv_chess --version | --role player|spectator|arbiter | ", 0), 0u);
  EXPECT_EQ(usage.find("--compact-bus"), std::string::npos);
}

TEST(ChessCommandLineReader, ConvertsTheWordsItsJobReads) {
  const std::optional<ChessCommand> move =
      read_chess_command_line({"--move", "db", "bus", "g", "n", "e2", "e4", "knight", "drawoffer"});
  ASSERT_TRUE(move);
  EXPECT_EQ(square_text(move->from), "e2");
  EXPECT_EQ(square_text(move->to), "e4");
  EXPECT_EQ(move->piece, PieceType::knight);
  EXPECT_TRUE(move->draw_offer);
  const std::optional<ChessCommand> place =
      read_chess_command_line({"--place", "db", "bus", "g", "n", "king", "h8"});
  ASSERT_TRUE(place);
  EXPECT_EQ(square_text(place->to), "h8");
  EXPECT_EQ(place->piece, PieceType::king);
  EXPECT_FALSE(place->draw_offer);
  const std::optional<ChessCommand> game =
      read_chess_command_line({"--create-game", "db", "black", "g", "w", "b", "a", "060000", "-5"});
  ASSERT_TRUE(game);
  EXPECT_EQ(game->role, GameRole::black);
  EXPECT_EQ(game->base_ms, 60000);
  EXPECT_EQ(game->increment_ms, -5);
  const std::optional<ChessCommand> again =
      read_chess_command_line({"--rebroadcast", "db", "bus", "g", "007", "p"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sequence, 7);
  EXPECT_EQ(again->args[5], "p");
  EXPECT_FALSE(read_chess_command_line({"--rebroadcast", "db", "bus", "g", "0", "p"}));
  EXPECT_FALSE(read_chess_command_line({}));
}

TEST_F(CommandLineTest, EveryJobWithItsLinesAndExitCodes) {
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string out;  // a regular expression the whole output matches
    std::string err;  // the same for the error stream
  };
  const std::string hex = "[0-9a-f]{16}";
  const std::string w(kWhite), b(kBlack), a(kArbiter);
  const std::vector<Step> steps = {
      {{"--version"}, 0, "Kiv Chess 0\\.17\\.0\n", ""},
      {{"--role", "player"}, 0, "Kiv Chess core ready; role=player\n", ""},
      {{"--role", "spectator"}, 0, "Kiv Chess core ready; role=spectator\n", ""},
      {{"--role", "arbiter"}, 0, "Kiv Chess core ready; role=arbiter\n", ""},
      {{"--init-db", path("no/such/chess.sqlite")},
       1,
       "",
       "chess database initialization failed: .+\n"},
      {{"--init-bus", path("no/such/bus.sqlite")},
       1,
       "",
       "program bus initialization failed: .+\n"},
      {{"--init-db", "{db}"}, 0, "Chess database ready; schema=6 path=" + db() + "\n", ""},
      {{"--init-bus", "{bus}"}, 0, "Program bus database ready; path=" + bus() + "\n", ""},
      {{"--compact-bus", "{bus}"},
       0,
       "Program bus compacted; run this command only with the Node and GUI stopped\\.\n",
       ""},
      // The command line takes a negative increment; the store refuses it.
      {{"--create-game", "{db}", "white", "g1", w, b, a, "60000", "-1"},
       1,
       "",
       "game creation failed: invalid game contract: negative_time_control\n"},
      {{"--create-game", "{db}", "white", "g1", w, b, a, "60000", "2000"},
       0,
       "Chess game ready; game=g1 role=white contract=" + hex + "\n",
       ""},
      {{"--show-game", "{db}", "g1"},
       0,
       "game=g1 phase=placement event_sequence=0 board_ply=0 next=white result=- hash=" + hex +
           "\n",
       ""},
      {{"--show-game", "{db}", "g2"}, 1, "", "game not found\n"},
      {{"--place", "{db}", "{bus}", "g1", w, "king", "e1"},
       0,
       "Chess action queued; game=g1 event=event-" + hex + " action=placement\n",
       ""},
      {{"--place", "{db}", "{bus}", "g1", w, "king", "e1", "drawoffer"},
       0,
       "Chess action queued; game=g1 event=event-" + hex + " action=placement\n",
       ""},
      {{"--move", "{db}", "{bus}", "g1", w, "e2", "e4", "pawn"},
       0,
       "Chess action queued; game=g1 event=event-" + hex + " action=move\n",
       ""},
      {{"--drawagree", "{db}", "{bus}", "g1", w},
       0,
       "Chess action queued; game=g1 event=event-" + hex + " action=drawagree\n",
       ""},
      {{"--resign", "{db}", "{bus}", "g1", w},
       0,
       "Chess action queued; game=g1 event=event-" + hex + " action=resign\n",
       ""},
      {{"--resign", "{db}", "{bus}", "g1", std::string(kSpectator)},
       1,
       "",
       "spectators cannot propose game actions\n"},
      {{"--bus-send", "{bus}", a, "event", "-", "same"},
       0,
       "Chess message queued; id=chess-" + hex + "\n",
       ""},
      {{"--bus-send", "{bus}", a, "event", "-", "same"},
       0,
       "Chess message queued; id=chess-" + hex + "\n",
       ""},
      {{"--bus-receive", "{bus}"}, 0, "No pending Chess messages\n", ""},
      {{"--add-spectator", "{db}", "g1", std::string(kSpectator)},
       0,
       "Spectator registered; game=g1 node=" + std::string(kSpectator) + "\n",
       ""},
      {{"--add-spectator", "{db}", "g9", std::string(kSpectator)},
       1,
       "",
       "spectator registration failed: .+\n"},
      {{"--rebroadcast", "{db}", "{bus}", "g1", "1", b}, 1, "", "committed sequence not found\n"},
      {{"--replica-once", "{db}", "{bus}", w}, 0, "No pending Chess events\n", ""},
      {{"--abort-game", "{db}", "{bus}", "g1"}, 1, "", "abort: game must belong to this arbiter\n"},
      {{"--arbiter-once", "{db}", "{bus}"}, 0, "", ""},
      {{"--clear-open-offers", "{db}"},
       0,
       "Open Chess offers removed; count=0 path=" + db() + "\n",
       ""},
      {{"--clear-live-games", "{db}"},
       0,
       "Live Chess games removed; count=1 path=" + db() + "\n",
       ""},
      {{"--show-game", "{db}", "g1"}, 1, "", "game not found\n"},
  };
  for (const Step& step : steps) {
    const Outcome outcome = kiv_chess(step.args);
    const std::string shown = step.args[0] + (step.args.size() > 1 ? " " + step.args.back() : "");
    EXPECT_EQ(outcome.code, step.code) << shown << "\n" << outcome.err;
    EXPECT_TRUE(std::regex_match(outcome.out, std::regex(step.out))) << shown << "\n"
                                                                     << outcome.out;
    EXPECT_TRUE(std::regex_match(outcome.err, std::regex(step.err))) << shown << "\n"
                                                                     << outcome.err;
  }
  testing::Sql bus_rows(bus());
  EXPECT_EQ(bus_rows.rows("SELECT count(*), count(DISTINCT message_id) FROM bus_messages WHERE "
                          "payload = 'same' AND game_id = '' AND direction = 'program_to_node';"),
            "2|2");
  EXPECT_EQ(bus_rows.rows("SELECT count(*) FROM bus_messages WHERE kind = 'request' AND "
                          "payload LIKE 'VOZUZARU-PROPOSAL3|g1|1|%';"),
            "5");
}

TEST_F(CommandLineTest, BusReceiveTakesOnlyChessMessages) {
  ChessBusStore bus;
  ASSERT_TRUE(bus.open_bus_database(this->bus()));
  ProgramMessage finance = init_chess_bus_message();
  finance.message_id = "finance-1";
  finance.kind = "event";
  finance.program_id = "org.kivnodes.vedevez";
  finance.command = "vedevez";
  finance.payload = "not for chess";
  finance.peer_node_id = std::string(kBlack);
  ASSERT_TRUE(bus.enqueue_bus_message(finance));
  ProgramMessage chess = finance;
  chess.message_id = "chess-1";
  chess.program_id = std::string(kChessProgramId);
  chess.command = "chess";
  chess.game_id = "g1";
  chess.payload = "VOZUZARU-X|1";
  chess.created_at = 5;
  ASSERT_TRUE(bus.enqueue_bus_message(chess));

  Outcome outcome = kiv_chess({"--bus-receive", "{bus}"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out, "Chess message received\nid=chess-1\nkind=event\npeer=" +
                             std::string(kBlack) + "\ngame_id=g1\npayload=VOZUZARU-X|1\n");
  outcome = kiv_chess({"--bus-receive", "{bus}"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out, "No pending Chess messages\n");
  testing::Sql rows(this->bus());
  EXPECT_EQ(rows.rows("SELECT message_id, status, consumer_id FROM bus_messages ORDER BY 1;"),
            "chess-1|completed|kiv-chess-cli\nfinance-1|pending|");

  // A claim that fails says why.
  rows.exec("DROP TABLE bus_messages; CREATE TABLE bus_messages (message_id TEXT);");
  outcome = kiv_chess({"--bus-receive", "{bus}"});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_NE(outcome.err, "");
  EXPECT_EQ(outcome.out, "");
}

TEST_F(CommandLineTest, ShowGameOfADecidedGamePrintsTheDecision) {
  const testing::ChessNode arbiter = testing::make_node(dir_ / "arbiter", kArbiter);
  const testing::ChessNode white = testing::make_node(dir_, kWhite);
  const GameContract contract = testing::make_contract();
  testing::ArbiterGame game(arbiter, contract);
  ChessStore store;
  ASSERT_TRUE(store.open_chess_database(white.db()));
  ASSERT_TRUE(store.create_game(contract, GameRole::white));
  game.move("e2e4");
  game.send(1, kWhite);
  game.resign(Colour::black);
  game.send(2, kWhite);
  ASSERT_EQ(testing::carry(arbiter, white), 2);
  ASSERT_EQ(run_replica_once(run(), white.db(), white.bus(), kWhite), 0) << take_err();

  // The first event is still stored too; the decision decides what is shown.
  const Outcome outcome = kiv_chess({"--show-game", "{db}", std::string(testing::kGameId)});
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.out.rfind("game=game-1 phase=finished result=1-0 reason=resignation\n", 0), 0u)
      << outcome.out;
  EXPECT_EQ(outcome.out.back(), '\n');

  // And the arbiter may queue a stored event again to a player.
  const std::string arbiter_db = arbiter.db();
  const std::string arbiter_bus = arbiter.bus();
  const Outcome again = kiv_chess({"--rebroadcast", arbiter_db, arbiter_bus,
                                   std::string(testing::kGameId), "1", std::string(kBlack)});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "Committed Chess event queued again; game=game-1 sequence=1 peer=" +
                           std::string(kBlack) + "\n");
}

}  // namespace
}  // namespace chess
