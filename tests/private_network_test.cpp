// Nothing that starts nodes runs outside a private network namespace: the
// burst benchmark, the bench scripts and a test executable each refuse in a
// namespace with one interface besides loopback and start nothing there;
// listing what they hold needs no namespace and starts nothing either.

#include "tests/support/private_network.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "node/core/test_temp_dir.h"
#include "platform/proc/proc.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"

namespace tests {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::proc;

TEST(PrivateNetwork, ReadsTheInterfaceNames) {
  const std::string text =
      "Inter-|   Receive                            |  Transmit\n"
      " face |bytes    packets errs drop fifo frame|bytes    packets\n"
      "    lo:     120       2    0    0    0     0        120       2\n"
      "  eth0: 9876543   12345    0    0    0     0    1234567    4321\n"
      "br-kt12n0:      0       0    0    0    0     0          0       0\n";
  EXPECT_EQ(interface_names(text), (std::vector<std::string>{"lo", "eth0", "br-kt12n0"}));
  EXPECT_EQ(interface_names(""), std::vector<std::string>{});
  EXPECT_EQ(interface_names("no colon here\n"), std::vector<std::string>{});
}

TEST(PrivateNetwork, OnlyLoopbackPasses) {
  struct Case {
    std::vector<std::string> names;
    std::string named;  // "" when it passes
  };
  const Case cases[] = {
      {{"lo"}, ""},
      {{}, ""},
      {{"lo", "d0"}, "d0"},
      {{"eth0", "lo"}, "eth0"},
      {{"wlan0"}, "wlan0"},
      {{"lo", "lo0"}, "lo0"},
      {{"lo", "veth1a2b", "docker0"}, "veth1a2b docker0"},
  };
  for (const Case& c : cases) {
    const std::string refusal = network_refusal(c.names);
    if (c.named.empty()) {
      EXPECT_EQ(refusal, "") << c.names.size();
    } else {
      EXPECT_NE(refusal.find(c.named), std::string::npos) << refusal;
      EXPECT_NE(refusal.find("tests/netns_exec"), std::string::npos) << refusal;
    }
  }
  // This test runs in CTest's namespace, which has loopback alone.
  EXPECT_EQ(private_network_refusal(), "");
}

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs `command` in a new network namespace that has loopback and, when
// `extra`, the interface "d0" too (a bridge with no ports: nothing can pass).
Outcome run_in_namespace(const std::vector<std::string>& command, bool extra,
                     const std::vector<std::string>& environment = {}) {
  proc::SpawnOptions options;
  options.argv = {"unshare",
                  "--net",
                  "--",
                  "sh",
                  "-c",
                  std::string("ip link set lo up && ") +
                      (extra ? "ip link add d0 type bridge && " : "") + "exec \"$@\"",
                  "sh"};
  options.argv.insert(options.argv.end(), command.begin(), command.end());
  options.search_path = true;
  options.extra_environment = environment;
  options.stdout_target.mode = proc::Output::pipe;
  options.stderr_target.mode = proc::Output::pipe;
  Outcome run;
  std::optional<proc::ChildProcess> child = proc::ChildProcess::spawn(options, &run.err);
  if (!child) return run;
  run.code = child->wait(scaled(std::chrono::seconds(60))).value_or(-1);
  run.out = child->take_stdout();
  run.err = child->take_stderr();
  return run;
}

// A program folder whose "rerur" only notes that it was started.
class NodeStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.write("rerur", "#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\n");
    fs::permissions(folder_ / "rerur", fs::perms::owner_all);
  }
  std::vector<std::string> environment() const {
    return {"KIV_BIN_DIR=" + folder_.path().string()};
  }
  bool node_started() const { return fs::exists(folder_ / "started"); }
  static std::string bench() {
    return (fs::path(bin_dir()).parent_path() / "bench" / "mail_burst_bench").string();
  }

  node::testing::TempDir folder_;
};

TEST_F(NodeStartTest, TheBurstBenchmarkRefusesBesideAnotherInterface) {
  const Outcome run = run_in_namespace({bench()}, true, environment());
  EXPECT_EQ(run.code, 2) << run.out << run.err;
  EXPECT_NE(run.err.find("d0"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("tests/netns_exec"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(node_started());
}

TEST_F(NodeStartTest, ListingTheBurstBenchmarkStartsNothing) {
  for (const bool extra : {false, true}) {
    const Outcome run = run_in_namespace({bench(), "--benchmark_list_tests"}, extra, environment());
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "mail_burst\n");
  }
  // Any other argument is refused before anything starts.
  const Outcome run = run_in_namespace({bench(), "--benchmark_filter=x"}, false, environment());
  EXPECT_EQ(run.code, 2);
  EXPECT_FALSE(node_started());
}

TEST_F(NodeStartTest, TheBenchScriptsRefuseBesideAnotherInterface) {
  // As a bench script runs once it is inside the namespace it asked for.
  const std::string script = "repo='" + source_dir() +
                             "'; . \"$repo/scripts/bench_common.sh\"; "
                             "KIV_BENCH_IN_NETNS=1 bench_setup x; echo went on";
  for (const bool extra : {false, true}) {
    const Outcome run = run_in_namespace({"bash", "-c", script}, extra, environment());
    EXPECT_EQ(run.code, extra ? 2 : 0) << run.out << run.err;
    EXPECT_EQ(run.out, extra ? "" : "went on\n");
    EXPECT_EQ(run.err.find("tests/netns_exec") != std::string::npos, extra) << run.err;
  }
}

TEST(PrivateNetwork, ATestExecutableRunsNoCaseBesideAnotherInterface) {
  const std::string self = proc::executable_path().value_or("");
  ASSERT_FALSE(self.empty());
  const Outcome run =
      run_in_namespace({self, "--gtest_filter=PrivateNetwork.ReadsTheInterfaceNames"}, true);
  EXPECT_NE(run.code, 0);
  EXPECT_NE(run.out.find("tests/netns_exec"), std::string::npos) << run.out;
  // The case is skipped, its body never run.
  EXPECT_EQ(run.out.find("[       OK ] PrivateNetwork.ReadsTheInterfaceNames"), std::string::npos)
      << run.out;
  // Listing runs no case and needs no namespace.
  const Outcome list = run_in_namespace({self, "--gtest_list_tests"}, true);
  EXPECT_EQ(list.code, 0) << list.out;
  EXPECT_NE(list.out.find("ReadsTheInterfaceNames"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace tests
