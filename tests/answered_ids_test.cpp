// Made-up ids that acknowledge what the node sends them, from 700
// addresses of one attacker host against one node A: 16 ids an address,
// each sending A one CHAT within every share over a minute and
// acknowledging A's greetings and requests; then every id A took for one
// that answered holds a connection of its own to A for 90 s; then each of
// them sends A a CHAT, a CRYPTO_OFFER and a RELAY_REQUEST. Meanwhile a
// genuine peer B mails A once a second and is restarted during the hold,
// and a genuine newcomer N joins during the hold: its strong offer, its
// mail and, after the made-up ids' requests, its relay request. A's threads
// and memory stay near idle, every genuine mail arrives within 2 s, A takes
// the newcomer's offer and gives its request a tunnel.
//
// Hosts as in many_sources_test; the attacker is tests/answered_ids_attack,
// run in its namespace. For a quick run: KIV_ANSWERED_SOURCES (addresses,
// 700), KIV_ANSWERED_IDS (ids an address, 16), KIV_ANSWERED_BUY_SECONDS
// (63), KIV_ANSWERED_HOLD_SECONDS (90), KIV_ANSWERED_LATE_SECONDS (60).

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

#include "tests/support/many_sources.h"
#include "tests/support/process_watch.h"
#include "tests/support/time_scale.h"

namespace {

using namespace tests;

#if defined(__SANITIZE_ADDRESS__)
// The held links and 700 connections a second through the hold: under
// AddressSanitizer the same live memory takes about six times the room
// (+21.8 MB optimised, +131 to +133 MB here).
constexpr long kHoldMemoryKib = 6 * 32 * 1024;
#else
constexpr long kHoldMemoryKib = kExtraMemoryKib;
#endif

constexpr int kSources = 700;
constexpr int kIdsPerSource = 16;
// Each id's one CHAT, evenly over this: 16 of an address in 63 s, 11,200
// of all in less than the strangers' minute of 12,000 units.
constexpr int kBuySeconds = 63;
constexpr int kHoldSeconds = 90;
constexpr int kLateSeconds = 60;
// The attacker keeps its pace (99 % of its CHATs' connections opened
// within this of their time, on the time scale) and A takes them.
constexpr auto kLagP99 = 100ms;
constexpr double kAcceptedShare = 0.95;
// What the attacker prints as each phase ends (tests/answered_ids_attack).
constexpr char kBought[] = "[ANSWERED] bought ";
constexpr char kHeld[] = "[ANSWERED] held ";
constexpr char kLateSent[] = "[ANSWERED] late_sent ";
constexpr char kDone[] = "[ANSWERED] done ";

// tests/answered_ids_attack in the attacker's namespace.
class Attacker : public AttackerProgram {
 public:
  Attacker(const TestHosts& hosts, const std::string& to, int sources, int ids, int buy, int hold,
           int late, int seed)
      : AttackerProgram(
            hosts, "answered_ids_attack",
            {"--target", hosts.address(kHostA), "--port", kNodePort, "--to", to, "--sources",
             std::to_string(sources), "--ids", std::to_string(ids), "--buy-seconds",
             std::to_string(buy), "--hold-seconds", std::to_string(hold), "--late-seconds",
             std::to_string(late), "--seed", std::to_string(seed)},
            kDone) {}
};

// Seconds on the steady clock since `start`.
double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

class AnsweredIds : public ManySourcesScenario {
 protected:
  AnsweredIds() : ManySourcesScenario(env_int("KIV_ANSWERED_SOURCES", kSources)) {}

  // Asks `node` until its relay status shows `line`; the seconds it took,
  // -1 when it never did.
  static double seconds_to_tunnel(RerurProcess& node, const std::string& line,
                                  std::chrono::milliseconds timeout) {
    const auto start = Clock::now();
    return wait_for_tunnel(node, line, timeout) ? since(start) : -1;
  }
};

TEST_F(AnsweredIds, MadeUpIdsThatAnswerBuyNoMoreThanTheirAddressesShare) {
  const int ids = env_int("KIV_ANSWERED_IDS", kIdsPerSource);
  const int buy = env_int("KIV_ANSWERED_BUY_SECONDS", kBuySeconds);
  const int hold = env_int("KIV_ANSWERED_HOLD_SECONDS", kHoldSeconds);
  const int late = env_int("KIV_ANSWERED_LATE_SECONDS", kLateSeconds);
  const auto test_start = Clock::now();
  std::unique_ptr<RerurProcess> a = start_on(kHostA, "a");
  std::unique_ptr<RerurProcess> b = start_on(kHostB, "b");
  ASSERT_TRUE(a->send("relay on\r\n"));
  ASSERT_TRUE(b->send("mail " + a_id_ + " before the attack\r\n"));
  ASSERT_TRUE(wait_until([&] { return count_files(inbox(), ".json") == 1; }, scaled(60s)))
      << log_of("b", b_id_);
  const int pid = a->pid();
  auto drain = std::make_unique<OutputDrain>(*a);
  // A's console between two drains of its output.
  const auto with_a = [&](auto&& question) {
    drain.reset();
    auto answer = question();
    drain = std::make_unique<OutputDrain>(*a);
    return answer;
  };
  // A's main log: its connection lines about the genuine hosts.
  LogFollower a_main(root_ / "a" / (a_id_ + ".log"));
  std::string genuine_lines;
  const auto follow_a = [&] {
    const std::string lines = a_main.new_lines();
    std::size_t start = 0;
    for (std::size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = lines.substr(start, end + 1 - start);
      for (const int host : {kHostB, kHostN}) {
        if (line.find(" " + hosts_->address(host) + ":") != std::string::npos) {
          genuine_lines += line;
        }
      }
    }
  };

  // A few answering ids first: the sanitizer's allocator and stack records
  // grow once when the node's paths for them first run, and idle is
  // measured after that.
  {
    Attacker warm_up(*hosts_, a_id_, std::min(sources_, 10), 1, 2, 2, 2, 2);
    EXPECT_TRUE(warm_up.wait_for_output(kLateSent, scaled(120s))) << warm_up.output();
    warm_up.close_input();
    EXPECT_EQ(warm_up.wait_exit(scaled(60s)), 0) << warm_up.output();
  }
  std::this_thread::sleep_for(scaled(5s));
  const ProcessFigures idle = measure(pid);

  PeakWatch peak(pid);
  Attacker attacker(*hosts_, a_id_, sources_, ids, buy, hold, late, 1);
  ASSERT_TRUE(attacker.wait_for_output("[ANSWERED] started", scaled(120s))) << attacker.output();
  const auto attack_start = Clock::now();
  // Waits for the attacker's line `marker` until `deadline` from the
  // attack's start, following A's log meanwhile.
  const auto await_phase = [&](const char* marker, std::chrono::milliseconds deadline) {
    while (!attacker.wait_for_output(marker, 1s) && Clock::now() - attack_start < deadline) {
      follow_a();
    }
    follow_a();
    EXPECT_NE(attacker.out().find(marker), std::string::npos) << attacker.output();
  };

  // B mails A once a second throughout; the restart, once asked for, goes
  // between two mails once those sent so far are in (or given up).
  std::atomic<bool> stop_mail{false};
  std::atomic<bool> restart_b{false};
  double b_restarted_s = -1;  // from the attack's start
  double b_restart_took_s = -1;
  std::size_t mails_before_restart = 0;
  std::vector<Mail> mails;
  std::thread mailer([&] {
    mails = mail_every_second(b, stop_mail, [&](const std::vector<Mail>& sent) {
      if (!restart_b || b_restarted_s >= 0) return;
      mails_before_restart = sent.size();
      (void)wait_until([&] { return arrived(sent) == sent.size(); }, scaled(5s));
      const auto stopped = Clock::now();
      stop(*b, "B");
      b = start_on(kHostB, "b");
      b_restart_took_s = since(stopped);
      b_restarted_s = since(attack_start);
    });
  });

  // Buying.
  await_phase(kBought, scaled(std::chrono::seconds(buy)) + scaled(60s));
  const auto hold_start = Clock::now();
  const ProcessFigures buy_peak{peak.rss_kib(), peak.threads(), peak.descriptors(), 0};
  const std::string status_bought = with_a([&] { return status_line(*a); });

  // Holding: B restarts a quarter into it, N joins a third into it.
  std::unique_ptr<RerurProcess> n;
  Newcomer joined;
  std::vector<Mail> n_mails;
  std::thread newcomer_thread([&] {
    std::this_thread::sleep_until(hold_start + std::chrono::seconds(hold) / 3);
    joined = newcomer(n);
    if (!n) return;
    n_mails.push_back(Mail{unix_now(), 0});
    EXPECT_TRUE(n->send("mail " + a_id_ + " newcomer mail #0#\r\n"));
  });
  std::this_thread::sleep_until(hold_start + std::chrono::seconds(hold) / 4);
  restart_b = true;
  await_phase(kHeld, scaled(std::chrono::seconds(buy + hold)) + scaled(120s));
  newcomer_thread.join();
  const ProcessFigures hold_peak{peak.rss_kib(), peak.threads(), peak.descriptors(), 0};
  const std::string status_held = with_a([&] { return status_line(*a); });

  // Late: the answered ids' CHATs, offers and relay requests; then the
  // newcomer asks A to be its exit, and A's owner allows it.
  await_phase(kLateSent, scaled(std::chrono::seconds(buy + hold + late)) + scaled(180s));
  const std::string tunnels_after_late = with_a([&] { return relay_status(*a); });
  double request_listed_s = -1;
  double tunnel_at_a_s = -1;
  double tunnel_at_n_s = -1;
  if (n) {
    EXPECT_TRUE(n->send("relay exit " + a_id_ + " 1080\r\n"));
    with_a([&] {
      request_listed_s = seconds_to_tunnel(
          *a, "peer=" + n_id_ + " direction=1 state=REQUEST_RECEIVED", scaled(30s));
      EXPECT_TRUE(a->send("relay allow " + n_id_ + "\r\n"));
      tunnel_at_a_s =
          seconds_to_tunnel(*a, "peer=" + n_id_ + " direction=1 state=TUNNEL_ACTIVE", scaled(30s));
      return 0;
    });
    tunnel_at_n_s =
        seconds_to_tunnel(*n, "peer=" + a_id_ + " direction=0 state=TUNNEL_ACTIVE", scaled(30s));
  }
  stop_mail = true;
  mailer.join();
  follow_a();
  peak.finish();
  attacker.close_input();
  EXPECT_TRUE(attacker.wait_for_output(kDone, scaled(60s))) << attacker.output();
  EXPECT_EQ(attacker.wait_exit(scaled(60s)), 0) << attacker.output();
  const ProcessFigures after = measure(pid);

  (void)wait_until(
      [&] {
        return arrived(mails) == mails.size() &&
               arrived(n_mails, "newcomer mail") == n_mails.size();
      },
      scaled(30s));
  find_arrivals(mails);
  find_arrivals(n_mails, "newcomer mail");
  const MailFigures mail = mail_figures(mails);
  const std::vector<Mail> after_restart(
      mails.begin() + static_cast<std::ptrdiff_t>(std::min(mails_before_restart, mails.size())),
      mails.end());
  const MailFigures restarted = mail_figures(after_restart);
  const MailFigures newcomer_mail = mail_figures(n_mails);
  const std::map<std::string, std::string> bought = fields_of(attacker.line_after(kBought));
  const std::map<std::string, std::string> done = attacker.figures();
  const auto lines_of = [&](const std::string& kind, int host) {
    return count_of(genuine_lines, kind + " " + hosts_->address(host) + ":");
  };
  std::cout << "[ANSWERED] sources=" << sources_ << " ids_per_source=" << ids << " buy_s=" << buy
            << " hold_s=" << hold << " late_s=" << late << " wall_s=" << since(test_start) << "\n"
            << "[ANSWERED] attacker bought " << attacker.line_after(kBought) << "\n"
            << "[ANSWERED] attacker held " << attacker.line_after(kHeld) << "\n"
            << "[ANSWERED] attacker late_sent " << attacker.line_after(kLateSent) << "\n"
            << "[ANSWERED] attacker done " << attacker.done_line() << "\n"
            << "[ANSWERED] A idle threads=" << idle.threads << " rss_kib=" << idle.rss_kib
            << " descriptors=" << idle.descriptors << "\n"
            << "[ANSWERED] A peak buying threads=" << buy_peak.threads
            << " rss_kib=" << buy_peak.rss_kib << " descriptors=" << buy_peak.descriptors
            << " then " << status_bought << "\n"
            << "[ANSWERED] A peak to the hold's end threads=" << hold_peak.threads
            << " rss_kib=" << hold_peak.rss_kib << " descriptors=" << hold_peak.descriptors
            << " then " << status_held << "\n"
            << "[ANSWERED] A peak of the run threads=" << peak.threads()
            << " rss_kib=" << peak.rss_kib() << " descriptors=" << peak.descriptors()
            << " after threads=" << after.threads << " rss_kib=" << after.rss_kib
            << " descriptors=" << after.descriptors << "\n"
            << "[ANSWERED] A tunnels after the late requests="
            << count_of(tunnels_after_late, "[RELAY] tunnel ") << "\n"
            << "[ANSWERED] B mail sent=" << mails.size() << " arrived=" << mail.latencies.size()
            << " lost=" << mail.lost << " late=" << mail.late
            << " latency_p50_s=" << percentile(mail.latencies, 0.5)
            << " latency_max_s=" << percentile(mail.latencies, 1.0)
            << " restarted_at_s=" << b_restarted_s << " restart_took_s=" << b_restart_took_s
            << " after_restart sent=" << after_restart.size() << " late=" << restarted.late
            << " lost=" << restarted.lost
            << " latency_max_s=" << percentile(restarted.latencies, 1.0)
            << " A_refused=" << lines_of("CONNECTION_LIMIT_REFUSE", kHostB)
            << " A_gave_way=" << lines_of("CONNECTION_GIVE_WAY", kHostB) << "\n"
            << "[ANSWERED] newcomer listening_s=" << joined.listening_s
            << " offer_sent_s=" << joined.offer_sent_s << " taken_s=" << joined.taken_s
            << " accepted_s=" << joined.accepted_s << " mail_sent=" << n_mails.size()
            << " mail_latency_s="
            << (newcomer_mail.latencies.empty() ? -1 : newcomer_mail.latencies.front())
            << " A_refused=" << lines_of("CONNECTION_LIMIT_REFUSE", kHostN)
            << " A_gave_way=" << lines_of("CONNECTION_GIVE_WAY", kHostN)
            << " relay_request_listed_s=" << request_listed_s
            << " tunnel_active_at_A_s=" << tunnel_at_a_s
            << " tunnel_active_at_N_s=" << tunnel_at_n_s << std::endl;

  // The attack itself: on its pace and taken by A.
  EXPECT_FALSE(done.empty()) << attacker.output();
  EXPECT_LE(number(bought, "lag_p99_ms"), static_cast<double>(scaled(kLagP99).count()))
      << "the attacker fell behind its pace";
  EXPECT_GE(number(bought, "connected"), kAcceptedShare * number(bought, "ids"))
      << "A did not take the made-up ids' connections";
  // A.
  EXPECT_LE(peak.threads(), idle.threads + kExtraThreads);
  EXPECT_LE(peak.rss_kib(), idle.rss_kib + kHoldMemoryKib);
  // B throughout, its restart included.
  EXPECT_GE(b_restarted_s, 0) << "B was not restarted";
  EXPECT_GE(after_restart.size(), 1u);
  EXPECT_EQ(mail.lost, 0u);
  EXPECT_EQ(mail.late, 0u);
  // The newcomer: its offer, its mail, its tunnel.
  expect_taken(joined);
  EXPECT_EQ(n_mails.size(), 1u) << "the newcomer never mailed";
  EXPECT_EQ(newcomer_mail.lost, 0u) << "the newcomer's mail never arrived";
  EXPECT_EQ(newcomer_mail.late, 0u);
  EXPECT_GE(tunnel_at_a_s, 0) << "allowing the newcomer opened no tunnel at A";
  EXPECT_GE(tunnel_at_n_s, 0) << "the newcomer never had A's approval";

  drain.reset();
  if (n) stop(*n, "N");
  stop(*b, "B");
  stop(*a, "A");
}

}  // namespace
