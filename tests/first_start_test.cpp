// A node's first start stopped from outside, as a finance window's wait
// that runs out stops its rerur or a person ends it: with SIGTERM and with
// SIGKILL, while it waits for its credential line holding the directory,
// between identity.dat and local_credential.json, and once both are there.
// Every later start opens the directory: rerur alone, and the finance
// transport's start of rerur. The id a stopped start wrote is the node's.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node/core/test_temp_dir.h"
#include "platform/files/files.h"
#include "platform/proc/proc.h"
#include "tests/support/rerur_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"
#include "vedevez/core/transport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kListening[] = "[PORT] using";
constexpr char kMark[] = "\nlocal_credential=v2\n";

enum class Moment { waiting_for_its_line, between_the_files, after_both };

const char* name_of(Moment moment) {
  switch (moment) {
    case Moment::waiting_for_its_line:
      return "waiting for its credential line";
    case Moment::between_the_files:
      return "between identity.dat and local_credential.json";
    case Moment::after_both:
      return "after both files";
  }
  return "";
}

std::string read_text(const fs::path& path) {
  return platform::files::read_file(path.string()).value_or("");
}

bool has_file(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// One node directory and the first start stopped in it.
class FirstStart {
 public:
  fs::path identity() const { return dir_ / "identity.dat"; }
  fs::path record() const { return dir_ / "local_credential.json"; }
  const fs::path& dir() const { return dir_.path(); }
  const std::string& left_id() const { return left_id_; }

  // Starts a first start and stops it with `signal` at `moment`, in a
  // fresh start each time the moment passed before the signal could be
  // sent (the first start was quicker than the look). False when every
  // try missed it.
  bool stop_first_start_at(Moment moment, int signal) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      for (const char* name : {"identity.dat", "local_credential.json"}) fs::remove(dir_ / name);
      left_id_.clear();
      if (try_to_stop_at(moment, signal)) return true;
    }
    return false;
  }

  // A later rerur alone opens the directory and stops cleanly, on the id a
  // stopped start left.
  void expect_rerur_opens() {
    tests::RerurProcess later(dir_.path());
    ASSERT_TRUE(later.send("\r\n"));
    ASSERT_TRUE(later.wait_for_output(kListening)) << later.out() << later.err();
    EXPECT_TRUE(later.send("stop\r\n"));
    EXPECT_EQ(later.wait_exit(), 0) << later.err();
    const std::string id = read_text(identity());
    ASSERT_GE(id.size(), 32u);
    EXPECT_EQ(id.substr(32), kMark);
    EXPECT_NE(read_text(record()).find("\"node_id\":\"" + id.substr(0, 32) + "\""),
              std::string::npos);
    if (!left_id_.empty()) {
      EXPECT_EQ(id.substr(0, 32), left_id_);
    }
  }

 private:
  bool try_to_stop_at(Moment moment, int signal) {
    tests::RerurProcess first(dir_.path());
    const fs::path lock = dir_ / "node.lock";
    if (moment == Moment::waiting_for_its_line) {
      // It takes the directory before it reads its line.
      const auto until = Clock::now() + tests::scaled(30s);
      while (platform::proc::lock_holder(lock.string()) != first.pid() && Clock::now() < until) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_EQ(platform::proc::lock_holder(lock.string()), first.pid());
    } else {
      EXPECT_TRUE(first.send("\r\n"));
    }
    if (moment == Moment::between_the_files) {
      // The record follows the id after a 600000-round derivation: looked
      // for every millisecond, the id is seen alone.
      const auto until = Clock::now() + tests::scaled(30s);
      while (!has_file(identity()) && Clock::now() < until) std::this_thread::sleep_for(1ms);
      if (has_file(record()) || !has_file(identity())) {
        first.kill();
        return false;
      }
    }
    if (moment == Moment::after_both) {
      EXPECT_TRUE(first.wait_for_output(kListening)) << first.out() << first.err();
    }
    EXPECT_EQ(::kill(first.pid(), signal), 0);
    EXPECT_TRUE(first.wait_exit().has_value());
    if (moment == Moment::between_the_files) {
      if (has_file(record())) return false;  // it came before the signal
      left_id_ = read_text(identity());
      EXPECT_EQ(left_id_.size(), 32u);
    }
    return true;
  }

  node::testing::TempDir dir_;
  std::string left_id_;  // what a start stopped between the files left
};

// The six cases, each in a directory of its own: the three moments of one
// signal side by side, then the other signal's. The nodes share this
// namespace's four TCP ports, and a round has at most three listening.
TEST(FirstStartTest, AFirstStartStoppedAtAnyMomentLeavesADirectoryTheNextStartOpens) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    std::vector<std::thread> cases;
    for (const Moment moment :
         {Moment::waiting_for_its_line, Moment::between_the_files, Moment::after_both}) {
      cases.emplace_back([signal, moment] {
        SCOPED_TRACE(std::string(signal == SIGTERM ? "SIGTERM " : "SIGKILL ") + name_of(moment));
        FirstStart start;
        if (!start.stop_first_start_at(moment, signal)) {
          ADD_FAILURE() << "every first start was done before it could be stopped";
          return;
        }
        start.expect_rerur_opens();
      });
    }
    for (std::thread& one : cases) one.join();
  }
}

// The finance window's case: its wait ran out and it killed rerur between
// the two files. The next start of its transport waits for rerur, which
// finishes that first start, and runs on the node's id.
TEST(FirstStartTest, TheFinanceTransportStartsAfterAFirstStartKilledBetweenTheFiles) {
  FirstStart start;
  ASSERT_TRUE(start.stop_first_start_at(Moment::between_the_files, SIGKILL));
  vedevez::Transport transport(start.dir(), "", true, fs::path(tests::bin_dir()) / "rerur");
  ASSERT_NO_THROW(transport.wait_for_identity());
  EXPECT_TRUE(transport.is_running());
  EXPECT_EQ(read_text(start.identity()), start.left_id() + kMark);
  transport.stop();
  EXPECT_FALSE(transport.is_running());
}

// A finance window's first start stopped from outside (no credential was
// typed): its transport says that rerur was stopped, by which signal, and
// blames no credential; the next start finishes the first one.
TEST(FirstStartTest, AFinanceTransportsFirstStartStoppedFromOutsideIsToldAsThat) {
  const fs::path rerur = fs::path(tests::bin_dir()) / "rerur";
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    FirstStart start;
    vedevez::Transport transport(start.dir(), "", true, rerur);
    const int pid = transport.pid();
    // Between the two files: the id is there, the record not yet.
    std::thread stopper([&] {
      const auto until = Clock::now() + tests::scaled(30s);
      while (!has_file(start.identity()) && Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_EQ(::kill(pid, signal), 0);
    });
    try {
      transport.wait_for_identity();
      ADD_FAILURE() << "the first start finished before it was stopped";
    } catch (const vedevez::TransportError& e) {
      EXPECT_EQ(e.failure(), vedevez::TransportFailure::stopped_from_outside_in_first_start);
      EXPECT_EQ(e.signal(), signal);
      EXPECT_EQ(std::string(e.what()),
                "rerur was stopped from outside (signal " + std::to_string(signal) +
                    ") before this node's first start finished; no credential was at fault, and "
                    "the next start finishes it");
    }
    stopper.join();
    vedevez::Transport next(start.dir(), "", true, rerur);
    EXPECT_NO_THROW(next.wait_for_identity());
    next.stop();
  }
}

}  // namespace
