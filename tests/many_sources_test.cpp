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

#include "tests/support/many_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_watch.h"
#include "tests/support/time_scale.h"

namespace {

using namespace tests;

// A's CPU is near idle again this long after the flood's last packet went
// (on the time scale).
constexpr auto kIdleAgain = 10s;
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

// tests/many_sources_flood in the attacker's namespace.
class Attacker : public AttackerProgram {
 public:
  Attacker(const TestHosts& hosts, const std::string& to, const std::string& kind, int sources,
           double per_minute, int seconds)
      : AttackerProgram(hosts, "many_sources_flood",
                        {"--target", hosts.address(kHostA), "--port", kNodePort, "--to", to,
                         "--kind", kind, "--sources", std::to_string(sources), "--per-minute",
                         std::to_string(per_minute), "--seconds", std::to_string(seconds)},
                        "[ATTACK] done ") {}
};

class ManySources : public ManySourcesScenario {
 protected:
  ManySources() : ManySourcesScenario(env_int("KIV_MANY_SOURCES", kSources)) {}

  // One flood of each kind in turn, the newcomer joining during the first;
  // A's figures hold over all of them against one idle measure.
  void run(const std::vector<std::string>& kinds) {
    const int seconds = env_int("KIV_MANY_SOURCES_SECONDS", kFloodSeconds);
    auto a = start_on(kHostA, "a");
    auto b = start_on(kHostB, "b");
    ASSERT_TRUE(b->send("mail " + a_id_ + " before the flood\r\n"));
    ASSERT_TRUE(wait_until([&] { return count_files(inbox(), ".json") == 1; }, scaled(60s)))
        << log_of("b", b_id_);
    const int pid = a->pid();
    auto drain = std::make_unique<OutputDrain>(*a);

    // A few strangers first: the sanitizer's allocator and stack records
    // grow once when the node's paths for strangers first run, and idle is
    // measured after that.
    for (const std::string& kind : kinds) {
      Attacker warm_up(*hosts_, a_id_, kind, sources_, 6, 2);
      EXPECT_EQ(warm_up.wait_exit(scaled(120s)), 0) << warm_up.output();
    }
    std::this_thread::sleep_for(scaled(5s));
    const ProcessFigures idle = measure(pid);

    PeakWatch peak(pid);
    std::unique_ptr<RerurProcess> n;
    for (std::size_t round = 0; round < kinds.size(); ++round) {
      flood(pid, kinds[round], seconds, idle, peak, round == 0 ? &n : nullptr, b);
    }
    peak.finish();
    std::cout << "[MANY] A peak threads=" << peak.threads() << " rss_kib=" << peak.rss_kib()
              << " descriptors=" << peak.descriptors() << std::endl;
    EXPECT_LE(peak.threads(), idle.threads + kExtraThreads);
    EXPECT_LE(peak.rss_kib(), idle.rss_kib + kExtraMemoryKib);

    drain.reset();
    if (n) stop(*n, "N");
    stop(*b, "B");
    stop(*a, "A");
  }

  // One minute's flood of `kind`, B mailing A throughout; a newcomer joins
  // a third of the way in when `newcomer_process` is given.
  void flood(int pid, const std::string& kind, int seconds, const ProcessFigures& idle,
             const PeakWatch& peak, std::unique_ptr<RerurProcess>* newcomer_process,
             std::unique_ptr<RerurProcess>& b) {
    Attacker attacker(*hosts_, a_id_, kind, sources_, kPerMinute, seconds);
    ASSERT_TRUE(attacker.wait_for_output("[ATTACK] started", scaled(120s))) << attacker.output();
    const auto flood_start = Clock::now();
    std::atomic<bool> stop_mail{false};
    std::vector<Mail> mails;
    std::thread mailer([&] { mails = mail_every_second(b, stop_mail); });
    Newcomer joined;
    std::thread newcomer_thread([&] {
      if (!newcomer_process) return;
      std::this_thread::sleep_until(flood_start + std::chrono::seconds(seconds) / 3);
      joined = newcomer(*newcomer_process);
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
    EXPECT_EQ(attacker.wait_exit(scaled(60s)), 0) << attacker.output();
    newcomer_thread.join();
    (void)wait_until([&] { return arrived(mails) == mails.size(); }, scaled(30s));
    find_arrivals(mails);

    const MailFigures mail = mail_figures(mails);
    const std::map<std::string, std::string> flood = attacker.figures();
    std::cout << "[MANY] kind=" << kind << " sources=" << sources_ << " per_minute=" << kPerMinute
              << " seconds=" << seconds
              << " flood_s=" << std::chrono::duration<double>(flood_end - flood_start).count()
              << "\n"
              << "[MANY] attacker " << attacker.done_line() << "\n"
              << "[MANY] A idle threads=" << idle.threads << " rss_kib=" << idle.rss_kib
              << " descriptors=" << idle.descriptors << " cores=" << idle.cores << "\n"
              << "[MANY] A peak so far threads=" << peak.threads() << " rss_kib=" << peak.rss_kib()
              << " descriptors=" << peak.descriptors() << "\n"
              << "[MANY] A after idle_after_s=" << idle_after_s << " last_load=" << last_load
              << " idle_limit=" << idle_limit << " then threads=" << after.threads
              << " rss_kib=" << after.rss_kib << " descriptors=" << after.descriptors
              << " cores=" << after.cores << "\n"
              << "[MANY] mail sent=" << mails.size() << " arrived=" << mail.latencies.size()
              << " lost=" << mail.lost << " late=" << mail.late
              << " latency_p50_s=" << percentile(mail.latencies, 0.5)
              << " latency_max_s=" << percentile(mail.latencies, 1.0) << "\n"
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
    EXPECT_LE(after.rss_kib, idle.rss_kib + kExtraMemoryKib);
    EXPECT_GE(idle_after_s, 0) << "A never went idle";
    EXPECT_LE(idle_after_s, std::chrono::duration<double>(scaled(kIdleAgain)).count());
    EXPECT_GE(mails.size(), static_cast<std::size_t>(seconds) - 1);
    EXPECT_EQ(mail.lost, 0u);
    EXPECT_EQ(mail.late, 0u);
    if (newcomer_process) expect_taken(joined);
  }
};

TEST_F(ManySources, ChatsFrom700AddressesLeaveTheNodeNearIdle) { run({"chat"}); }

TEST_F(ManySources, CryptoOffersFrom700AddressesLeaveTheNodeNearIdle) { run({"offer"}); }

// What one flood leaves behind does not add to the next one's.
TEST_F(ManySources, ChatsThenOffersLeaveTheNodeWithinOneFloodsMemory) { run({"chat", "offer"}); }

}  // namespace
