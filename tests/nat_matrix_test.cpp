// NAT traversal on a simulated internet (tests/nat_hosts): a rendezvous
// node R on the public segment and two nodes A and B, each behind a router
// that routes plainly, masquerades (a cone NAT: one mapping per source) or
// masquerades fully-random (a symmetric NAT: a new mapping per
// destination). A looks B up through R and resolves it; the punch that
// follows must end in a direct UDP route, or, where no direct route can
// form, in a relay circuit through R; a chat from A must arrive either way.
// Prints the outcome of every pair of router kinds.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "tests/support/mail_scenario.h"
#include "tests/support/rerur_process.h"
#include "tests/support/test_hosts.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tests::RerurProcess;


using tests::read_text;
using tests::wait_until;

std::string id_of(const fs::path& dir) { return read_text(dir / "identity.dat").substr(0, 32); }

std::string logs_of(const fs::path& dir) {
  const std::string id = id_of(dir);
  return read_text(dir / (id + ".log")) + read_text(dir / (id + ".debug.log"));
}

bool wait_for_log(const fs::path& dir, const std::regex& pattern,
                  std::chrono::milliseconds timeout = 30000ms) {
  return wait_until([&] { return std::regex_search(logs_of(dir), pattern); }, timeout);
}

// The first of two patterns to show up in the log: 1 or 2, 0 at the deadline.
int wait_for_either(const fs::path& dir, const std::regex& first, const std::regex& second,
                    std::chrono::milliseconds timeout) {
  int found = 0;
  (void)wait_until(
      [&] {
        const std::string text = logs_of(dir);
        found = std::regex_search(text, first) ? 1 : std::regex_search(text, second) ? 2 : 0;
        return found != 0;
      },
      timeout);
  return found;
}

bool wait_for_file_text(const fs::path& path, const std::string& text) {
  return wait_until([&] { return read_text(path).find(text) != std::string::npos; }, 60000ms);
}

enum class Kind { plain, cone, symmetric };

const char* name(Kind k) {
  switch (k) {
    case Kind::plain: return "plain";
    case Kind::cone: return "cone";
    case Kind::symmetric: return "symmetric";
  }
  return "";
}

// The namespaces of one pair, removed again at the end.
class NatNetwork {
 public:
  NatNetwork(const std::string& prefix, Kind a, Kind b) : prefix_(prefix) {
    const std::string command = script() + " up " + prefix + " " + name(a) + " " + name(b);
    ok_ = std::system(command.c_str()) == 0;
  }
  ~NatNetwork() { (void)std::system((script() + " down " + prefix_).c_str()); }
  bool ok() const { return ok_; }
  std::vector<std::string> on(const std::string& host) const {
    return {"ip", "netns", "exec", prefix_ + "-" + host};
  }

 private:
  static std::string script() { return tests::source_dir() + "/tests/nat_hosts"; }
  std::string prefix_;
  bool ok_ = false;
};

struct Outcome {
  Kind a;
  Kind b;
  std::string way;  // "direct UDP route" or "relay circuit"
  long long chat_ms = -1;
  std::string failure;
  long long total_ms = 0;
};

Outcome run_pair(const fs::path& root, const std::string& prefix, Kind kind_a, Kind kind_b) {
  const auto started_at = Clock::now();
  Outcome out{kind_a, kind_b, "", -1, "", 0};
  const auto fail = [&](const std::string& why, const fs::path& dir) {
    out.failure = why + "\n" + logs_of(dir);
    return out;
  };
  NatNetwork net(prefix, kind_a, kind_b);
  if (!net.ok()) {
    out.failure = "nat_hosts up failed";
    return out;
  }
  const fs::path r_dir = root / "r";
  const fs::path a_dir = root / "a";
  const fs::path b_dir = root / "b";
  for (const fs::path& d : {r_dir, a_dir, b_dir}) fs::create_directories(d);
  // A short attempt window keeps the fall-back quick.
  const std::string rules = "punch_attempt_seconds=5\r\npunch_keepalive_seconds=5\r\n";
  for (const fs::path& d : {a_dir, b_dir}) {
    (void)platform::files::write_file((d / "network_rules.dat").string(), rules);
  }

  RerurProcess r(r_dir, {}, net.on("r"));
  (void)r.send("\r\n");
  if (!r.wait_for_output("[PORT] using 40127\n")) return fail("R did not start", r_dir);
  const std::string r_id = id_of(r_dir);
  const std::string entry = r_id + " 10.200.0.1:40127\r\n";
  for (const fs::path& d : {a_dir, b_dir}) {
    (void)platform::files::write_file((d / "bootstrap.dat").string(), entry);
  }
  RerurProcess b(b_dir, {}, net.on("hb"));
  (void)b.send("\r\n");
  RerurProcess a(a_dir, {}, net.on("ha"));
  (void)a.send("\r\n");
  if (!b.wait_for_output("[PORT] using 40127\n")) return fail("B did not start", b_dir);
  if (!a.wait_for_output("[PORT] using 40127\n")) return fail("A did not start", a_dir);
  const std::string a_id = id_of(a_dir);
  const std::string b_id = id_of(b_dir);
  // R has met both.
  if (!wait_for_file_text(r_dir / "softpeers.dat", b_id) ||
      !wait_for_file_text(r_dir / "softpeers.dat", a_id)) {
    return fail("R did not meet A and B", r_dir);
  }

  // Lookup and resolve through R; the punch follows on its own.
  bool resolved = false;
  for (int attempt = 0; attempt < 3 && !resolved; ++attempt) {
    (void)a.send("lookup " + b_id + "\r\n");
    if (!wait_for_log(a_dir, std::regex(" LOOKUP_RESULT query=\\S+ target=" + b_id +
                                        " observer=" + r_id),
                      15000ms)) {
      continue;
    }
    (void)a.send("resolve " + b_id + "\r\n");
    resolved = wait_for_log(
        a_dir, std::regex(" RESOLVE_DONE id=\\S+ target=" + b_id + " success=1"), 15000ms);
  }
  if (!resolved) return fail("no resolve", a_dir);
  const int way = wait_for_either(
      a_dir, std::regex(" PUNCH_DIRECT id=\\S+ peer=" + b_id + " endpoint="),
      std::regex(" AUTO_RELAY_ACTIVE circuit=\\S+ target=" + b_id), 40000ms);
  if (way == 0) return fail("neither a direct route nor a relay circuit", a_dir);
  if (way == 1) {
    out.way = "direct UDP route";
    if (!wait_for_log(b_dir, std::regex(" PUNCH_DIRECT id=\\S+ peer=" + a_id + " endpoint="))) {
      return fail("B has no direct route", b_dir);
    }
    (void)a.send("punch " + b_id + "\r\n");
    if (!a.wait_for_output("[GUI_PUNCH] punch already direct target=" + b_id + "\n", 15000ms)) {
      return fail("punch word: " + a.out(), a_dir);
    }
  } else {
    out.way = "relay circuit";
    if (!wait_for_log(a_dir, std::regex(" PUNCH_FALLBACK_RELAY target=" + b_id +
                                        " relay circuit opening: "))) {
      return fail("no fall-back", a_dir);
    }
    if (!wait_for_log(b_dir, std::regex(" AUTO_RELAY_EDGE circuit=\\S+ origin=" + a_id))) {
      return fail("B has no circuit end", b_dir);
    }
  }

  const std::string text = std::string("hello ") + name(kind_a) + " " + name(kind_b);
  const auto sent_at = Clock::now();
  (void)a.send("chat " + b_id + " " + text + "\r\n");
  if (!wait_for_log(b_dir, std::regex(" MESSAGE from " + a_id + " " + text), 30000ms)) {
    return fail("chat did not arrive", b_dir);
  }
  out.chat_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent_at).count();
  if (way == 2 && !wait_for_log(a_dir, std::regex(" AUTO_RELAY_DATA_TX circuit=\\S+ peer=" + b_id))) {
    return fail("the chat did not go by the circuit", a_dir);
  }
  out.total_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at).count();
  // The nodes' own stop is not under test here.
  a.kill();
  b.kill();
  r.kill();
  return out;
}

class NatMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kiv_nat_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(NatMatrix, EveryPairOfRouterKindsDeliversChat) {
  const std::vector<std::pair<Kind, Kind>> pairs = {
      {Kind::plain, Kind::plain},     {Kind::plain, Kind::cone},
      {Kind::cone, Kind::cone},       {Kind::symmetric, Kind::plain},
      {Kind::cone, Kind::symmetric},  {Kind::symmetric, Kind::symmetric}};
  std::vector<Outcome> outcomes(pairs.size());
  const std::string base = "nm" + std::to_string(::getpid() % 100000);
  // Three pairs at a time: each pair is three nodes on its own namespaces.
  for (std::size_t wave = 0; wave < pairs.size(); wave += 3) {
    std::vector<std::thread> threads;
    for (std::size_t i = wave; i < std::min(wave + 3, pairs.size()); ++i) {
      threads.emplace_back([&, i] {
        outcomes[i] = run_pair(root_ / std::to_string(i), base + std::to_string(i),
                               pairs[i].first, pairs[i].second);
      });
    }
    for (std::thread& t : threads) t.join();
  }

  std::ostringstream table;
  table << "| A behind | B behind | outcome | first chat delivered after | pair run |\n";
  for (const Outcome& o : outcomes) {
    table << "| " << name(o.a) << " | " << name(o.b) << " | " << o.way << " | " << o.chat_ms
          << " ms | " << o.total_ms / 1000 << " s |\n";
  }
  std::cout << table.str();
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(std::string(name(o.a)) + " / " + name(o.b));
    EXPECT_EQ(o.failure, "");
    // Cone and plain routers let the probes through; a symmetric router
    // does too when the other side is reachable as it is (plain).
    const bool direct = o.a != Kind::symmetric && o.b != Kind::symmetric
                            ? true
                            : (o.a == Kind::plain || o.b == Kind::plain);
    EXPECT_EQ(o.way, direct ? "direct UDP route" : "relay circuit");
    EXPECT_GE(o.chat_ms, 0);
  }
}

}  // namespace
