#include "node/services/chess_arbiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node/core/node.h"
#include "node/core/test_temp_dir.h"
#include "node/services/program_bus.h"
#include "platform/files/files.h"

namespace node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  return platform::files::read_file(path.string()).value_or("");
}

class ChessArbiterTest : public ::testing::Test {
 protected:
  // A stand-in for kiv_chess: writes its arguments, one a line, beside
  // itself (appending, so every run shows) and ends with `code`.
  std::string stand_in(int code) {
    const fs::path script = dir_.path() / "chess stand-in";
    EXPECT_TRUE(platform::files::write_file(
        script.string(),
        "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/args\"\nexit " +
            std::to_string(code) + "\n"));
    EXPECT_TRUE(platform::files::set_mode(script.string(), 0755));
    return script.string();
  }
  std::string args() { return read_text(dir_.path() / "args"); }

  node::testing::TempDir dir_;
};

TEST_F(ChessArbiterTest, RunsTheProgramWithTheArbiterArguments) {
  const std::string program = stand_in(0);
  int code = 99;
  std::string error = "x";
  EXPECT_TRUE(run_chess_arbiter_once(program, "/d/chess db.sqlite", "/d/program_bus.sqlite", &code,
                                     &error));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(error, "");
  EXPECT_EQ(args(), "--arbiter-once\n/d/chess db.sqlite\n/d/program_bus.sqlite\n");
}

TEST_F(ChessArbiterTest, FailuresGiveTheirTexts) {
  int code = 0;
  std::string error;
  const std::string missing = (dir_.path() / "kiv_chess").string();
  EXPECT_FALSE(run_chess_arbiter_once(missing, "db", "bus", &code, &error));
  EXPECT_EQ(code, -1);
  EXPECT_EQ(error, "Chess program not found: " + missing);

  EXPECT_FALSE(run_chess_arbiter_once("", "db", "bus", &code, &error));
  EXPECT_EQ(error, "Chess program not found: ");

  EXPECT_FALSE(run_chess_arbiter_once(stand_in(3), "db", "bus", &code, &error));
  EXPECT_EQ(code, 3);
  EXPECT_EQ(error, "");

  const std::string plain = (dir_.path() / "not executable").string();
  ASSERT_TRUE(platform::files::write_file(plain, "#!/bin/sh\nexit 0\n"));
  EXPECT_FALSE(run_chess_arbiter_once(plain, "db", "bus", &code, &error));
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(error.starts_with("cannot start Chess arbiter: ")) << error;
  EXPECT_GT(error.size(), std::string("cannot start Chess arbiter: ").size()) << error;
}

// One pass with scripted counts and run results.
struct ScriptedPass {
  std::deque<std::int32_t> counts;
  std::string count_error;
  std::deque<bool> runs;
  std::string run_error;
  std::vector<std::string> events;
  int run_count = 0;

  ChessArbiterCycleHooks hooks() {
    ChessArbiterCycleHooks h;
    h.log_event = [this](std::string_view kind, std::string_view text) {
      events.push_back(std::string(kind) + "|" + std::string(text));
    };
    h.is_running = [] { return true; };
    h.wait_for_wake = [](std::chrono::milliseconds) { return false; };
    h.count_pending_requests = [this](std::string* error) {
      *error = count_error;
      std::int32_t n = counts.empty() ? 0 : counts.front();
      if (!counts.empty()) counts.pop_front();
      return n;
    };
    h.run_once = [this](int* exit_code, std::string* error) {
      ++run_count;
      *exit_code = 0;
      *error = run_error;
      bool ok = runs.empty() ? true : runs.front();
      if (!runs.empty()) runs.pop_front();
      return ok;
    };
    return h;
  }
};

TEST(ChessArbiterPass, RunsOnceAndAgainWhileRequestsWaited) {
  const struct {
    const char* name;
    std::deque<std::int32_t> counts;
    std::string count_error;
    std::deque<bool> runs;
    std::string run_error;
    int runs_expected;
    std::vector<std::string> events;
  } cases[] = {
      {"nothing waits", {0}, "", {}, "", 1, {}},
      {"three wait, then none", {3, 0}, "", {}, "", 2, {"CHESS_ARBITER_CYCLE|pending_before=3"}},
      {"count fails", {0}, "program bus is not open", {}, "", 0,
       {"CHESS_ARBITER_ERROR|program bus is not open"}},
      {"run ends non-zero", {2, 0}, "", {false}, "", 1, {"CHESS_ARBITER_ERROR|"}},
      {"program missing", {1}, "", {false}, "Chess program not found: ", 1,
       {"CHESS_ARBITER_ERROR|Chess program not found: "}},
  };
  for (const auto& c : cases) {
    ScriptedPass pass;
    pass.counts = c.counts;
    pass.count_error = c.count_error;
    pass.runs = c.runs;
    pass.run_error = c.run_error;
    chess_arbiter_pass(pass.hooks());
    EXPECT_EQ(pass.run_count, c.runs_expected) << c.name;
    EXPECT_EQ(pass.events, c.events) << c.name;
  }
}

TEST_F(ChessArbiterTest, NodeRunsTheArbiterAtStartAndWhenWoken) {
  ProgramBus bus;
  std::string error;
  const fs::path bus_path = dir_.path() / "program_bus.sqlite";
  ASSERT_TRUE(bus.open_program_bus(bus_path.string(), &error)) << error;
  NodeOptions options;
  options.node_dir = dir_.path();
  options.bind_address = "127.0.0.1";
  options.hooks.print_line = [](std::string_view) {};
  options.chess_arbiter = {true, stand_in(0), (dir_.path() / "arbiter.sqlite").string(),
                           bus_path.string()};
  options.hooks.services.run_chess_arbiter_cycle = [&bus](Node& node) {
    run_chess_arbiter_cycle(node, bus);
  };
  Node node(std::move(options));
  ASSERT_TRUE(node.start_node());
  const auto runs = [&] {
    const std::string text = args();
    return static_cast<int>(std::count(text.begin(), text.end(), '\n')) / 3;
  };
  // Woken at start, then about once a second.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (runs() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  const auto stop_started = std::chrono::steady_clock::now();
  node.stop_node();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 2s);
  EXPECT_GE(runs(), 2);
  const std::string debug_log = read_text(dir_.path() / (node.node_id() + ".debug.log"));
  EXPECT_NE(debug_log.find(" CHESS_ARBITER_START program=" + (dir_.path() / "chess stand-in").string() +
                           " database=" + (dir_.path() / "arbiter.sqlite").string() + "\r\n"),
            std::string::npos)
      << debug_log;
}

TEST_F(ChessArbiterTest, SettingsFileMakesTheNodeAnArbiter) {
  const fs::path node_dir = dir_.path();
  const fs::path file = node_dir / kChessArbiterConfigName;
  std::string error;
  // No file: the arbiter stays off.
  std::optional<ChessArbiterSettings> settings =
      load_chess_arbiter_settings(node_dir, "/opt/kiv", "program_bus.sqlite", &error);
  ASSERT_TRUE(settings) << error;
  EXPECT_FALSE(settings->enabled);

  const struct {
    const char* text;
    const char* program;   // nullptr: refused
    const char* database;
    const char* error;
  } cases[] = {
      {"", "/opt/kiv/kiv_chess", "chess.sqlite", ""},
      {"# arbiter\r\n\r\n", "/opt/kiv/kiv_chess", "chess.sqlite", ""},
      {" program = /usr/bin/kiv_chess \r\ndatabase=games/arbiter.sqlite\n", "/usr/bin/kiv_chess",
       "games/arbiter.sqlite", ""},
      {"database=/data/a.sqlite", "/opt/kiv/kiv_chess", "/data/a.sqlite", ""},
      {"enabled=1\n", nullptr, nullptr, "invalid chess_arbiter.conf line: enabled=1"},
      {"program\n", nullptr, nullptr, "invalid chess_arbiter.conf line: program"},
      {"database= \n", nullptr, nullptr, "invalid chess_arbiter.conf line: database="},
      {"database=a\ndatabase=b\n", nullptr, nullptr, "duplicate chess_arbiter.conf key: database"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::files::write_file(file.string(), c.text));
    error.clear();
    settings = load_chess_arbiter_settings(node_dir, "/opt/kiv", "program_bus.sqlite", &error);
    if (c.program == nullptr) {
      EXPECT_FALSE(settings) << c.text;
      EXPECT_EQ(error, c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(settings) << c.text << ": " << error;
    EXPECT_TRUE(settings->enabled) << c.text;
    EXPECT_EQ(settings->program_path, (node_dir / c.program).string()) << c.text;
    EXPECT_EQ(settings->database_path, (node_dir / c.database).string()) << c.text;
    EXPECT_EQ(settings->bus_path, (node_dir / "program_bus.sqlite").string()) << c.text;
  }
}

TEST_F(ChessArbiterTest, DisabledArbiterStartsNoThreadAndIgnoresWakes) {
  std::atomic<int> started{0};
  NodeOptions options;
  options.node_dir = dir_.path();
  options.bind_address = "127.0.0.1";
  options.hooks.print_line = [](std::string_view) {};
  options.hooks.services.run_chess_arbiter_cycle = [&](Node&) { ++started; };
  Node node(std::move(options));
  ASSERT_TRUE(node.start_node());
  node.wake_chess_arbiter();
  node.stop_node();
  EXPECT_EQ(started, 0);
  EXPECT_FALSE(node.is_chess_arbiter_enabled());
}

}  // namespace
}  // namespace node
