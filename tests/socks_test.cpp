// The SOCKS exit between two real nodes on hosts of their own: B permits A,
// A asks B for an exit and listens on 127.0.0.1:1080, and curl on A's host
// fetches a page from a server on a third host through B. The server has a
// public-range test address (198.18.0.0/15, on the test bridge only), since
// the exit refuses its own host and private networks.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "platform/proc/proc.h"
#include "tests/support/rerur_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tests::RerurProcess;

std::string read_text(const fs::path& path) {
  return platform::files::read_file(path.string()).value_or("");
}

// Runs a command to its end; its exit code and output.
int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  platform::proc::SpawnOptions options;
  options.argv = argv;
  options.search_path = true;
  options.stdout_target.mode = platform::proc::Output::pipe;
  options.stderr_to_stdout = true;
  auto child = platform::proc::ChildProcess::spawn(options);
  if (!child) return -1;
  const std::optional<int> code = child->wait(tests::scaled(60000ms));
  if (out != nullptr) *out = child->take_stdout();
  return code.value_or(-1);
}

class SocksScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kiv_socks_" + std::to_string(rd()) + std::to_string(rd()));
    for (const char* name : {"a", "b", "www"}) fs::create_directories(dir(name));
    // B and the server share a test range beside the bridge's own.
    for (int host : {2, 3}) {
      ASSERT_EQ(run({"ip", "-n", hosts_.name(host), "addr", "add",
                     "198.18.0." + std::to_string(host) + "/24", "dev", "eth0"}),
                0);
    }
  }
  void TearDown() override {
    for (auto& node : nodes_) {
      if (node->send("stop\r\n")) node->wait_exit();
    }
    if (server_) server_->terminate();
    if (!std::getenv("KIV_KEEP_SCENARIO")) fs::remove_all(root_);
  }

  fs::path dir(const char* name) const { return root_ / name; }
  static std::string id_of(const fs::path& dir) {
    return read_text(dir / "identity.dat").substr(0, 32);
  }
  static fs::path debug_log(const fs::path& dir) { return dir / (id_of(dir) + ".debug.log"); }
  static bool wait_for_file(const fs::path& path, const std::string& text) {
    const auto end = Clock::now() + tests::scaled(60s);
    while (read_text(path).find(text) == std::string::npos) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  RerurProcess& start_node(const char* name, int host) {
    nodes_.push_back(std::make_unique<RerurProcess>(dir(name), std::vector<std::string>{},
                                                    hosts_.exec_prefix(host)));
    RerurProcess& node = *nodes_.back();
    EXPECT_TRUE(node.send("\r\n"));
    EXPECT_TRUE(node.wait_for_output("[PORT] using 40127\n", tests::scaled(60s)))
        << name << node.err();
    return node;
  }

  fs::path root_;
  tests::TestHosts hosts_{3};
  std::vector<std::unique_ptr<RerurProcess>> nodes_;
  std::optional<platform::proc::ChildProcess> server_;
};

TEST_F(SocksScenario, CurlFetchesThroughThePeersExit) {
  // Identities first: B must know A's id before it starts.
  RerurProcess& b = start_node("b", 2);
  const std::string b_id = id_of(dir("b"));
  ASSERT_TRUE(platform::files::write_file((dir("a") / "bootstrap.dat").string(),
                                          b_id + " " + hosts_.address(2) + ":40127\r\n"));
  RerurProcess& a = start_node("a", 1);
  const std::string a_id = id_of(dir("a"));
  ASSERT_TRUE(b.send("relay allow " + a_id + "\r\n"));
  ASSERT_TRUE(b.wait_for_output("[RELAY] allowed " + a_id));
  EXPECT_EQ(read_text(dir("b") / "relay_permissions.dat"), a_id + "\n");
  ASSERT_TRUE(b.send("relay on\r\n"));
  ASSERT_TRUE(b.wait_for_output("[RELAY] service on"));
  ASSERT_TRUE(wait_for_file(debug_log(dir("b")), " BOOTSTRAP_RESPONSE " + a_id));

  // The page on the third host.
  ASSERT_TRUE(platform::files::write_file((dir("www") / "page.txt").string(), "through the exit\n"));
  // The server, once a fetch on its own host answers (a fresh address may
  // not be usable at once; a server that could not bind is started again).
  std::vector<std::string> argv = hosts_.exec_prefix(3);
  for (const char* word : {"python3", "-m", "http.server", "8080", "--bind", "198.18.0.3",
                           "--directory"}) {
    argv.emplace_back(word);
  }
  argv.push_back(dir("www").string());
  std::vector<std::string> local = hosts_.exec_prefix(3);
  for (const char* word : {"curl", "-s", "--max-time", "2", "http://198.18.0.3:8080/page.txt"}) {
    local.emplace_back(word);
  }
  const auto deadline = Clock::now() + tests::scaled(30s);
  bool serving = false;
  while (!serving && Clock::now() < deadline) {
    if (!server_ || !server_->is_running()) {
      platform::proc::SpawnOptions serve;
      serve.argv = argv;
      serve.search_path = true;
      serve.stdout_target.mode = platform::proc::Output::file;
      serve.stdout_target.path = (root_ / "server.out").string();
      serve.stderr_to_stdout = true;
      server_ = platform::proc::ChildProcess::spawn(serve);
      ASSERT_TRUE(server_);
    }
    std::this_thread::sleep_for(300ms);
    serving = run(local) == 0;
  }
  ASSERT_TRUE(serving) << read_text(root_ / "server.out");

  ASSERT_TRUE(a.send("relay exit " + b_id + " 1080\r\n"));
  ASSERT_TRUE(a.wait_for_output("[RELAY] exit " + b_id + " port=1080")) << a.out();
  const fs::path a_log = dir("a") / (a_id + ".log");
  ASSERT_TRUE(wait_for_file(a_log, " RELAY_RELAY_APPROVE from=" + b_id)) << read_text(a_log);

  std::vector<std::string> curl = hosts_.exec_prefix(1);
  for (const char* word : {"curl", "-sS", "--retry", "5", "--retry-connrefused", "--retry-delay",
                           "1", "--max-time", "20", "--socks5", "127.0.0.1:1080",
                           "http://198.18.0.3:8080/page.txt"}) {
    curl.emplace_back(word);
  }
  std::string page;
  EXPECT_EQ(run(curl, &page), 0) << page << a.out() << b.out();
  EXPECT_EQ(page, "through the exit\n");
  EXPECT_TRUE(b.wait_for_output("[RELAY] open request session=")) << b.out();
  EXPECT_TRUE(a.wait_for_output("[RELAY] close session=")) << a.out();

  // A refused port never reaches the exit: the SOCKS request fails.
  std::vector<std::string> refused = hosts_.exec_prefix(1);
  for (const char* word : {"curl", "-sS", "--max-time", "20", "--socks5", "127.0.0.1:1080",
                           "http://198.18.0.3:25/"}) {
    refused.emplace_back(word);
  }
  EXPECT_NE(run(refused), 0);
}

}  // namespace
