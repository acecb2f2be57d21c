// A burst of mails between two rerur nodes, beside its floor: the mail's own
// durable writes (the outbox file, the send transaction, the inbox file),
// done in a plain loop on the same disk in the same run, the fastest of
// three passes. The whole way's writes are printed beside it. Run inside a
// private namespace, with the release nodes:
//
//   tests/netns_exec build/release/bench/mail_burst_bench
//
// KIV_BURST_SMALL and KIV_BURST_LARGE set the counts (1000 mails of 1 KiB,
// 200 of 64 KiB); KIV_BURST_PERF=1 records A with perf during the burst
// (perf.data and perf.txt in the kept run folder); KIV_BURST_KEEP=1 keeps
// the node directories. KIV_BIN_DIR defaults to ../bin beside this program.
// Outside a network namespace with only loopback it refuses to start.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/store_connection.h"
#include "platform/files/files.h"
#include "platform/proc/proc.h"
#include "tests/support/mail_rows.h"
#include "tests/support/private_network.h"
#include "tests/support/rerur_process.h"
#include "tests/support/test_hosts.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tests::percentile;
using tests::RerurProcess;

std::string read_text(const fs::path& path) {
  return platform::files::read_file(path.string()).value_or("");
}

// Reads what the node printed, so that a full pipe never stops it.
void drain(RerurProcess& node) { (void)node.wait_for_output("\x01", 1ms); }

std::unique_ptr<RerurProcess> start(const fs::path& dir, const std::string& port) {
  auto node = std::make_unique<RerurProcess>(dir);
  (void)node->send("\r\n");
  if (!node->wait_for_output("[PORT] using " + port)) {
    throw std::runtime_error("node did not start on " + port + ": " + node->out() + node->err());
  }
  return node;
}

std::size_t count_ext(const fs::path& folder, const std::string& extension) {
  std::error_code ec;
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == extension) ++n;
  }
  return n;
}

// One body per mail, told apart by its leading number.
std::string body_of(int index, std::size_t size) {
  char head[32];
  std::snprintf(head, sizeof head, "burst-%05d ", index);
  std::string body(head);
  std::mt19937 fill(static_cast<unsigned>(index));
  while (body.size() < size) body.push_back(static_cast<char>('a' + fill() % 26));
  return body;
}

bool insert_rows(const fs::path& bus_path, const std::string& peer,
                 const std::vector<std::string>& bodies, int first_row) {
  base::StoreConnection bus;
  std::string error;
  if (!bus.open(bus_path.string(), "bus", {"PRAGMA busy_timeout=10000;"}, &error,
                base::StoreOpenMode::existing_only)) {
    std::fprintf(stderr, "bus: %s\n", error.c_str());
    return false;
  }
  base::StoreLock lock(bus);
  if (!base::exec_store_sql(lock.handle(), "BEGIN IMMEDIATE;", &error)) return false;
  int row = first_row;
  for (const std::string& body : bodies) {
    char id[64];
    std::snprintf(id, sizeof id, "local-mail-%032d", row++);
    base::StoreStatement insert(
        lock.handle(),
        "INSERT INTO bus_messages (message_id, direction, kind, program_id, command, "
        "peer_node_id, payload, created_at) VALUES (?1, 'program_to_node', 'request', "
        "'org.kivnodes.mail', 'send', ?2, ?3, strftime('%s','now'));",
        &error);
    if (!insert.bind_all_text({id, peer, body}) || !insert.run(&error)) {
      std::fprintf(stderr, "insert: %s\n", error.c_str());
      return false;
    }
  }
  return base::exec_store_sql(lock.handle(), "COMMIT;", &error);
}

// The durable writes of one mail's way, in order, with their sizes: what
// the sender and the receiver write before the mail and its receipt are
// settled. A move is a rename with the folder flushed.
struct Write {
  std::size_t bytes = 0;     // 0: a move
  bool is_the_mail = false;  // the mail itself: outbox, transaction, inbox
};

std::vector<Write> writes_of_a_mail(std::size_t body) {
  const std::size_t mail_json = body + 600;
  const std::size_t packet = (mail_json + 300) * 4 / 3 + 200;
  const std::size_t receipt = 400;
  const std::size_t receipt_packet = (receipt + 300) * 4 / 3 + 200;
  return {
      {mail_json, true},        // A: the outbox file
      {packet, true},           // A: the MAIL_SEND transaction
      {packet, false},          // A: its claim (attempts and back-off)
      {mail_json, true},        // B: the inbox file
      {receipt, false},         // B: the receipt file
      {receipt_packet, false},  // B: the receipt's transaction
      {receipt_packet, false},  // B: its claim
      {0, false},               // A: outbox to sent
      {receipt, false},         // A: the receipt file
  };
}

// The writes of every mail in a plain loop; with `mail_alone` only the
// mail's own three.
double floor_seconds(const fs::path& folder, const std::vector<std::size_t>& bodies,
                     bool mail_alone) {
  fs::create_directories(folder);
  const std::string data(70 * 1024 + 8192, 'x');
  // What the moves take away, made before the clock starts.
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (!platform::files::write_file((folder / ("m" + std::to_string(i))).string(), "m")) {
      throw std::runtime_error("floor setup failed");
    }
  }
  const auto start = Clock::now();
  int n = 0;
  std::size_t mail = 0;
  for (std::size_t body : bodies) {
    for (const Write& w : writes_of_a_mail(body)) {
      if (mail_alone && !w.is_the_mail) continue;
      const std::string path = (folder / ("f" + std::to_string(n++ % 64))).string();
      const bool ok = w.bytes == 0 ? platform::files::move_replace(
                                         (folder / ("m" + std::to_string(mail))).string(), path)
                                   : platform::files::durable_replace(
                                         path, std::string_view(data).substr(0, w.bytes));
      if (!ok) throw std::runtime_error("floor write failed");
    }
    ++mail;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// How many of each traced call the recording holds.
std::map<std::string, std::size_t> count_syscalls(const fs::path& data) {
  platform::proc::SpawnOptions options;
  options.argv = {"perf", "script", "-F", "event", "-i", data.string()};
  options.search_path = true;
  options.stdout_target.mode = platform::proc::Output::pipe;
  options.stderr_target.mode = platform::proc::Output::discard;
  std::map<std::string, std::size_t> counts;
  std::string error;
  auto child = platform::proc::ChildProcess::spawn(options, &error);
  if (!child) return counts;
  std::string out;
  while (child->is_running()) {
    child->read_output(100ms);
    out += child->take_stdout();
  }
  (void)child->wait(10s);
  out += child->take_stdout();
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    line.erase(0, line.find_first_not_of(' '));
    while (!line.empty() && (line.back() == ' ' || line.back() == ':')) line.pop_back();
    if (!line.empty()) ++counts[line];
    start = end + 1;
  }
  return counts;
}

struct LogCounts {
  std::size_t attempts = 0;    // delivery attempts of the mails' MAIL_SEND packets
  std::size_t sent_twice = 0;  // mails whose MAIL_SEND went out more than once
  std::size_t duplicates = 0;  // MAIL_INBOX_DUPLICATE lines at the receiver
};

LogCounts count_logs(const std::string& log_a, const std::string& log_b,
                     const std::set<std::string>& mail_ids) {
  LogCounts counts;
  std::map<std::string, std::string> packet_mail;  // packet id -> mail id
  static const std::regex tx(" MAIL_TX mail_id=(\\S+) packet_id=(\\S+) ");
  for (auto it = std::sregex_iterator(log_a.begin(), log_a.end(), tx); it != std::sregex_iterator();
       ++it) {
    if (mail_ids.count((*it)[1]) != 0) packet_mail[(*it)[2]] = (*it)[1];
  }
  std::map<std::string, int> sends;
  static const std::regex attempt(
      " DELIVERY_ATTEMPT_(?:FINISHED|TIMEOUT) id=(\\S+) lane=\\S+ "
      "elapsed_ms=\\d+ sent=(\\d)");
  for (auto it = std::sregex_iterator(log_a.begin(), log_a.end(), attempt);
       it != std::sregex_iterator(); ++it) {
    const std::string id = (*it)[1];
    std::string mail;
    if (auto found = packet_mail.find(id); found != packet_mail.end()) {
      mail = found->second;
    } else if (id.rfind("mail-retry-", 0) == 0 && mail_ids.count(id.substr(11)) != 0) {
      mail = id.substr(11);
    } else {
      continue;
    }
    ++counts.attempts;
    if ((*it)[2] == "1") ++sends[mail];
  }
  for (const auto& [mail, n] : sends) {
    if (n > 1) ++counts.sent_twice;
  }
  std::size_t at = 0;
  while ((at = log_b.find(" MAIL_INBOX_DUPLICATE ", at)) != std::string::npos) {
    ++counts.duplicates;
    ++at;
  }
  return counts;
}

int run() {
  if (!std::getenv("KIV_BIN_DIR")) {
    const std::string self = platform::proc::executable_path().value_or("");
    setenv("KIV_BIN_DIR", (fs::path(self).parent_path().parent_path() / "bin").c_str(), 1);
  }
  const int small = std::max(0, tests::env_int("KIV_BURST_SMALL", 1000));
  const int large = std::max(0, tests::env_int("KIV_BURST_LARGE", 200));
  const bool keep = std::getenv("KIV_BURST_KEEP") != nullptr;
  const bool profile = std::getenv("KIV_BURST_PERF") != nullptr;
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("kiv_burst_" + std::to_string(rd()));
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  const std::string a_id = tests::make_identity(root / "a");
  const std::string b_id = tests::make_identity(root / "b");
  if (!platform::files::write_file((root / "b" / "bootstrap.dat").string(),
                                   a_id + " 127.0.0.1:40127\r\n")) {
    throw std::runtime_error("cannot write bootstrap.dat");
  }
  auto a = start(root / "a", "40127");
  auto b = start(root / "b", "40128");
  const fs::path inbox = root / "b" / "mail" / "inbox";
  const fs::path bus = root / "a" / "program_bus.sqlite";

  // One mail first, so that both nodes have met.
  if (!insert_rows(bus, b_id, {"warm-up"}, 0)) return 1;
  const auto warm_until = Clock::now() + 60s;
  while (count_ext(inbox, ".json") < 1) {
    if (Clock::now() > warm_until) throw std::runtime_error("the warm-up mail did not arrive");
    drain(*a);
    drain(*b);
  }
  const std::set<std::string> before = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(inbox)) names.insert(entry.path().stem());
    return names;
  }();

  std::vector<std::string> bodies;
  std::vector<std::size_t> sizes;
  // The large mails come spread through the burst.
  const int every = large > 0 ? std::max(1, (small + large) / large) : 0;
  int placed = 0;
  for (int i = 0; i < small + large; ++i) {
    const bool is_large = placed < large && i % every == every - 1;
    if (is_large) ++placed;
    const std::size_t size = is_large ? 64 * 1024 : 1024;
    sizes.push_back(size);
    bodies.push_back(body_of(i, size));
  }
  const std::size_t total = bodies.size();

  // A's samples, and the flushes and renames of both nodes.
  std::vector<std::unique_ptr<platform::proc::ChildProcess>> perf;
  if (profile) {
    const std::string both = std::to_string(a->pid()) + "," + std::to_string(b->pid());
    for (std::vector<std::string> argv :
         {std::vector<std::string>{"perf", "record", "-g", "-o", (root / "perf.data").string(),
                                   "-p", std::to_string(a->pid())},
          std::vector<std::string>{"perf", "record", "-e", "syscalls:sys_enter_fsync", "-e",
                                   "syscalls:sys_enter_fdatasync", "-e",
                                   "syscalls:sys_enter_rename", "-o",
                                   (root / "syscalls.data").string(), "-p", both}}) {
      platform::proc::SpawnOptions options;
      options.argv = std::move(argv);
      options.search_path = true;
      options.stdout_target.mode = platform::proc::Output::discard;
      options.stderr_target.mode = platform::proc::Output::discard;
      std::string error;
      auto child = platform::proc::ChildProcess::spawn(options, &error);
      if (!child) throw std::runtime_error("perf: " + error);
      perf.push_back(std::make_unique<platform::proc::ChildProcess>(std::move(*child)));
    }
    std::this_thread::sleep_for(500ms);
  }

  const auto wall_start = std::chrono::system_clock::now();
  const auto started = Clock::now();
  if (!insert_rows(bus, b_id, bodies, 1)) return 1;
  const auto inserted = Clock::now();
  const auto give_up = started + std::chrono::seconds(120 + total);
  while (count_ext(inbox, ".json") < before.size() + total && Clock::now() < give_up) {
    drain(*a);
    drain(*b);
  }
  const std::size_t arrived = count_ext(inbox, ".json") - before.size();
  // Settled: the outbox empty and no transaction left at either end.
  const auto settle_until = Clock::now() + 120s;
  while ((count_ext(root / "a" / "mail" / "outbox", ".json") > 0 ||
          count_ext(root / "a" / "transactions", ".txn") > 0 ||
          count_ext(root / "b" / "transactions", ".txn") > 0) &&
         Clock::now() < settle_until) {
    drain(*a);
    drain(*b);
  }
  const double settled = std::chrono::duration<double>(Clock::now() - started).count();
  for (auto& recorder : perf) {
    recorder->terminate();
    (void)recorder->wait(60s);
  }
  perf.clear();

  // Latencies from the row's insert to the inbox file.
  std::vector<double> latencies;
  std::set<std::string> mail_ids;
  for (const auto& entry : fs::directory_iterator(inbox)) {
    if (entry.path().extension() != ".json" || before.count(entry.path().stem()) != 0) continue;
    mail_ids.insert(entry.path().stem());
    const auto written = std::chrono::file_clock::to_sys(entry.last_write_time());
    latencies.push_back(std::chrono::duration<double>(written - wall_start).count());
  }
  const double last = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
  const std::string log_a =
      read_text(root / "a" / (a_id + ".debug.log")) + read_text(root / "a" / (a_id + ".log"));
  const std::string log_b =
      read_text(root / "b" / (b_id + ".debug.log")) + read_text(root / "b" / (b_id + ".log"));
  const LogCounts counts = count_logs(log_a, log_b, mail_ids);

  (void)a->send("stop\r\n");
  (void)b->send("stop\r\n");
  (void)a->wait_exit();
  (void)b->wait_exit();

  // The floor, the fastest of three passes, so one pass slowed by other
  // jobs' disk use does not flatter the burst.
  std::vector<double> mail_floors;
  for (int pass = 0; pass < 3; ++pass) {
    mail_floors.push_back(floor_seconds(root / ("mail_floor" + std::to_string(pass)), sizes, true));
  }
  const double mail_floor = *std::min_element(mail_floors.begin(), mail_floors.end());
  const double way_floor = floor_seconds(root / "floor", sizes, false);
  const double rate = last > 0 ? static_cast<double>(arrived) / last : 0;
  std::printf("[BURST] mails=%zu (%d of 1 KiB, %d of 64 KiB) arrived=%zu insert_s=%.2f\n", total,
              static_cast<int>(total) - placed, placed, arrived,
              std::chrono::duration<double>(inserted - started).count());
  std::printf("[BURST] all_in_s=%.2f mails_per_s=%.1f settled_s=%.2f\n", last, rate, settled);
  std::printf("[BURST] attempts_per_mail=%.3f mails_sent_twice=%zu duplicates_received=%zu\n",
              arrived > 0 ? static_cast<double>(counts.attempts) / static_cast<double>(arrived) : 0,
              counts.sent_twice, counts.duplicates);
  std::printf("[BURST] latency_p50_s=%.2f latency_p95_s=%.2f\n", percentile(latencies, 0.5),
              percentile(latencies, 0.95));
  std::printf(
      "[BURST] floor: the mail's own 3 durable writes (outbox, transaction, inbox; write, fsync, "
      "rename, folder fsync each) of every mail in a plain loop: %.2f s = %.1f mails/s "
      "(passes %.2f %.2f %.2f s)\n",
      mail_floor, static_cast<double>(total) / mail_floor, mail_floors[0], mail_floors[1],
      mail_floors[2]);
  std::printf("[BURST] ratio to floor: %.2fx (all_in_s / floor_s)\n", last / mail_floor);
  std::printf("[BURST] the way's %zu durable writes a mail (%zu in all): %.2f s, ratio %.2fx\n",
              writes_of_a_mail(1024).size(), writes_of_a_mail(1024).size() * total, way_floor,
              last / way_floor);
  if (profile) {
    const std::map<std::string, std::size_t> calls = count_syscalls(root / "syscalls.data");
    auto per_mail = [&](const std::string& name) {
      auto it = calls.find(name);
      return it == calls.end() ? 0.0 : static_cast<double>(it->second) / static_cast<double>(total);
    };
    std::printf(
        "[BURST] per mail, both nodes: fsync %.2f fdatasync %.2f rename %.2f "
        "(the floor: %zu fsync, %zu rename)\n",
        per_mail("syscalls:sys_enter_fsync"), per_mail("syscalls:sys_enter_fdatasync"),
        per_mail("syscalls:sys_enter_rename"), 2 * writes_of_a_mail(1024).size() - 1,
        writes_of_a_mail(1024).size());
    std::printf("[BURST] perf data: %s (perf report -i %s)\n", (root / "perf.data").c_str(),
                (root / "perf.data").c_str());
  }
  if (keep || profile) {
    std::printf("[BURST] kept: %s\n", root.c_str());
  } else {
    fs::remove_all(root);
  }
  return arrived == total ? 0 : 1;
}

// The one benchmark this program runs, as --benchmark_list_tests lists it.
constexpr char kBenchmarkName[] = "mail_burst";

}  // namespace

int main(int argc, char** argv) {
  // Listing starts nothing, wherever it runs; any other argument is refused
  // before anything starts.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--benchmark_list_tests" || arg == "--benchmark_list_tests=true") {
      std::printf("%s\n", kBenchmarkName);
      return 0;
    }
    std::fprintf(stderr, "usage: mail_burst_bench [--benchmark_list_tests]\n");
    return 2;
  }
  if (const std::string& refusal = tests::private_network_refusal(); !refusal.empty()) {
    std::fprintf(stderr, "mail_burst_bench: %s\n", refusal.c_str());
    return 2;
  }
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mail_burst_bench: %s\n", e.what());
    return 1;
  }
}
