#pragma once
// What the scenarios of strangers from many addresses share: the hosts
// (A 10.201.0.1, a genuine peer B .2, a genuine newcomer N .3 and the
// attacker .4, which holds the addresses 10.202.0.0/16 that the others
// route to it), A's bounds beside its idle figures, an attacker program run
// in its namespace, B's mail to A once a second timed by the inbox files,
// and the newcomer's strong offer to A timed by both logs. Needs
// GoogleTest.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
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

namespace tests {

// What A may cost beside its idle figures, whatever the strangers do.
inline constexpr long kExtraThreads = 64;
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every allocation carries a header and redzones and
// is rounded up into a size class, so the same live memory takes about
// four times the room (a chat flood: +26 MB optimised, +105 MB here).
inline constexpr long kExtraMemoryKib = 4 * 32 * 1024;
#else
inline constexpr long kExtraMemoryKib = 32 * 1024;
#endif
// A's promises to genuine peers: every mail in A's inbox within this of its
// send, asserted as it is; and, on the time scale, the newcomer's offer
// taken within this of its listening.
inline constexpr auto kMailArrives = std::chrono::seconds(2);
inline constexpr auto kNewcomerTaken = std::chrono::seconds(10);
// Hosts.
inline constexpr int kHostA = 1;
inline constexpr int kHostB = 2;
inline constexpr int kHostN = 3;
inline constexpr int kHostAttacker = 4;
inline constexpr char kNodePort[] = "40127";

// "key=value" words of one line.
inline std::map<std::string, std::string> fields_of(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const std::size_t eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return fields;
}

inline double number(const std::map<std::string, std::string>& fields, const std::string& key) {
  const auto found = fields.find(key);
  return found == fields.end() ? -1 : std::atof(found->second.c_str());
}

// What a growing file holds after its first `offset` bytes.
inline std::string read_from(const fs::path& path, std::size_t offset) {
  std::ifstream file(path, std::ios::binary);
  if (!file.seekg(static_cast<std::streamoff>(offset))) return {};
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Follows a log that the node rotates (to "<log>.old") while it grows
// fast, reading only what is new.
class LogFollower {
 public:
  explicit LogFollower(fs::path log) : log_(std::move(log)) {}
  // The whole lines written since the last call (a rotation between two
  // calls loses nothing).
  std::string new_lines() {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(log_, ec);
    if (ec) return {};
    if (size < read_) {
      tail_ += read_from(fs::path(log_.string() + ".old"), read_);
      read_ = 0;
    }
    const std::string text = read_from(log_, read_);
    read_ += text.size();
    tail_ += text;
    const std::size_t cut = tail_.rfind('\n');
    if (cut == std::string::npos) return {};
    std::string lines = tail_.substr(0, cut + 1);
    tail_.erase(0, cut + 1);
    return lines;
  }
  // True once a line holding `needle` was written.
  bool saw(const std::string& needle) { return new_lines().find(needle) != std::string::npos; }

 private:
  fs::path log_;
  std::size_t read_ = 0;
  std::string tail_;  // a line not yet ended
};

// A program beside the test executable, run in the attacker's namespace,
// that ends its work with one line "<done> key=value ..."; its input is a
// pipe that ends when the test closes it or ends.
class AttackerProgram : public PipedChild {
 public:
  AttackerProgram(const TestHosts& hosts, const std::string& program,
                  const std::vector<std::string>& args, std::string done)
      : PipedChild(spawn_options(hosts, program, args)), done_(std::move(done)) {}
  // The words after `marker` on its line, "" while there is none.
  std::string line_after(const std::string& marker) const {
    const std::size_t at = out().find(marker);
    if (at == std::string::npos) return {};
    const std::size_t from = at + marker.size();
    return out().substr(from, out().find('\n', from) - from);
  }
  std::string done_line() const { return line_after(done_); }
  std::map<std::string, std::string> figures() const { return fields_of(done_line()); }
  std::string output() const { return out() + err(); }

 private:
  static platform::proc::SpawnOptions spawn_options(const TestHosts& hosts,
                                                    const std::string& program,
                                                    const std::vector<std::string>& args) {
    const std::string self = platform::proc::executable_path().value_or("./x");
    platform::proc::SpawnOptions options;
    options.argv = hosts.exec_prefix(kHostAttacker);
    options.argv.push_back(fs::path(self).parent_path().string() + "/" + program);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.search_path = true;
    options.stdin_pipe = true;
    return options;
  }

  std::string done_;
};

struct Mail {
  double sent = 0;     // Unix seconds
  double arrived = 0;  // the inbox file's time; 0 when it never came
};

// Arrival figures of mails against kMailArrives.
struct MailFigures {
  std::vector<double> latencies;
  std::size_t lost = 0;
  std::size_t late = 0;
};

inline MailFigures mail_figures(const std::vector<Mail>& mails) {
  MailFigures f;
  const double bound = std::chrono::duration<double>(kMailArrives).count();
  for (const Mail& m : mails) {
    if (m.arrived == 0) {
      ++f.lost;
      continue;
    }
    f.latencies.push_back(m.arrived - m.sent);
    if (m.arrived - m.sent > bound) ++f.late;
  }
  return f;
}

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
class ManySourcesScenario : public ::testing::Test {
 protected:
  explicit ManySourcesScenario(int sources) : sources_(sources) {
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
    hosts_->add_aliases(kHostAttacker, sources_);
    a_id_ = make_identity(root_ / "a");
    b_id_ = make_identity(root_ / "b");
    n_id_ = make_identity(root_ / "n");
    const std::string a_entry = a_id_ + " " + hosts_->address(kHostA) + ":" + kNodePort + "\r\n";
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
    EXPECT_TRUE(node->wait_for_output(std::string("[PORT] using ") + kNodePort))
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
  // `before` runs at each second before its mail, given the mails so far,
  // and may change `b` (a restart): the seconds it held up send nothing,
  // the later ones go on the node `b` then points at.
  std::vector<Mail> mail_every_second(
      std::unique_ptr<RerurProcess>& b, const std::atomic<bool>& stop,
      const std::function<void(const std::vector<Mail>& sent)>& before = {}) {
    std::vector<Mail> mails;
    const auto start = Clock::now();
    for (int k = 0; !stop; ++k) {
      std::this_thread::sleep_until(start + std::chrono::seconds(k));
      if (stop) break;
      if (before) {
        before(mails);
        const auto behind = Clock::now() - (start + std::chrono::seconds(k));
        if (behind > 1s) {
          k += static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(behind).count()) -
               1;
          continue;
        }
      }
      if (!b) continue;
      const int n = static_cast<int>(mails.size());
      mails.push_back(Mail{unix_now(), 0});
      EXPECT_TRUE(b->send("mail " + a_id_ + " genuine mail #" + std::to_string(n) + "#\r\n"));
      (void)b->wait_for_output("\x01", 0ms);  // keeps B's output pipe empty
    }
    return mails;
  }

  // Fills in each mail's arrival from the inbox files' times: mails whose
  // body holds "<word> #<k>#".
  void find_arrivals(std::vector<Mail>& mails, const std::string& word = "genuine mail") const {
    const std::string needle = word + " #";
    for (const fs::path& file : files_of(inbox(), ".json")) {
      const std::string text = read_text(file);
      const std::size_t at = text.find(needle);
      if (at == std::string::npos) continue;
      const auto k = static_cast<std::size_t>(std::atoi(text.c_str() + at + needle.size()));
      if (k < mails.size()) mails[k].arrived = mtime_of(file);
    }
  }
  std::size_t arrived(const std::vector<Mail>& mails,
                      const std::string& word = "genuine mail") const {
    std::size_t n = 0;
    for (const fs::path& file : files_of(inbox(), ".json")) {
      n += read_text(file).find(word + " #") != std::string::npos ? 1 : 0;
    }
    return std::min(n, mails.size());
  }

  // N starts, offers A a strong secret once it has a way there, and waits
  // until A applied it and N had A's answer.
  Newcomer newcomer(std::unique_ptr<RerurProcess>& n) {
    Newcomer figures;
    const auto start = Clock::now();
    const auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    // Followed from before the offer: A's log rotates fast under a flood.
    LogFollower a_log(root_ / "a" / (a_id_ + ".debug.log"));
    LogFollower n_log(root_ / "n" / (n_id_ + ".debug.log"));
    const std::string taken = " CRYPTO_OFFER_RX crypto peer=" + n_id_;
    const std::string accepted = " CRYPTO_ACCEPT_RX crypto peer=" + a_id_;
    const auto follow = [&] {
      if (figures.taken_s < 0 && a_log.saw(taken)) figures.taken_s = since();
      if (figures.accepted_s < 0 && n_log.saw(accepted)) figures.accepted_s = since();
    };
    follow();
    n = start_on(kHostN, "n");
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
  // The newcomer's figures against its promise.
  static void expect_taken(const Newcomer& joined) {
    EXPECT_GE(joined.offer_sent_s, 0) << "the newcomer's offer never went";
    EXPECT_GE(joined.taken_s, 0) << "A never took the newcomer's offer";
    EXPECT_LE(joined.taken_s - joined.listening_s,
              std::chrono::duration<double>(scaled(kNewcomerTaken)).count());
    EXPECT_GE(joined.accepted_s, 0) << "the newcomer never had A's answer";
  }

  const int sources_;
  fs::path root_;
  std::unique_ptr<TestHosts> hosts_;
  std::string a_id_;
  std::string b_id_;
  std::string n_id_;
};

}  // namespace tests
