// Strangers from 700 addresses against one node A on a bridge of test
// hosts: every address sends 118.5 packets a minute (within its own budget
// of costly work), each from a new made-up id on a connection of its own,
// for a minute: CHATs in one case, CRYPTO_OFFERs in the other. Meanwhile a
// genuine peer B mails A once a second and a genuine newcomer N starts and
// offers A a strong secret. A's threads and memory stay near idle, its CPU
// is idle again soon after, every mail arrives within 2 s and the
// newcomer's offer is taken.
//
// Hosts: A 10.201.0.1, B .2, N .3 and the attacker .4, which holds the 700
// addresses 10.202.0.0/16 (the others route them to it); the attacker is
// tests/many_sources_flood, run in its namespace. KIV_MANY_SOURCES_SECONDS
// shortens the flood for a quick run, KIV_MANY_SOURCES the addresses.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "platform/proc/proc.h"
#include "tests/support/mail_rows.h"
#include "tests/support/mail_scenario.h"
#include "tests/support/process_watch.h"
#include "tests/support/rerur_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"

namespace {

using namespace tests;
namespace proc = platform::proc;

// What A may cost beside its idle figures, whatever the flood.
constexpr long kExtraThreads = 64;
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every allocation carries a header and redzones and
// is rounded up into a size class, so the same live memory takes about
// four times the room (a chat flood: +26 MB optimised, +105 MB here).
constexpr long kExtraMemoryKib = 4 * 32 * 1024;
#else
constexpr long kExtraMemoryKib = 32 * 1024;
#endif
// A's promises under the flood: every genuine mail in A's inbox within
// this of its send, asserted as it is; and, on the time scale, idle again
// this long after the flood's last packet went and the newcomer's offer
// taken within this of its listening.
constexpr auto kMailArrives = 2s;
constexpr auto kIdleAgain = 10s;
constexpr auto kNewcomerTaken = 10s;
// The flood: each address's pace, and the budget it stays within: at most
// this many costly packets in any minute (the node counts 120 units a
// minute per address).
constexpr int kSources = 700;
constexpr double kPerMinute = 118.5;
constexpr std::size_t kMostPerSourceMinute = 119;
constexpr int kFloodSeconds = 60;
// The attacker keeps its pace (it opens 99 % of its connections within
// this of their time, on the time scale) and the node takes them: at least
// this share of the connections is accepted.
constexpr auto kLagP99 = 100ms;
constexpr double kAcceptedShare = 0.95;
// Hosts.
constexpr int kA = 1;
constexpr int kB = 2;
constexpr int kN = 3;
constexpr int kAttacker = 4;
constexpr char kPort[] = "40127";

// "key=value" words of one line.
std::map<std::string, std::string> fields_of(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const std::size_t eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return fields;
}

double number(const std::map<std::string, std::string>& fields, const std::string& key) {
  const auto found = fields.find(key);
  return found == fields.end() ? -1 : std::atof(found->second.c_str());
}

// What a growing file holds after its first `offset` bytes.
std::string read_from(const fs::path& path, std::size_t offset) {
  std::ifstream file(path, std::ios::binary);
  if (!file.seekg(static_cast<std::streamoff>(offset))) return {};
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Follows a log that the node rotates (to "<log>.old") while it grows
// fast, reading only what is new.
class LogFollower {
 public:
  explicit LogFollower(fs::path log) : log_(std::move(log)) {}
  // True once a line holding `needle` was written.
  bool saw(const std::string& needle) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(log_, ec);
    if (ec) return false;
    if (size < read_) {
      tail_ += read_from(fs::path(log_.string() + ".old"), read_);
      read_ = 0;
    }
    const std::string text = read_from(log_, read_);
    read_ += text.size();
    tail_ += text;
    const bool found = tail_.find(needle) != std::string::npos;
    const std::size_t cut = tail_.rfind('\n');
    if (cut != std::string::npos) tail_.erase(0, cut + 1);
    return found;
  }

 private:
  fs::path log_;
  std::size_t read_ = 0;
  std::string tail_;  // a line not yet ended
};

// tests/many_sources_flood in the attacker's namespace.
class Attacker : public PipedChild {
 public:
  Attacker(const TestHosts& hosts, const std::string& to, const std::string& kind, int sources,
           double per_minute, int seconds)
      : PipedChild(spawn_options(hosts, to, kind, sources, per_minute, seconds)) {}
  // The figures of its "[ATTACK] done" line, as text and as fields.
  std::string done_line() const {
    const std::size_t at = out().find(kDone);
    if (at == std::string::npos) return {};
    return out().substr(at + kDone.size(), out().find('\n', at) - at - kDone.size());
  }
  std::map<std::string, std::string> figures() const { return fields_of(done_line()); }
  std::string output() const { return out() + err(); }

 private:
  static constexpr std::string_view kDone = "[ATTACK] done ";
  static proc::SpawnOptions spawn_options(const TestHosts& hosts, const std::string& to,
                                          const std::string& kind, int sources, double per_minute,
                                          int seconds) {
    const std::string folder = proc::executable_path().value_or("./x");
    proc::SpawnOptions options;
    options.argv = hosts.exec_prefix(kAttacker);
    for (const std::string& arg :
         {fs::path(folder).parent_path().string() + "/many_sources_flood", std::string("--target"),
          hosts.address(kA), std::string("--port"), std::string(kPort), std::string("--to"), to,
          std::string("--kind"), kind, std::string("--sources"), std::to_string(sources),
          std::string("--per-minute"), std::to_string(per_minute), std::string("--seconds"),
          std::to_string(seconds)}) {
      options.argv.push_back(arg);
    }
    options.search_path = true;
    return options;
  }
};

struct Mail {
  double sent = 0;     // Unix seconds
  double arrived = 0;  // the inbox file's time; 0 when it never came
};

struct Newcomer {
  double listening_s = -1;  // from its start
  double offer_sent_s = -1;
  double taken_s = -1;     // A applied the offer
  double accepted_s = -1;  // N had A's answer
};

// A sanitizer build holds freed memory back in a quarantine (256 MB by
// default) that a flood of short-lived buffers fills, whatever the node
// keeps; the bound is on what the node keeps, so the nodes run with a
// small quarantine (and short allocation stacks, which keep the records of
// thousands of threads small). The sanitizers stay on.
class ManySources : public ::testing::Test {
 protected:
  ManySources() {
    const char* old = std::getenv("ASAN_OPTIONS");
    const std::string options = old != nullptr && *old != '\0' ? std::string(old) + ":" : "";
    setenv(
        "ASAN_OPTIONS",
        (options + "quarantine_size_mb=8:thread_local_quarantine_size_kb=64:malloc_context_size=2")
            .c_str(),
        1);
  }
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kiv_many_" + std::to_string(rd()) + std::to_string(rd()));
    for (const char* name : {"a", "b", "n"}) fs::create_directories(root_ / name);
    hosts_ = std::make_unique<TestHosts>(4);
    hosts_->add_aliases(kAttacker, sources_);
    a_id_ = make_identity(root_ / "a");
    b_id_ = make_identity(root_ / "b");
    n_id_ = make_identity(root_ / "n");
    const std::string a_entry = a_id_ + " " + hosts_->address(kA) + ":" + kPort + "\r\n";
    for (const char* name : {"b", "n"}) {
      ASSERT_TRUE(platform::files::write_file((root_ / name / "bootstrap.dat").string(), a_entry));
    }
  }
  void TearDown() override {
    if (!std::getenv("KIV_KEEP_SCENARIO")) fs::remove_all(root_);
  }

  std::unique_ptr<RerurProcess> start_on(int host, const char* name) {
    auto node = std::make_unique<RerurProcess>(root_ / name, std::vector<std::string>{},
                                               hosts_->exec_prefix(host));
    EXPECT_TRUE(node->send("\r\n"));
    EXPECT_TRUE(node->wait_for_output(std::string("[PORT] using ") + kPort))
        << node->out() << node->err();
    return node;
  }
  static void stop(RerurProcess& node, const char* name) {
    EXPECT_TRUE(node.send("stop\r\n"));
    EXPECT_EQ(node.wait_exit(), 0) << name << " did not stop: " << node.err();
  }
  fs::path inbox() const { return root_ / "a" / "mail" / "inbox"; }
  std::string log_of(const char* name, const std::string& id) const {
    return read_text(root_ / name / (id + ".log")) + read_text(root_ / name / (id + ".debug.log"));
  }

  // B mails A once a second from now until `stop`; each mail's send time.
  std::vector<Mail> mail_every_second(RerurProcess& b, const std::atomic<bool>& stop) {
    std::vector<Mail> mails;
    const auto start = Clock::now();
    while (!stop) {
      const int k = static_cast<int>(mails.size());
      std::this_thread::sleep_until(start + std::chrono::seconds(k));
      if (stop) break;
      mails.push_back(Mail{unix_now(), 0});
      EXPECT_TRUE(b.send("mail " + a_id_ + " genuine mail #" + std::to_string(k) + "#\r\n"));
      (void)b.wait_for_output("\x01", 0ms);  // keeps B's output pipe empty
    }
    return mails;
  }

  // Fills in each mail's arrival from the inbox files' times.
  void find_arrivals(std::vector<Mail>& mails) const {
    for (const fs::path& file : files_of(inbox(), ".json")) {
      const std::string text = read_text(file);
      const std::size_t at = text.find("genuine mail #");
      if (at == std::string::npos) continue;
      const auto k = static_cast<std::size_t>(std::atoi(text.c_str() + at + 14));
      if (k < mails.size()) mails[k].arrived = mtime_of(file);
    }
  }
  std::size_t arrived(const std::vector<Mail>& mails) const {
    std::size_t n = 0;
    for (const fs::path& file : files_of(inbox(), ".json")) {
      n += read_text(file).find("genuine mail #") != std::string::npos ? 1 : 0;
    }
    return std::min(n, mails.size());
  }

  // N starts, offers A a strong secret once it has a way there, and waits
  // until A applied it and N had A's answer.
  Newcomer newcomer(std::unique_ptr<RerurProcess>& n) {
    Newcomer figures;
    const auto start = Clock::now();
    const auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    // Followed from before the offer: A's log rotates fast under the flood.
    LogFollower a_log(root_ / "a" / (a_id_ + ".debug.log"));
    LogFollower n_log(root_ / "n" / (n_id_ + ".debug.log"));
    const std::string taken = " CRYPTO_OFFER_RX crypto peer=" + n_id_;
    const std::string accepted = " CRYPTO_ACCEPT_RX crypto peer=" + a_id_;
    const auto follow = [&] {
      if (figures.taken_s < 0 && a_log.saw(taken)) figures.taken_s = since();
      if (figures.accepted_s < 0 && n_log.saw(accepted)) figures.accepted_s = since();
    };
    follow();
    n = start_on(kN, "n");
    figures.listening_s = since();
    const auto end = Clock::now() + scaled(kNewcomerTaken) + scaled(20s);
    const std::string sent = "[GUI_CRYPTO_OFFER] sent " + a_id_;
    const std::string pending = "[GUI_CRYPTO_OFFER] pending_no_route " + a_id_;
    // Asked again only while no offer went: an offer that went is the one
    // A must take.
    while (Clock::now() < end) {
      const std::size_t from = n->out().size();
      EXPECT_TRUE(n->send("secret " + a_id_ + " newcomer-word\r\n"));
      bool went = false;
      (void)wait_until(
          [&] {
            (void)n->wait_for_output("\x01", 50ms);
            follow();
            went = n->out().find(sent, from) != std::string::npos;
            return went || n->out().find(pending, from) != std::string::npos;
          },
          scaled(10s));
      if (went) {
        figures.offer_sent_s = since();
        break;
      }
      std::this_thread::sleep_for(1s);
    }
    if (figures.offer_sent_s < 0) return figures;
    while (Clock::now() < end && (figures.taken_s < 0 || figures.accepted_s < 0)) {
      follow();
      (void)n->wait_for_output("\x01", 100ms);
    }
    return figures;
  }

  void run(const std::string& kind) {
    const int seconds = env_int("KIV_MANY_SOURCES_SECONDS", kFloodSeconds);
    auto a = start_on(kA, "a");
    auto b = start_on(kB, "b");
    ASSERT_TRUE(b->send("mail " + a_id_ + " before the flood\r\n"));
    ASSERT_TRUE(wait_until([&] { return count_files(inbox(), ".json") == 1; }, scaled(60s)))
        << log_of("b", b_id_);
    const int pid = a->pid();
    auto drain = std::make_unique<OutputDrain>(*a);

    // A few strangers first: the sanitizer's allocator and stack records
    // grow once when the node's paths for strangers first run, and idle is
    // measured after that.
    {
      Attacker warm_up(*hosts_, a_id_, kind, sources_, 6, 2);
      EXPECT_EQ(warm_up.wait_exit(scaled(120s)), 0) << warm_up.output();
    }
    std::this_thread::sleep_for(scaled(5s));
    const ProcessFigures idle = measure(pid);

    PeakWatch peak(pid);
    Attacker attacker(*hosts_, a_id_, kind, sources_, kPerMinute, seconds);
    ASSERT_TRUE(attacker.wait_for_output("[ATTACK] started", scaled(120s))) << attacker.output();
    const auto flood_start = Clock::now();
    std::atomic<bool> stop_mail{false};
    std::vector<Mail> mails;
    std::thread mailer([&] { mails = mail_every_second(*b, stop_mail); });
    std::unique_ptr<RerurProcess> n;
    Newcomer joined;
    std::thread newcomer_thread([&] {
      std::this_thread::sleep_until(flood_start + std::chrono::seconds(seconds) / 3);
      joined = newcomer(n);
    });
    EXPECT_TRUE(attacker.wait_for_output("[ATTACK] last_sent",
                                         scaled(std::chrono::seconds(seconds)) + scaled(60s)))
        << attacker.output();
    const auto flood_end = Clock::now();
    stop_mail = true;
    mailer.join();

    // Idle again: the first 1 s window after the flood's end whose load is
    // near idle.
    const double idle_limit = std::max(0.10, 2 * idle.cores + 0.05);
    double idle_after_s = -1;
    double last_load = 0;
    while (Clock::now() - flood_end < scaled(30s)) {
      last_load = cpu_load(pid, 1000ms);
      if (last_load <= idle_limit) {
        idle_after_s = std::chrono::duration<double>(Clock::now() - flood_end).count();
        break;
      }
    }
    const ProcessFigures after = measure(pid);
    peak.finish();
    EXPECT_EQ(attacker.wait_exit(scaled(60s)), 0) << attacker.output();
    newcomer_thread.join();
    (void)wait_until([&] { return arrived(mails) == mails.size(); }, scaled(30s));
    find_arrivals(mails);

    std::vector<double> latencies;
    std::size_t lost = 0;
    std::size_t late = 0;
    const double bound = std::chrono::duration<double>(kMailArrives).count();
    for (const Mail& m : mails) {
      if (m.arrived == 0) {
        ++lost;
        continue;
      }
      latencies.push_back(m.arrived - m.sent);
      if (m.arrived - m.sent > bound) ++late;
    }
    const std::map<std::string, std::string> flood = attacker.figures();
    std::cout << "[MANY] kind=" << kind << " sources=" << sources_ << " per_minute=" << kPerMinute
              << " seconds=" << seconds
              << " flood_s=" << std::chrono::duration<double>(flood_end - flood_start).count()
              << "\n"
              << "[MANY] attacker " << attacker.done_line() << "\n"
              << "[MANY] A idle threads=" << idle.threads << " rss_kib=" << idle.rss_kib
              << " descriptors=" << idle.descriptors << " cores=" << idle.cores << "\n"
              << "[MANY] A peak threads=" << peak.threads() << " rss_kib=" << peak.rss_kib()
              << " descriptors=" << peak.descriptors() << "\n"
              << "[MANY] A after idle_after_s=" << idle_after_s << " last_load=" << last_load
              << " idle_limit=" << idle_limit << " then threads=" << after.threads
              << " rss_kib=" << after.rss_kib << " descriptors=" << after.descriptors
              << " cores=" << after.cores << "\n"
              << "[MANY] mail sent=" << mails.size() << " arrived=" << latencies.size()
              << " lost=" << lost << " late=" << late
              << " latency_p50_s=" << percentile(latencies, 0.5)
              << " latency_max_s=" << percentile(latencies, 1.0) << "\n"
              << "[MANY] newcomer listening_s=" << joined.listening_s
              << " offer_sent_s=" << joined.offer_sent_s << " taken_s=" << joined.taken_s
              << " accepted_s=" << joined.accepted_s << std::endl;

    // The flood itself: each address within its minute's budget, on time,
    // and taken by the node.
    EXPECT_FALSE(flood.empty()) << attacker.output();
    EXPECT_LE(number(flood, "most_per_source_minute"), static_cast<double>(kMostPerSourceMinute));
    EXPECT_LE(number(flood, "lag_p99_ms"), static_cast<double>(scaled(kLagP99).count()))
        << "the attacker fell behind its pace";
    EXPECT_GE(number(flood, "connected"), kAcceptedShare * number(flood, "planned"))
        << "the node did not take the flood's connections";
    // The node.
    EXPECT_LE(peak.threads(), idle.threads + kExtraThreads);
    EXPECT_LE(peak.rss_kib(), idle.rss_kib + kExtraMemoryKib);
    EXPECT_GE(idle_after_s, 0) << "A never went idle";
    EXPECT_LE(idle_after_s, std::chrono::duration<double>(scaled(kIdleAgain)).count());
    EXPECT_GE(mails.size(), static_cast<std::size_t>(seconds) - 1);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(late, 0u);
    EXPECT_GE(joined.offer_sent_s, 0) << "the newcomer's offer never went";
    EXPECT_GE(joined.taken_s, 0) << "A never took the newcomer's offer";
    EXPECT_LE(joined.taken_s - joined.listening_s,
              std::chrono::duration<double>(scaled(kNewcomerTaken)).count());
    EXPECT_GE(joined.accepted_s, 0) << "the newcomer never had A's answer";

    drain.reset();
    if (n) stop(*n, "N");
    stop(*b, "B");
    stop(*a, "A");
  }

  const int sources_ = env_int("KIV_MANY_SOURCES", kSources);
  fs::path root_;
  std::unique_ptr<TestHosts> hosts_;
  std::string a_id_;
  std::string b_id_;
  std::string n_id_;
};

TEST_F(ManySources, ChatsFrom700AddressesLeaveTheNodeNearIdle) { run("chat"); }

TEST_F(ManySources, CryptoOffersFrom700AddressesLeaveTheNodeNearIdle) { run("offer"); }

}  // namespace
