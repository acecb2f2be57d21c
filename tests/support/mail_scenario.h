#pragma once
// What the mail scenarios share: two rerur nodes "a" and "b" in fresh
// directories of one namespace (B knows A from its bootstrap list), bus
// rows written as a program would, waits on files and log lines, and a
// node's console answers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/store_connection.h"
#include "platform/files/files.h"
#include "platform/proc/proc.h"
#include "tests/support/node_pair.h"
#include "tests/support/rerur_process.h"
#include "tests/support/time_scale.h"

namespace tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string read_text(const fs::path& path) {
  return platform::files::read_file(path.string()).value_or("");
}

// `timeout`: a deadline the caller scaled (tests::scaled).
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

inline std::size_t count_files(const fs::path& folder, const std::string& extension) {
  std::error_code ec;
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == extension) ++n;
  }
  return n;
}

inline std::vector<fs::path> files_of(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == extension) files.push_back(entry.path());
  }
  return files;
}

// The ids of the transactions a node still keeps, for failure messages.
inline std::string stored_ids(const fs::path& folder) {
  std::string ids;
  for (const fs::path& file : files_of(folder, ".txn")) ids += file.stem().string() + " ";
  return ids;
}

// The end of a long log, for failure messages.
inline std::string tail(const std::string& text) {
  constexpr std::size_t kKeep = 30000;
  return text.size() > kKeep ? text.substr(text.size() - kKeep) : text;
}

// Waits until `done`, failing only when `progress` (a count that grows as
// the work goes on) has not moved for `stall` or `total` has passed. The
// retry spacing of a lost acknowledgement (10 s, 40 s, 90 s, ...) makes
// the pace of the last few packets uneven; a stalled count is a fault.
template <class Done, class Progress>
bool wait_while_progressing(Done done, Progress progress, std::chrono::milliseconds stall,
                            std::chrono::milliseconds total) {
  const auto end = Clock::now() + total;
  auto last = progress();
  auto moved = Clock::now();
  while (!done()) {
    const auto now = Clock::now();
    if (const auto p = progress(); p != last) {
      last = p;
      moved = now;
    }
    if (now > end || now - moved > stall) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// "PRAGMA busy_timeout=<ms>;" with `wait` times the time scale: how long a
// test's own connection waits out a node's write lock.
inline std::string busy_timeout_pragma(std::chrono::milliseconds wait) {
  return "PRAGMA busy_timeout=" + std::to_string(scaled(wait).count()) + ";";
}

// Runs the sqlite3 program on a bus file, as a program or a user would.
inline void run_sqlite3(const fs::path& db, const std::string& sql) {
  platform::proc::SpawnOptions options;
  options.argv = {"sqlite3", "-cmd", ".timeout " + std::to_string(scaled(5s).count()), db.string(),
                  sql};
  options.search_path = true;
  std::string error;
  auto child = platform::proc::ChildProcess::spawn(options, &error);
  ASSERT_TRUE(child) << error;
  EXPECT_EQ(child->wait(scaled(15s)), 0) << sql;
}

inline std::string insert_row_sql(const std::string& id, const std::string& program,
                           const std::string& command, const std::string& peer,
                           const std::string& payload) {
  return "INSERT INTO bus_messages (message_id, direction, kind, program_id, command, "
         "peer_node_id, payload, created_at) VALUES ('" +
         id + "', 'program_to_node', 'request', '" + program + "', '" + command + "', '" + peer +
         "', '" + payload + "', strftime('%s','now'));";
}

// Reads the bus file of a node.
class Bus {
 public:
  explicit Bus(const fs::path& db) : db_(db) {}
  // One column of the row, or "" (no row, no file yet).
  std::string column(const std::string& id, const std::string& name,
                     const std::string& direction = "program_to_node") {
    base::StoreConnection connection;
    if (!connection.open(db_.string(), "bus", {busy_timeout_pragma(5s)}, nullptr,
                         base::StoreOpenMode::existing_only)) {
      return {};
    }
    base::StoreLock lock(connection);
    base::StoreStatement s(lock.handle(),
                           "SELECT " + name +
                               " FROM bus_messages WHERE message_id = ?1 AND direction = ?2;",
                           nullptr);
    s.bind_text(1, id);
    s.bind_text(2, direction);
    if (s.step(nullptr) != base::StoreStep::row) return {};
    return s.column_text(0);
  }
  std::int64_t count(const std::string& where) {
    base::StoreConnection connection;
    if (!connection.open(db_.string(), "bus", {busy_timeout_pragma(5s)}, nullptr,
                         base::StoreOpenMode::existing_only)) {
      return -1;
    }
    base::StoreLock lock(connection);
    base::StoreStatement s(lock.handle(), "SELECT COUNT(*) FROM bus_messages WHERE " + where + ";",
                           nullptr);
    if (s.step(nullptr) != base::StoreStep::row) return -1;
    return s.column_int64(0);
  }

 private:
  fs::path db_;
};

// What `node` printed after `command` on its console, up to the end of the
// first line that holds `last`; empty when none came within 30 s (on the
// time scale).
inline std::string ask(RerurProcess& node, const std::string& command, const std::string& last) {
  const std::size_t from = node.out().size();
  EXPECT_TRUE(node.send(command + "\r\n"));
  std::size_t end = std::string::npos;
  EXPECT_TRUE(wait_until(
      [&] {
        (void)node.wait_for_output("\x01", std::chrono::milliseconds(100));
        const std::size_t at = node.out().find(last, from);
        end = at == std::string::npos ? at : node.out().find('\n', at);
        return end != std::string::npos;
      },
      scaled(std::chrono::seconds(30))))
      << command;
  return end == std::string::npos ? std::string() : node.out().substr(from, end - from);
}

// The node's "[STATUS]" line.
inline std::string status_line(RerurProcess& node) {
  const std::string answer = ask(node, "status", "[STATUS]");
  const std::size_t at = answer.find("[STATUS]");
  return at == std::string::npos ? std::string() : answer.substr(at);
}

// Every "[RELAY] tunnel ..." line of `node`'s "relay status", each ended
// by "\n", and the SOCKS line that ends the answer.
inline std::string relay_status(RerurProcess& node) {
  return ask(node, "relay status", "[RELAY] socks port=");
}
// Asks until `node` shows the tunnel `line` ("peer=<id> direction=<d>
// state=<STATE>").
inline bool wait_for_tunnel(RerurProcess& node, const std::string& line,
                            std::chrono::milliseconds timeout) {
  return wait_until(
      [&] { return relay_status(node).find("[RELAY] tunnel " + line + "\n") != std::string::npos; },
      timeout);
}

class MailScenario : public NodePairScenario {
 protected:
  static void write(const fs::path& path, const std::string& text) {
    ASSERT_TRUE(platform::files::write_file(path.string(), text));
  }
  std::string log_of(const char* name, const std::string& id) {
    return read_text(dir(name) / (id + ".log")) + read_text(dir(name) / (id + ".debug.log"));
  }
  bool wait_for_log(const char* name, const std::string& id, const std::string& text,
                    std::chrono::milliseconds timeout = scaled(15s)) {
    return wait_until([&] { return log_of(name, id).find(text) != std::string::npos; }, timeout);
  }
};

}  // namespace tests
