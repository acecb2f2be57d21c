// NAT traversal on a simulated internet (tests/nat_hosts): a rendezvous
// node R on the public segment and, for every pair of router kinds, two
// nodes A and B, each behind a router of its own that routes plainly,
// masquerades (a cone NAT: one mapping per source) or masquerades
// fully-random (a symmetric NAT: a new mapping per destination). A looks B
// up through R and resolves it; the punch that follows must end in a
// direct UDP route, or, where no direct route can form, in a relay circuit
// through R; a chat from A must arrive either way. Prints the outcome of
// every pair.
//
// Mail over the same kinds of routers: A sends B five mails through its
// program bus with no way to B yet (the first one waits for the route
// recovery, the punch and the circuit), each exactly once in B's inbox with
// its receipt back at A. KIV_NAT_TRIALS=n repeats every pair n times and
// prints the latencies (median, p95, max); KIV_NAT_KEEP=1 keeps the node
// folders in /tmp. And a relay that dies after the
// first mail: the later mails find another way.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/store_connection.h"
#include "platform/files/files.h"
#include "tests/support/mail_rows.h"
#include "tests/support/mail_scenario.h"
#include "tests/support/nat_network.h"
#include "tests/support/rerur_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tests::RerurProcess;

using tests::env_int;
using tests::read_text;
using tests::wait_until;

std::string id_of(const fs::path& dir) { return read_text(dir / "identity.dat").substr(0, 32); }

std::string logs_of(const fs::path& dir) {
  const std::string id = id_of(dir);
  return read_text(dir / (id + ".log")) + read_text(dir / (id + ".debug.log"));
}

bool wait_for_log(const fs::path& dir, const std::regex& pattern,
                  std::chrono::milliseconds timeout = tests::scaled(30000ms)) {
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
  return wait_until([&] { return read_text(path).find(text) != std::string::npos; },
                    tests::scaled(60000ms));
}

using Kind = tests::NatKind;
using tests::NatNetwork;
const char* name(Kind k) { return tests::kind_name(k); }

struct Node {
  fs::path dir;
  std::unique_ptr<RerurProcess> process;
  std::string id;
};

struct Outcome {
  Kind a;
  Kind b;
  std::string way;  // "direct UDP route" or "relay circuit"
  long long chat_ms = -1;
  long long punch_ms = -1;  // from the resolve to the direct route or the circuit
  std::string failure;
};

// A looks B up through R, resolves it, and chats once the punch ended.
Outcome run_pair(Node& a, Node& b, const std::string& r_id, Kind kind_a, Kind kind_b) {
  Outcome out{kind_a, kind_b, "", -1, -1, ""};
  const auto fail = [&](const std::string& why, const fs::path& dir) {
    out.failure = why + "\n" + logs_of(dir);
    return out;
  };
  const auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  };
  RerurProcess& node_a = *a.process;
  bool resolved = false;
  for (int attempt = 0; attempt < 3 && !resolved; ++attempt) {
    (void)node_a.send("lookup " + b.id + "\r\n");
    if (!wait_for_log(a.dir,
                      std::regex(" LOOKUP_RESULT query=\\S+ target=" + b.id + " observer=" + r_id),
                      tests::scaled(15000ms))) {
      continue;
    }
    (void)node_a.send("resolve " + b.id + "\r\n");
    resolved =
        wait_for_log(a.dir, std::regex(" RESOLVE_DONE id=\\S+ target=" + b.id + " success=1"),
                     tests::scaled(15000ms));
  }
  if (!resolved) return fail("no resolve", a.dir);
  // The punch follows the resolve on its own.
  const auto resolved_at = Clock::now();
  const int way = wait_for_either(
      a.dir, std::regex(" PUNCH_DIRECT id=\\S+ peer=" + b.id + " endpoint="),
      std::regex(" AUTO_RELAY_ACTIVE circuit=\\S+ target=" + b.id), tests::scaled(40000ms));
  out.punch_ms = ms_since(resolved_at);
  if (way == 0) return fail("neither a direct route nor a relay circuit", a.dir);
  if (way == 1) {
    out.way = "direct UDP route";
    if (!wait_for_log(b.dir, std::regex(" PUNCH_DIRECT id=\\S+ peer=" + a.id + " endpoint="))) {
      return fail("B has no direct route", b.dir);
    }
    (void)node_a.send("punch " + b.id + "\r\n");
    if (!node_a.wait_for_output("[GUI_PUNCH] punch already direct target=" + b.id + "\n",
                                tests::scaled(15000ms))) {
      return fail("punch word: " + node_a.out(), a.dir);
    }
  } else {
    out.way = "relay circuit";
    if (!wait_for_log(a.dir, std::regex(" PUNCH_FALLBACK_RELAY target=" + b.id +
                                        " relay circuit opening: "))) {
      return fail("no fall-back", a.dir);
    }
    if (!wait_for_log(b.dir, std::regex(" AUTO_RELAY_EDGE circuit=\\S+ origin=" + a.id))) {
      return fail("B has no circuit end", b.dir);
    }
  }

  const std::string text = std::string("hello ") + name(kind_a) + " " + name(kind_b);
  const auto sent_at = Clock::now();
  (void)node_a.send("chat " + b.id + " " + text + "\r\n");
  if (!wait_for_log(b.dir, std::regex(" MESSAGE from " + a.id + " " + text),
                    tests::scaled(30000ms))) {
    return fail("chat did not arrive", b.dir);
  }
  out.chat_ms = ms_since(sent_at);
  if (way == 2 &&
      !wait_for_log(a.dir, std::regex(" AUTO_RELAY_DATA_TX circuit=\\S+ peer=" + b.id))) {
    return fail("the chat did not go by the circuit", a.dir);
  }
  return out;
}

class NatMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kiv_nat_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    if (env_int("KIV_NAT_KEEP", 0) == 0) fs::remove_all(root_);  // else kept to look into
  }
  fs::path root_;
};

// Every pair has its own A and B (hosts 2j-1 and 2j); all share R.
TEST_F(NatMatrix, EveryPairOfRouterKindsDeliversChat) {
  const std::vector<std::pair<Kind, Kind>> pairs = {
      {Kind::plain, Kind::plain},    {Kind::plain, Kind::cone},
      {Kind::cone, Kind::cone},      {Kind::symmetric, Kind::plain},
      {Kind::cone, Kind::symmetric}, {Kind::symmetric, Kind::symmetric}};
  std::vector<Kind> kinds;
  for (const auto& [a, b] : pairs) {
    kinds.push_back(a);
    kinds.push_back(b);
  }
  NatNetwork net("nm" + std::to_string(::getpid() % 100000), kinds);
  ASSERT_TRUE(net.ok());
  ASSERT_TRUE(net.closed());

  Node r{root_ / "r", nullptr, ""};
  fs::create_directories(r.dir);
  r.process = std::make_unique<RerurProcess>(r.dir, std::vector<std::string>{}, net.on("r"));
  ASSERT_TRUE(r.process->send("\r\n"));
  ASSERT_TRUE(r.process->wait_for_output("[PORT] using 40127\n", tests::scaled(120000ms)))
      << r.process->err();
  r.id = id_of(r.dir);

  // A short attempt window keeps the fall-back quick.
  const std::string rules = "punch_attempt_seconds=5\r\npunch_keepalive_seconds=5\r\n";
  std::vector<Node> nodes(kinds.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].dir = root_ / ("h" + std::to_string(i + 1));
    fs::create_directories(nodes[i].dir);
    ASSERT_TRUE(platform::files::write_file((nodes[i].dir / "network_rules.dat").string(), rules));
    ASSERT_TRUE(platform::files::write_file((nodes[i].dir / "bootstrap.dat").string(),
                                            r.id + " 10.200.0.1:40127\r\n"));
    nodes[i].process = std::make_unique<RerurProcess>(nodes[i].dir, std::vector<std::string>{},
                                                      net.on("h" + std::to_string(i + 1)));
    ASSERT_TRUE(nodes[i].process->send("\r\n"));
  }
  for (Node& n : nodes) {
    ASSERT_TRUE(n.process->wait_for_output("[PORT] using 40127\n", tests::scaled(120000ms)))
        << n.process->err();
    n.id = id_of(n.dir);
  }
  // R has met every node.
  for (Node& n : nodes) {
    ASSERT_TRUE(wait_for_file_text(r.dir / "softpeers.dat", n.id)) << logs_of(r.dir);
  }

  std::vector<Outcome> outcomes(pairs.size());
  std::vector<std::thread> threads;
  for (std::size_t j = 0; j < pairs.size(); ++j) {
    threads.emplace_back([&, j] {
      outcomes[j] = run_pair(nodes[2 * j], nodes[2 * j + 1], r.id, pairs[j].first, pairs[j].second);
    });
  }
  for (std::thread& t : threads) t.join();
  // The nodes' own stop is not under test here.
  for (Node& n : nodes) n.process->kill();
  r.process->kill();

  std::ostringstream table;
  table << "| A behind | B behind | outcome | resolve to route or circuit | chat delivered after |\n";
  for (const Outcome& o : outcomes) {
    table << "| " << name(o.a) << " | " << name(o.b) << " | " << o.way << " | " << o.punch_ms
          << " ms | " << o.chat_ms << " ms |\n";
  }
  std::cout << table.str();
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(std::string(name(o.a)) + " / " + name(o.b));
    EXPECT_EQ(o.failure, "");
    // Cone and plain routers let the probes through; a symmetric router
    // does too when the other side is reachable as it is (plain).
    const bool has_symmetric = o.a == Kind::symmetric || o.b == Kind::symmetric;
    const bool direct = !has_symmetric || o.a == Kind::plain || o.b == Kind::plain;
    EXPECT_EQ(o.way, direct ? "direct UDP route" : "relay circuit");
    EXPECT_GE(o.chat_ms, 0);
  }
}

// ---------------------------------------------------------------------------
// Mail behind NAT routers

// The value at share `p` of `v`, -1 for none (shown as "-").
double share(const std::vector<double>& v, double p) {
  return v.empty() ? -1 : tests::percentile(v, p);
}

std::string seconds_text(double s) {
  if (s < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

// A "send" row on the node's program bus, as a finance program writes one.
bool insert_mail_row(const fs::path& dir, const std::string& row_id, const std::string& to,
                     const std::string& body) {
  base::StoreConnection bus;
  return tests::open_node_bus(bus, dir) && tests::insert_send_row(bus, row_id, to, body);
}

// The inbox files of `dir` whose body is `body`.
std::vector<fs::path> inbox_files_with(const fs::path& dir, const std::string& body) {
  std::vector<fs::path> found;
  for (const fs::path& file : tests::files_of(dir / "mail" / "inbox", ".json")) {
    if (read_text(file).find("\"body\": \"" + body + "\"") != std::string::npos) {
      found.push_back(file);
    }
  }
  return found;
}

// One mail of a run: sent at `inserted` (Unix seconds), in the inbox at
// `arrived`, under `mail_id`.
struct SentMail {
  std::string body;
  double inserted = 0;
  double arrived = -1;
  std::string mail_id;
  int copies = 0;
  bool receipt = false;
};

// A node on a test host: its directory, process and id.
struct MailHost {
  std::string host;
  fs::path dir;
  std::unique_ptr<RerurProcess> process;
  std::string id;
};

// The rules of every node: a short punch window keeps the fall-back quick.
const char kShortPunchRules[] = "punch_attempt_seconds=5\r\npunch_keepalive_seconds=5\r\n";

bool start_mail_host(MailHost& n, const NatNetwork& net, const std::string& bootstrap,
                     std::vector<std::string> extra = {}) {
  fs::create_directories(n.dir);
  if (!platform::files::write_file((n.dir / "network_rules.dat").string(), kShortPunchRules) ||
      (!bootstrap.empty() &&
       !platform::files::write_file((n.dir / "bootstrap.dat").string(), bootstrap))) {
    return false;
  }
  n.process = std::make_unique<RerurProcess>(n.dir, std::move(extra), net.on(n.host));
  if (!n.process->send("\r\n") ||
      !n.process->wait_for_output("[PORT] using 40127\n", tests::scaled(120000ms))) {
    return false;
  }
  n.id = id_of(n.dir);
  // The bus is open once the node serves it.
  return wait_until([&] { return fs::exists(n.dir / "program_bus.sqlite"); },
                    tests::scaled(30000ms));
}

// Sends `mail` from A to B and waits until it is in B's inbox; false at
// the deadline.
bool send_and_wait(const MailHost& a, const MailHost& b, SentMail& mail, const std::string& row_id,
                   std::chrono::milliseconds deadline) {
  mail.inserted = tests::unix_now();
  if (!insert_mail_row(a.dir, row_id, b.id, mail.body)) return false;
  std::vector<fs::path> files;
  if (!wait_until([&] { return !(files = inbox_files_with(b.dir, mail.body)).empty(); },
                  deadline)) {
    return false;
  }
  mail.arrived = tests::mtime_of(files.front());
  mail.mail_id = files.front().stem().string();
  return true;
}

// Every mail once in B's inbox and its receipt at A; describes what is not.
std::string check_once_with_receipts(const MailHost& a, const MailHost& b,
                                     std::vector<SentMail>& mails) {
  (void)wait_until(
      [&] {
        for (const SentMail& m : mails) {
          if (m.mail_id.empty() ||
              !fs::exists(a.dir / "mail" / "receipts" / ("receipt_" + m.mail_id + ".json"))) {
            return false;
          }
        }
        return true;
      },
      tests::scaled(120000ms));
  std::this_thread::sleep_for(2s);  // a late second copy shows up meanwhile
  std::string problems;
  for (SentMail& m : mails) {
    m.copies = static_cast<int>(inbox_files_with(b.dir, m.body).size());
    m.receipt = !m.mail_id.empty() &&
                fs::exists(a.dir / "mail" / "receipts" / ("receipt_" + m.mail_id + ".json"));
    if (m.copies != 1) problems += m.body + ": " + std::to_string(m.copies) + " copies\n";
    if (!m.receipt) problems += m.body + ": no receipt at A\n";
  }
  return problems;
}

std::string row_id(int n) {
  char id[64];
  std::snprintf(id, sizeof id, "local-mail-%032d", n);
  return id;
}

struct PairRun {
  Kind a;
  Kind b;
  std::vector<double> first;  // seconds, one per trial
  std::vector<double> later;
  int lost = 0;
  int doubled = 0;
  std::string failure;
};

// One trial of a pair: fresh nodes A and B, five mails from A to B.
void run_mail_trial(PairRun& run, const NatNetwork& net, const fs::path& root, int pair, int trial,
                    const std::string& bootstrap) {
  MailHost a{"h" + std::to_string(2 * pair + 1),
             root / ("t" + std::to_string(trial)) / ("p" + std::to_string(pair)) / "a", nullptr,
             ""};
  MailHost b{"h" + std::to_string(2 * pair + 2), a.dir.parent_path() / "b", nullptr, ""};
  const auto fail = [&](const std::string& why, const MailHost& n) {
    run.failure += "trial " + std::to_string(trial) + ": " + why + "\n" + logs_of(n.dir);
  };
  if (!start_mail_host(a, net, bootstrap) || !start_mail_host(b, net, bootstrap)) {
    fail("no start", a);
  } else if (!wait_for_file_text(root / "r" / "softpeers.dat", b.id) ||
             !wait_for_file_text(root / "r" / "softpeers.dat", a.id)) {
    fail("R has not met both", b);
  } else {
    std::vector<SentMail> mails(5);
    for (std::size_t m = 0; m < mails.size(); ++m) {
      mails[m].body = std::string("nat mail ") + name(run.a) + " " + name(run.b) + " t" +
                      std::to_string(trial) + " m" + std::to_string(m + 1);
      const int id = (pair * 1000 + trial) * 10 + static_cast<int>(m);
      if (!send_and_wait(a, b, mails[m], row_id(id),
                         m == 0 ? tests::scaled(90000ms) : tests::scaled(60000ms))) {
        ++run.lost;
        fail(mails[m].body + " did not arrive", a);
        break;
      }
      const double took = std::max(0.0, mails[m].arrived - mails[m].inserted);
      (m == 0 ? run.first : run.later).push_back(took);
    }
    const std::string problems = check_once_with_receipts(a, b, mails);
    for (const SentMail& m : mails) {
      if (m.copies > 1) ++run.doubled;
    }
    if (!problems.empty()) fail(problems, b);
  }
  if (a.process) a.process->kill();
  if (b.process) b.process->kill();
}

// A and B behind cone routers reach each other through a circuit of R2 or
// R3 (both rendezvous, neither a custodian). The relay of the first mail
// is killed: the punched route between A and B stays, but a mail never
// fits a datagram, so the later mails must find a circuit through the
// other one. Hosts: R2, R3 public, A and B behind cone routers.
struct RelayRun {
  std::vector<SentMail> mails = std::vector<SentMail>(5);
  std::string killed;
  std::string failure;
};

void run_relay_death(RelayRun& run, const NatNetwork& net, const fs::path& root,
                     const std::vector<std::string>& hosts) {
  MailHost r2{hosts[0], root / "relay" / "r2", nullptr, ""};
  MailHost r3{hosts[1], root / "relay" / "r3", nullptr, ""};
  MailHost a{hosts[2], root / "relay" / "a", nullptr, ""};
  MailHost b{hosts[3], root / "relay" / "b", nullptr, ""};
  const auto stop_all = [&] {
    for (MailHost* m : {&r2, &r3, &a, &b}) {
      if (m->process) m->process->kill();
    }
  };
  const auto end = [&](const std::string& why, const MailHost& n) {
    run.failure += why + "\n" + logs_of(n.dir);
    stop_all();
  };
  if (!start_mail_host(r2, net, "") || !start_mail_host(r3, net, "")) return end("no start", r2);
  const std::string bootstrap = r2.id + " " + net.address(r2.host) + ":40127\r\n" + r3.id + " " +
                                net.address(r3.host) + ":40127\r\n";
  if (!start_mail_host(a, net, bootstrap) || !start_mail_host(b, net, bootstrap)) {
    return end("no start", a);
  }
  for (const MailHost* relay : {&r2, &r3}) {
    for (const MailHost* n : {&a, &b}) {
      if (!wait_for_file_text(relay->dir / "softpeers.dat", n->id)) {
        return end("a relay has not met A and B", *relay);
      }
    }
  }
  for (std::size_t m = 0; m < run.mails.size(); ++m) {
    run.mails[m].body = "relay dies mail " + std::to_string(m + 1);
  }
  if (!send_and_wait(a, b, run.mails[0], row_id(900001), tests::scaled(90000ms))) {
    return end("the first mail did not arrive", a);
  }
  std::smatch found;
  const std::string log = logs_of(a.dir);
  if (!std::regex_search(
          log, found, std::regex(" AUTO_RELAY_OPEN circuit=\\S+ target=" + b.id + " via=(\\S+)"))) {
    return end("the first mail went by no circuit", a);
  }
  MailHost& relay = found[1].str() == r2.id ? r2 : r3;
  const MailHost& other = &relay == &r2 ? r3 : r2;
  if (found[1].str() != relay.id) return end("a circuit through neither relay", a);
  relay.process->kill();
  run.killed = relay.host;
  for (std::size_t m = 1; m < run.mails.size(); ++m) {
    if (!send_and_wait(a, b, run.mails[m], row_id(900001 + static_cast<int>(m)),
                       tests::scaled(90000ms))) {
      return end(run.mails[m].body + " did not arrive", a);
    }
  }
  run.failure += check_once_with_receipts(a, b, run.mails);
  // The later mails went by a circuit through the relay that lives, opened
  // by A or by B (whose receipts wait for A).
  const auto circuit_via_other = [&](const MailHost& from, const MailHost& to) {
    return std::regex_search(
        logs_of(from.dir),
        std::regex(" AUTO_RELAY_OPEN circuit=\\S+ target=" + to.id + " via=" + other.id));
  };
  if (!circuit_via_other(a, b) && !circuit_via_other(b, a)) {
    run.failure += "no circuit through the other relay\n" + logs_of(a.dir);
  }
  stop_all();
}

// Each pair has its own A and B (hosts 2j+1 and 2j+2), fresh for every
// trial; all share R, which is no custodian: the mail needs a way to B.
// Beside the first trial the relay of a circuit dies (its own four hosts).
TEST_F(NatMatrix, FiveMailsAPairArriveOnceBehindEveryKindOfRouter) {
  const std::vector<std::pair<Kind, Kind>> pairs = {{Kind::plain, Kind::plain},
                                                    {Kind::plain, Kind::cone},
                                                    {Kind::cone, Kind::cone},
                                                    {Kind::cone, Kind::symmetric},
                                                    {Kind::symmetric, Kind::symmetric}};
  const int trials = std::max(1, env_int("KIV_NAT_TRIALS", 1));
  std::vector<Kind> kinds;
  for (const auto& [a, b] : pairs) {
    kinds.push_back(a);
    kinds.push_back(b);
  }
  std::vector<std::string> relay_hosts;
  for (Kind k : {Kind::open, Kind::open, Kind::cone, Kind::cone}) {
    kinds.push_back(k);
    relay_hosts.push_back("h" + std::to_string(kinds.size()));
  }
  NatNetwork net("natw" + std::to_string(::getpid() % 10000), kinds);
  ASSERT_TRUE(net.ok());
  ASSERT_TRUE(net.closed());
  MailHost r{"r", root_ / "r", nullptr, ""};
  ASSERT_TRUE(start_mail_host(r, net, "")) << (r.process ? r.process->err() : "");
  const std::string bootstrap = r.id + " 10.200.0.1:40127\r\n";

  RelayRun relay;
  std::thread relay_thread([&] { run_relay_death(relay, net, root_, relay_hosts); });
  std::vector<PairRun> runs;
  for (const auto& [a, b] : pairs) runs.push_back(PairRun{a, b, {}, {}, 0, 0, ""});
  for (int trial = 0; trial < trials; ++trial) {
    std::vector<std::thread> threads;
    for (std::size_t j = 0; j < pairs.size(); ++j) {
      threads.emplace_back(
          [&, j] { run_mail_trial(runs[j], net, root_, static_cast<int>(j), trial, bootstrap); });
    }
    for (std::thread& t : threads) t.join();
  }
  relay_thread.join();
  r.process->kill();

  std::ostringstream table;
  table << "| A behind | B behind | trials | first mail median | p95 | max | later mails median "
           "| max | lost | doubled |\n| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- "
           "|\n";
  for (const PairRun& run : runs) {
    table << "| " << name(run.a) << " | " << name(run.b) << " | " << trials << " | "
          << seconds_text(share(run.first, 0.5)) << " | "
          << seconds_text(share(run.first, 0.95)) << " | "
          << seconds_text(share(run.first, 1.0)) << " | "
          << seconds_text(share(run.later, 0.5)) << " | "
          << seconds_text(share(run.later, 1.0)) << " | " << run.lost << " | " << run.doubled
          << " |\n";
  }
  table << "\ncone / cone, the relay of the first mail (" << relay.killed
        << ") killed after it:\n\n| mail | took |\n| --- | --- |\n";
  for (std::size_t m = 0; m < relay.mails.size(); ++m) {
    const SentMail& mail = relay.mails[m];
    table << "| " << m + 1 << " | "
          << seconds_text(mail.arrived < 0 ? -1 : mail.arrived - mail.inserted) << " |\n";
  }
  std::cout << table.str();
  for (const PairRun& run : runs) {
    SCOPED_TRACE(std::string(name(run.a)) + " / " + name(run.b));
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.lost, 0);
    EXPECT_EQ(run.doubled, 0);
  }
  EXPECT_EQ(relay.failure, "") << "the relay that died";
}

}  // namespace
