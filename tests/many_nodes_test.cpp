// A network of many rerur nodes on a simulated internet (tests/nat_hosts):
// three bootstrap nodes on the public segment (the rendezvous and two
// public hosts), every other node behind a router of its own that routes
// plainly, masquerades as a cone NAT or as a symmetric NAT. Phases, each
// with a deadline: start-up and discovery (every node knows k peers by its
// route files), lookups between random pairs, mails between random pairs
// through the program bus with their receipts, and churn (a fifth of the
// nodes killed and started again while the mails go). Every figure comes
// from the files and logs the nodes write; the report (report.md, PNG
// plots) lands in the build folder.
//
// The test command runs 6 nodes and 50 mails. Larger runs:
//   KIV_MANY_NODES=48 KIV_MANY_MAILS=2000 tests/netns_exec build/test/tests/many_nodes_test
// with KIV_BIN_DIR and KIV_SOURCE_DIR set as CTest sets them. Also
// KIV_MANY_MIX (router kinds in turn, "plain,cone,symmetric"),
// KIV_MANY_CHURN (0 for none), KIV_MANY_RATE (mails inserted per second),
// KIV_MANY_K (peers each node must know), KIV_MANY_SEED, KIV_MANY_REPORT
// (the report folder) and KIV_MANY_DEADLINE_SCALE.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/store_connection.h"
#include "platform/crypto/crypto.h"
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
using tests::env_int;
using tests::mtime_of;
using tests::NatKind;
using tests::percentile;
using tests::read_text;
using tests::RerurProcess;
using tests::unix_now;

constexpr int kBootstraps = 3;
const std::string kPortLine = "[PORT] using 40127\n";
// The ways a mail can come in, in the report's column order; the last
// one counts mails whose arrival no receiver recorded (it should stay 0).
constexpr const char* kRoutes[] = {"link", "punched", "through a third node", "held by custodian",
                                   "not recorded"};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string hash_hex(const std::string& text) {
  return base::to_hex(platform::crypto::sha256(platform::crypto::as_bytes(text)));
}

// The whole lines a growing log file gained since the last read; a
// rotation (the file moved to ".old" and begun again) is followed.
class LogTail {
 public:
  void set(fs::path path) { path_ = std::move(path); }
  std::string take() {
    std::error_code ec;
    const auto size = static_cast<std::size_t>(fs::file_size(path_, ec));
    if (ec) return {};
    std::string out;
    if (size < offset_) {
      out = read_from(fs::path(path_.string() + ".old"), offset_);
      offset_ = 0;
    }
    std::string fresh = read_from(path_, offset_);
    fresh.resize(fresh.rfind('\n') == std::string::npos ? 0 : fresh.rfind('\n') + 1);
    offset_ += fresh.size();
    return out + fresh;
  }

 private:
  // From `offset` to the end (only whole lines are taken).
  static std::string read_from(const fs::path& path, std::size_t offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path path_;
  std::size_t offset_ = 0;
};

struct AtEnd {
  std::function<void()> run;
  ~AtEnd() { run(); }
};

struct Node {
  std::string host;  // "r", "h<i>"
  NatKind kind = NatKind::open;
  bool bootstrap = false;
  fs::path dir;
  std::string id;
  std::mutex mutex;  // guards process
  std::unique_ptr<RerurProcess> process;
  bool down = false;  // killed by the churn, not yet started again
  int restarts = 0;
  std::string crash;  // how it ended when nobody ended it
  LogTail main_log;
  LogTail debug_log;
  std::set<std::string> inbox_seen;
  std::set<std::string> confirmed;          // peers that answered its refresh
  std::map<std::string, int> lookup_hits;  // target -> results logged
  std::unique_ptr<base::StoreConnection> bus;
  double known_at = -1;  // seconds into discovery when it knew k peers
};

struct Mail {
  std::size_t from = 0;
  std::size_t to = 0;
  std::string body;
  double inserted = 0;  // unix seconds
  std::string mail_id;  // from the receiver's inbox
  int copies = 0;
  double inbox_at = 0;
  bool receipt = false;
  std::string packet;  // the packet that first brought it to the receiver
};

struct Phase {
  std::string name;
  double seconds = 0;
  double deadline = 0;
  bool ok = false;
};

struct Lookup {
  std::size_t from = 0;
  std::size_t to = 0;
  int attempts = 0;
  double first_ms = -1;  // the first attempt's result
  double ms = -1;        // from the first word to the result
  bool ok = false;
};

// The ids a node knows by its own route files (not bootstrap.dat).
std::set<std::string> known_peers(const Node& n) {
  std::set<std::string> ids = n.confirmed;
  for (const char* file : {"peers.dat", "softpeers.dat"}) {
    std::istringstream lines(read_text(n.dir / file));
    std::string line;
    while (std::getline(lines, line)) {
      const std::string id = line.substr(0, line.find_first_of(" \t\r"));
      if (id.size() == 32 && id != n.id &&
          id.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        ids.insert(id);
      }
    }
  }
  return ids;
}

// The value of "key": "value" in a mail file of the node.
std::string json_text(const std::string& json, const std::string& key) {
  const std::string open = "\"" + key + "\": \"";
  const std::size_t at = json.find(open);
  if (at == std::string::npos) return {};
  const std::size_t start = at + open.size();
  return json.substr(start, json.find('"', start) - start);
}

long status_kb(int pid, const std::string& field) {
  std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

long descriptors(int pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

class ManyNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    nodes_count_ = std::max(kBootstraps + 1, env_int("KIV_MANY_NODES", 6));
    mails_count_ = std::max(1, env_int("KIV_MANY_MAILS", 50));
    churn_ = env_int("KIV_MANY_CHURN", 1) != 0;
    rate_ = std::max(1, env_int("KIV_MANY_RATE", 10));
    k_ = std::min(nodes_count_ - 1, std::max(1, env_int("KIV_MANY_K", 2)));
    seed_ = static_cast<unsigned>(env_int("KIV_MANY_SEED", static_cast<int>(std::random_device{}())));
    scale_ = std::max(1, env_int("KIV_MANY_DEADLINE_SCALE", 1));
    const char* mix = std::getenv("KIV_MANY_MIX");
    std::stringstream words(mix != nullptr && *mix != '\0' ? mix : "plain,cone,symmetric");
    for (std::string w; std::getline(words, w, ',');) {
      if (w == "plain") mix_.push_back(NatKind::plain);
      if (w == "cone") mix_.push_back(NatKind::cone);
      if (w == "symmetric") mix_.push_back(NatKind::symmetric);
    }
    if (mix_.empty()) mix_ = {NatKind::plain, NatKind::cone, NatKind::symmetric};
    const char* report = std::getenv("KIV_MANY_REPORT");
    report_ = report != nullptr && *report != '\0'
                  ? fs::path(report)
                  : fs::path(tests::bin_dir()).parent_path() / "many_nodes" /
                        ("n" + std::to_string(nodes_count_));
    root_ = fs::temp_directory_path() / ("kiv_many_" + std::to_string(seed_) + "_" +
                                         std::to_string(::getpid()));
    fs::create_directories(root_);
    fs::create_directories(report_);
  }
  void TearDown() override {
    if (env_int("KIV_MANY_KEEP", 0) != 0) return;  // the node folders, to look into
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // KIV_MANY_DEADLINE_SCALE stretches the phases beyond the time scale.
  double deadline(double seconds) const { return seconds * scale_ * tests::time_scale(); }

  void start_node(Node& n, const tests::NatNetwork& net) {
    std::vector<std::string> extra;
    if (n.bootstrap) extra.push_back("--bootstrap");
    auto process = std::make_unique<RerurProcess>(n.dir, extra, net.on(n.host));
    (void)process->send("\r\n");
    std::lock_guard lock(n.mutex);
    n.process = std::move(process);
    n.down = false;
  }

  bool has_port(Node& n) {
    std::lock_guard lock(n.mutex);
    return n.process && n.process->out().find(kPortLine) != std::string::npos;
  }

  // Reads every node's output so that no pipe fills, and notes a node that
  // ended by itself.
  void pump() {
    while (!stop_pump_) {
      for (auto& n : nodes_) {
        std::lock_guard lock(n->mutex);
        if (!n->process || n->down || !n->crash.empty()) continue;
        if (std::optional<int> code = n->process->wait_exit(5ms)) {
          n->crash = "exit " + std::to_string(*code) + "\n" + n->process->err();
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // What the logs gained: confirmed peers, lookup results, the packets
  // that brought mails in and the way each came.
  void scan_logs() {
    static const std::regex confirmed(" REFRESH_CONFIRMED peer=(\\S+)");
    static const std::regex result(" LOOKUP_RESULT query=\\S+ target=(\\S+)");
    static const std::regex rx(" MAIL_RX mail_id=(\\S+) packet_id=(\\S+)");
    static const std::regex arrival(" MAIL_ARRIVAL id=(\\S+) from=\\S+ path=(\\S+) hops=([0-9]+)");
    for (auto& n : nodes_) {
      std::istringstream lines(n->main_log.take() + n->debug_log.take());
      std::smatch m;
      for (std::string line; std::getline(lines, line);) {
        if (line.find(" MAIL_RX ") != std::string::npos && std::regex_search(line, m, rx)) {
          first_packet_.emplace(m[1].str(), m[2].str());
        } else if (line.find(" MAIL_ARRIVAL ") != std::string::npos &&
                   std::regex_search(line, m, arrival)) {
          arrivals_.emplace(m[1].str(), Arrival{m[2].str(), std::atoi(m[3].str().c_str())});
        } else if (line.find(" LOOKUP_RESULT ") != std::string::npos &&
                   std::regex_search(line, m, result)) {
          ++n->lookup_hits[m[1].str()];
        } else if (line.find(" REFRESH_CONFIRMED ") != std::string::npos &&
                   std::regex_search(line, m, confirmed)) {
          n->confirmed.insert(m[1].str());
        }
      }
    }
  }

  // Inboxes, receipts and the packets that brought the mails in.
  void scan_mail() {
    scan_logs();
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      Node& n = *nodes_[i];
      for (const fs::path& file : tests::files_of(n.dir / "mail" / "inbox", ".json")) {
        if (!n.inbox_seen.insert(file.filename().string()).second) continue;
        const std::string json = read_text(file);
        const auto found = by_hash_.find(hash_hex(json_text(json, "body")));
        if (found == by_hash_.end()) {
          strays_.push_back(n.host + " " + file.filename().string());
          continue;
        }
        Mail& mail = mails_[found->second];
        ++mail.copies;
        if (mail.copies > 1 || mail.to != i) {
          duplicates_.push_back(mail.body + " in " + n.host + " as " + file.stem().string());
          continue;
        }
        mail.mail_id = file.stem().string();
        mail.inbox_at = mtime_of(file);
      }
    }
    for (Mail& mail : mails_) {
      if (mail.mail_id.empty()) continue;
      if (mail.packet.empty()) {
        if (auto p = first_packet_.find(mail.mail_id); p != first_packet_.end()) {
          mail.packet = p->second;
        }
      }
      if (!mail.receipt) {
        mail.receipt = fs::exists(nodes_[mail.from]->dir / "mail" / "receipts" /
                                  ("receipt_" + mail.mail_id + ".json"));
      }
    }
  }

  bool insert_mail(Mail& mail) {
    Node& n = *nodes_[mail.from];
    if (!n.bus) {
      n.bus = std::make_unique<base::StoreConnection>();
      if (!tests::open_node_bus(*n.bus, n.dir)) {
        n.bus.reset();
        return false;
      }
    }
    static int next = 0;
    char id[64];
    std::snprintf(id, sizeof id, "local-many-%032d", next++);
    mail.inserted = unix_now();
    return tests::insert_send_row(*n.bus, id, nodes_[mail.to]->id, mail.body);
  }

  // The route of the packet that first brought `m` in, one of kRoutes, as
  // its receiver recorded the packet's arrival: a packet a custodian made
  // ("mail-relay-..."), one out of a relay circuit, one over a punched
  // route, one over a link from a node that passed it on (hops above 0),
  // or straight over the sender's link.
  std::string route_of(const Mail& m) const {
    if (m.packet.rfind("mail-relay-", 0) == 0) return kRoutes[3];
    const auto found = arrivals_.find(m.packet);
    if (found == arrivals_.end()) return kRoutes[4];
    const Arrival& a = found->second;
    if (a.path == "punch") return kRoutes[1];
    if (a.path == "relay" || a.hops > 0) return kRoutes[2];
    return kRoutes[0];
  }

  std::string crashes() const {
    std::string out;
    for (const auto& n : nodes_) {
      if (!n->crash.empty()) out += n->host + ": " + n->crash + "\n";
    }
    return out;
  }

  void write_report(const std::vector<Phase>& phases, const std::vector<Lookup>& lookups,
                    const std::vector<std::pair<double, std::string>>& discovery);

  int nodes_count_ = 6;
  int mails_count_ = 50;
  bool churn_ = true;
  int rate_ = 10;
  int k_ = 3;
  unsigned seed_ = 0;
  int scale_ = 1;
  std::vector<NatKind> mix_;
  fs::path root_;
  fs::path report_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<Mail> mails_;
  std::map<std::string, std::size_t> by_hash_;
  std::map<std::string, std::string> first_packet_;
  // How a mail packet first reached its receiver, by packet id.
  struct Arrival {
    std::string path;  // "link", "punch" or "relay"
    int hops = 0;
  };
  std::map<std::string, Arrival> arrivals_;
  std::vector<std::string> duplicates_;
  std::vector<std::string> strays_;
  std::vector<std::string> churn_log_;
  std::atomic<bool> stop_pump_{false};
};

void ManyNodes::write_report(const std::vector<Phase>& phases, const std::vector<Lookup>& lookups,
                             const std::vector<std::pair<double, std::string>>& discovery) {
  std::ostringstream md;
  md << "# " << nodes_count_ << " nodes, " << mails_count_ << " mails"
     << (churn_ ? ", churn" : "") << "\n\nseed " << seed_ << ", k = " << k_
     << ", mails inserted at " << rate_ << "/s\n\n";
  md << "| phase | took | deadline | met |\n| --- | --- | --- | --- |\n";
  for (const Phase& p : phases) {
    md << "| " << p.name << " | " << static_cast<int>(p.seconds * 10) / 10.0 << " s | "
       << p.deadline << " s | " << (p.ok ? "yes" : "NO") << " |\n";
  }
  std::vector<double> known;
  for (const auto& n : nodes_) {
    if (n->known_at >= 0) known.push_back(n->known_at);
  }
  md << "\n## Discovery\n\nnodes knowing at least " << k_ << " peers: " << known.size() << " of "
     << nodes_.size() << "; time to k peers: median " << percentile(known, 0.5) << " s, max "
     << (known.empty() ? 0 : *std::max_element(known.begin(), known.end())) << " s\n";
  int first_ok = 0;
  int ok = 0;
  std::vector<double> ms;
  for (const Lookup& l : lookups) {
    if (l.first_ms >= 0) ++first_ok;
    if (l.ok) {
      ++ok;
      ms.push_back(l.ms);
    }
  }
  md << "\n## Lookups\n\n" << lookups.size() << " lookups: " << first_ok
     << " answered on the first attempt, " << ok << " in at most three; time to the result "
     << "median " << percentile(ms, 0.5) << " ms, p95 " << percentile(ms, 0.95) << " ms\n";

  std::vector<double> latency;
  int delivered = 0;
  int receipts = 0;
  struct Ways {
    std::map<std::string, int> mails;  // by route
    int receipts = 0;
  };
  std::map<std::string, Ways> ways;  // by the kinds of sender and receiver
  Ways all;
  std::map<std::string, std::vector<double>> by_route;  // latencies
  for (const Mail& m : mails_) {
    if (m.copies >= 1) ++delivered;
    if (m.receipt) ++receipts;
    if (!m.mail_id.empty()) latency.push_back(std::max(0.0, m.inbox_at - m.inserted));
    if (m.mail_id.empty()) continue;
    const std::string pair = std::string(tests::kind_name(nodes_[m.from]->kind)) + " to " +
                             tests::kind_name(nodes_[m.to]->kind);
    const std::string route = route_of(m);
    by_route[route].push_back(std::max(0.0, m.inbox_at - m.inserted));
    for (Ways* w : {&ways[pair], &all}) {
      ++w->mails[route];
      if (m.receipt) ++w->receipts;
    }
  }
  md << "\n## Mail\n\n| mails | delivered once | duplicated | lost | receipts | latency median "
        "| p95 | max |\n| --- | --- | --- | --- | --- | --- | --- | --- |\n| "
     << mails_.size() << " | " << delivered - static_cast<int>(duplicates_.size()) << " | "
     << duplicates_.size() << " | " << mails_.size() - delivered << " | " << receipts << " | "
     << percentile(latency, 0.5) << " s | " << percentile(latency, 0.95) << " s | "
     << percentile(latency, 1.0) << " s |\n";
  md << "\nroute of the packet that first brought a mail to its receiver, as the receiver "
        "recorded its arrival (one MAIL_ARRIVAL line per packet): a TCP link between the two, "
        "a punched UDP route, through a third node (a relay circuit, or a link from a node "
        "that passed the packet on), or held by a custodian and handed on. And the receipts "
        "back at the sender:\n\n| sender to receiver | mails in | link | punched | third node "
        "| held by custodian | not recorded | receipts |\n| --- | --- | --- | --- | --- | --- "
        "| --- | --- |\n";
  const auto way_row = [&md](const std::string& name, Ways& w) {
    int in = 0;
    for (const auto& [route, count] : w.mails) in += count;
    md << "| " << name << " | " << in;
    for (const char* route : kRoutes) md << " | " << w.mails[route];
    md << " | " << w.receipts << " |\n";
  };
  for (auto& [pair, w] : ways) way_row(pair, w);
  way_row("all", all);
  md << "\n| route | mails | latency median | p95 |\n| --- | --- | --- | --- |\n";
  for (const auto& [route, took] : by_route) {
    md << "| " << route << " | " << took.size() << " | " << percentile(took, 0.5) << " s | "
       << percentile(took, 0.95) << " s |\n";
  }
  for (const std::string& d : duplicates_) md << "\nduplicate: " << d << "\n";
  for (const std::string& s : strays_) md << "\nunknown mail: " << s << "\n";

  md << "\n## Churn\n\n";
  for (const std::string& c : churn_log_) md << "- " << c << "\n";
  md << "\n## Nodes at the end\n\n| node | kind | restarts | peers known | RSS kB | "
        "descriptors |\n| --- | --- | --- | --- | --- | --- |\n";
  std::vector<double> rss;
  std::vector<double> fds;
  for (const auto& n : nodes_) {
    long r = -1;
    long f = -1;
    {
      std::lock_guard lock(n->mutex);
      if (n->process && n->crash.empty()) {
        r = status_kb(n->process->pid(), "VmRSS");
        f = descriptors(n->process->pid());
      }
    }
    if (r >= 0) rss.push_back(static_cast<double>(r));
    if (f >= 0) fds.push_back(static_cast<double>(f));
    md << "| " << n->host << (n->bootstrap ? " (bootstrap)" : "") << " | "
       << tests::kind_name(n->kind) << " | " << n->restarts << " | " << known_peers(*n).size()
       << " | " << r << " | " << f << " |\n";
  }
  md << "\nper node: RSS median " << percentile(rss, 0.5) << " kB, max " << percentile(rss, 1.0)
     << " kB; descriptors median " << percentile(fds, 0.5) << ", max " << percentile(fds, 1.0)
     << "\n";
  const std::string crash = crashes();
  if (!crash.empty()) md << "\n## Nodes that ended by themselves\n\n```\n" << crash << "```\n";
  md << "\n![latency](latency.png)\n\n![discovery](discovery.png)\n";
  ASSERT_TRUE(platform::files::write_file((report_ / "report.md").string(), md.str()));
  std::cout << md.str();

  std::sort(latency.begin(), latency.end());
  std::ostringstream lat;
  for (std::size_t i = 0; i < latency.size(); ++i) {
    lat << latency[i] << " " << static_cast<double>(i + 1) / static_cast<double>(mails_.size())
        << "\n";
  }
  std::ostringstream disc;
  for (const auto& [t, row] : discovery) disc << t << " " << row << "\n";
  ASSERT_TRUE(platform::files::write_file((report_ / "latency.dat").string(), lat.str()));
  ASSERT_TRUE(platform::files::write_file((report_ / "discovery.dat").string(), disc.str()));
  if (latency.empty()) {
    ADD_FAILURE() << "no mail reached an inbox: no latency plot";
    lat << "0 0\n";
  }
  std::ostringstream gp;
  gp << "set terminal pngcairo size 900,540\nset grid\nset key left top\n"
     << "set output 'latency.png'\nset title 'mail latency, bus row to inbox (" << nodes_count_
     << " nodes, " << mails_count_ << " mails)'\nset xlabel 'seconds'\n"
     << "set ylabel 'share of mails in the inbox'\nset yrange [0:1.05]\n"
     << "plot 'latency.dat' using 1:2 with steps lw 2 title 'delivered'\n"
     << "set output 'discovery.png'\nset title 'discovery (" << nodes_count_ << " nodes)'\n"
     << "set xlabel 'seconds after the nodes started'\nset xrange [0:*]\nset ylabel 'nodes'\n"
     << "set yrange [0:" << nodes_count_ + 1 << "]\nset y2label 'peers known'\n"
     << "set y2range [0:*]\nset y2tics\n"
     << "plot 'discovery.dat' using 1:2 with steps lw 2 title 'nodes knowing " << k_
     << " peers', '' using 1:3 with lines axes x1y2 title 'mean peers known', "
     << "'' using 1:4 with lines axes x1y2 title 'fewest peers known'\n";
  ASSERT_TRUE(platform::files::write_file((report_ / "latency.dat").string(), lat.str()));
  ASSERT_TRUE(platform::files::write_file((report_ / "plots.gp").string(), gp.str()));
  const std::string command = "cd '" + report_.string() + "' && gnuplot plots.gp";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_TRUE(fs::exists(report_ / "latency.png"));
  EXPECT_TRUE(fs::exists(report_ / "discovery.png"));
}

TEST_F(ManyNodes, DiscoveryLookupsMailAndChurn) {
  std::mt19937 random(seed_);
  std::vector<NatKind> kinds;  // hosts h1.. ; r is the first bootstrap node
  for (int i = 1; i < nodes_count_; ++i) {
    kinds.push_back(i < kBootstraps ? NatKind::open : mix_[(i - kBootstraps) % mix_.size()]);
  }
  tests::NatNetwork net("mn" + std::to_string(::getpid() % 100000), kinds);
  ASSERT_TRUE(net.ok());
  ASSERT_TRUE(net.closed()) << "a namespace of the run has a way out";
  for (int i = 0; i < nodes_count_; ++i) {
    auto n = std::make_unique<Node>();
    n->host = i == 0 ? "r" : "h" + std::to_string(i);
    n->kind = i == 0 ? NatKind::open : kinds[i - 1];
    n->bootstrap = i < kBootstraps;
    n->dir = root_ / n->host;
    fs::create_directories(n->dir);
    nodes_.push_back(std::move(n));
  }
  std::vector<Phase> phases;
  std::vector<Lookup> lookups;
  std::vector<std::pair<double, std::string>> discovery;
  std::thread pumping([this] { pump(); });
  // The nodes' own stop is not under test here.
  AtEnd finish{[&] {
    stop_pump_ = true;
    pumping.join();
    for (auto& n : nodes_) {
      if (n->process) n->process->kill();
    }
  }};
  auto phase_done = [&](const std::string& name, Clock::time_point start, double limit, bool ok) {
    phases.push_back({name, seconds_since(start), limit, ok && seconds_since(start) <= limit});
    return phases.back().ok;
  };
  auto wait_for = [&](double limit, auto done) {
    const auto start = Clock::now();
    while (!done()) {
      if (seconds_since(start) > limit || !crashes().empty()) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  };

  // Start-up: every node at once; bootstrap.dat goes to every node as soon
  // as the bootstrap nodes have their ids (a node that read it empty meets
  // them at its next refresh).
  const auto started = Clock::now();
  const auto launched = started;
  const double start_limit = deadline(90 + 2.0 * nodes_count_);
  for (auto& n : nodes_) start_node(*n, net);
  bool ok = wait_for(start_limit, [&] {
    for (int i = 0; i < kBootstraps; ++i) {
      if (read_text(nodes_[i]->dir / "identity.dat").size() < 32) return false;
    }
    return true;
  });
  std::string entries;
  for (int i = 0; ok && i < kBootstraps; ++i) {
    Node& n = *nodes_[i];
    n.id = read_text(n.dir / "identity.dat").substr(0, 32);
    entries += n.id + " " + net.address(n.host) + ":40127\r\n";
  }
  for (auto& n : nodes_) {
    ASSERT_TRUE(platform::files::write_file((n->dir / "bootstrap.dat").string(), entries));
  }
  ok = ok && wait_for(start_limit - seconds_since(started), [&] {
         for (auto& n : nodes_) {
           if (!has_port(*n)) return false;
         }
         return true;
       });
  for (auto& n : nodes_) {
    n->id = read_text(n->dir / "identity.dat").substr(0, 32);
    n->main_log.set(n->dir / (n->id + ".log"));
    n->debug_log.set(n->dir / (n->id + ".debug.log"));
  }
  if (!phase_done("start-up", started, start_limit, ok)) {
    write_report(phases, lookups, discovery);
    FAIL() << "start-up\n" << crashes();
  }

  // Discovery: every node knows k peers by its own route files.
  const double discovery_limit = deadline(30 + 1.0 * nodes_count_);
  const auto discovering = Clock::now();
  ok = wait_for(discovery_limit, [&] {
    int with_k = 0;
    std::size_t total = 0;
    std::size_t fewest = nodes_.size();
    const double t = seconds_since(launched);
    scan_logs();
    for (auto& n : nodes_) {
      const std::size_t known = known_peers(*n).size();
      total += known;
      fewest = std::min(fewest, known);
      if (known >= static_cast<std::size_t>(k_)) {
        ++with_k;
        if (n->known_at < 0) n->known_at = t;
      }
    }
    discovery.emplace_back(t, std::to_string(with_k) + " " +
                                  std::to_string(static_cast<double>(total) / nodes_.size()) + " " +
                                  std::to_string(fewest));
    std::this_thread::sleep_for(150ms);
    return with_k == nodes_count_;
  });
  if (!phase_done("discovery", discovering, discovery_limit, ok)) {
    write_report(phases, lookups, discovery);
    FAIL() << "discovery\n" << crashes();
  }

  // Lookups: every node looks up one other at random, at once; up to three
  // attempts of 15 s.
  const auto looking = Clock::now();
  const double lookup_limit = deadline(50);
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    std::size_t to = random() % (nodes_.size() - 1);
    if (to >= i) ++to;
    lookups.push_back({i, to, 0, -1, -1, false});
  }
  std::vector<Clock::time_point> asked(lookups.size());
  ok = wait_for(lookup_limit, [&] {
    bool all = true;
    scan_logs();
    for (std::size_t j = 0; j < lookups.size(); ++j) {
      Lookup& l = lookups[j];
      if (l.ok) continue;
      all = false;
      Node& n = *nodes_[l.from];
      if (l.attempts > 0 && n.lookup_hits[nodes_[l.to]->id] > 0) {
        l.ok = true;
        const double since = std::chrono::duration<double, std::milli>(Clock::now() -
                                                                       asked[j]).count();
        if (l.attempts == 1) l.first_ms = since;
        l.ms = std::chrono::duration<double, std::milli>(Clock::now() - looking).count();
        continue;
      }
      if (l.attempts == 0 || (l.attempts < 3 && Clock::now() - asked[j] > tests::scaled(15s))) {
        if (l.attempts == 0) n.lookup_hits.erase(nodes_[l.to]->id);
        std::lock_guard lock(n.mutex);
        (void)n.process->send("lookup " + nodes_[l.to]->id + "\r\n");
        asked[j] = Clock::now();
        ++l.attempts;
      }
    }
    return all;
  });
  if (!phase_done("lookups", looking, lookup_limit, ok)) {
    write_report(phases, lookups, discovery);
    FAIL() << "lookups\n" << crashes();
  }

  // Mail with churn: rows go in at the rate; a fifth of the nodes (never
  // the rendezvous) are killed at random moments in that time and started
  // again 2 to 5 s later.
  for (int m = 0; m < mails_count_; ++m) {
    Mail mail;
    mail.from = random() % nodes_.size();
    mail.to = random() % (nodes_.size() - 1);
    if (mail.to >= mail.from) ++mail.to;
    char tag[32];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(random()));
    mail.body = "many nodes mail " + std::to_string(m) + " " + tag;
    by_hash_[hash_hex(mail.body)] = mails_.size();
    mails_.push_back(mail);
  }
  const double insert_seconds = static_cast<double>(mails_count_) / rate_;
  struct ChurnStep {
    double at;
    std::size_t node;
    bool kill;
  };
  std::vector<ChurnStep> steps;
  if (churn_) {
    std::vector<std::size_t> pool;
    for (std::size_t i = 1; i < nodes_.size(); ++i) pool.push_back(i);
    std::shuffle(pool.begin(), pool.end(), random);
    const std::size_t victims = std::max<std::size_t>(1, nodes_.size() / 5);
    std::uniform_real_distribution<double> when(0.1 * insert_seconds, 0.9 * insert_seconds);
    std::uniform_real_distribution<double> pause(2, 5);
    for (std::size_t v = 0; v < victims && v < pool.size(); ++v) {
      const double at = when(random);
      steps.push_back({at, pool[v], true});
      steps.push_back({at + pause(random), pool[v], false});
    }
    std::sort(steps.begin(), steps.end(),
              [](const ChurnStep& a, const ChurnStep& b) { return a.at < b.at; });
  }
  const auto mailing = Clock::now();
  const double mail_limit = deadline(90 + insert_seconds + mails_count_ / 20.0);
  std::size_t next_mail = 0;
  std::size_t next_step = 0;
  bool inserted_all = true;
  ok = wait_for(mail_limit, [&] {
    const double t = seconds_since(mailing);
    while (next_mail < mails_.size() && next_mail < static_cast<std::size_t>(t * rate_) + 1) {
      if (!insert_mail(mails_[next_mail])) inserted_all = false;
      ++next_mail;
    }
    while (next_step < steps.size() && steps[next_step].at <= t) {
      const ChurnStep& s = steps[next_step++];
      Node& n = *nodes_[s.node];
      if (s.kill) {
        std::lock_guard lock(n.mutex);
        n.down = true;
        n.process->kill();  // SIGKILL
        churn_log_.push_back(n.host + " (" + tests::kind_name(n.kind) + ") killed at " +
                             std::to_string(t) + " s");
      } else {
        start_node(n, net);
        ++n.restarts;
        churn_log_.push_back(n.host + " started again at " + std::to_string(t) + " s");
      }
    }
    scan_mail();
    if (next_mail < mails_.size() || next_step < steps.size()) return false;
    for (const Mail& m : mails_) {
      if (m.copies == 0) return false;
    }
    return true;
  });
  const bool mail_ok = phase_done("mail and churn", mailing, mail_limit, ok && inserted_all);
  // Then every receipt at its sender; a late duplicate shows up meanwhile.
  const auto receipting = Clock::now();
  // A receipt that missed its way is tried again 10, 40 and 90 s after its
  // first three attempts (10 n^2 s): the fourth comes 140 s after the first.
  const double receipt_limit = deadline(150);
  ok = wait_for(receipt_limit, [&] {
    scan_mail();
    return std::all_of(mails_.begin(), mails_.end(),
                       [](const Mail& m) { return m.receipt; });
  });
  std::this_thread::sleep_for(3s);
  scan_mail();
  const bool receipts_ok = phase_done("receipts", receipting, receipt_limit, ok);
  write_report(phases, lookups, discovery);

  EXPECT_TRUE(mail_ok);
  EXPECT_TRUE(receipts_ok);
  EXPECT_TRUE(inserted_all);
  EXPECT_EQ(crashes(), "");
  EXPECT_TRUE(duplicates_.empty()) << duplicates_.front();
  EXPECT_TRUE(strays_.empty());
  for (const Mail& m : mails_) {
    EXPECT_EQ(m.copies, 1) << m.body << " from " << nodes_[m.from]->host << " to "
                           << nodes_[m.to]->host;
    EXPECT_TRUE(m.receipt) << m.body << " (" << m.mail_id << ") no receipt at "
                           << nodes_[m.from]->host;
    // Every receiver records how each mail came in.
    if (!m.mail_id.empty()) {
      EXPECT_NE(route_of(m), kRoutes[4]) << m.body << " " << m.packet;
    }
  }
}

}  // namespace
