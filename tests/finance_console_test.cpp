// The interactive kiv_vedevez console with rerur beside it: its start, its
// help and refusals, "exit" ending both programs; two consoles on two
// nodes paying each other in the issuer's units through node mail; an
// issuer paying two peers after rotating its key toward each; a node whose
// one-shot commands reach the console of another; and every write command
// waiting out another program's write lock.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "platform/files/files.h"
#include "platform/proc/proc.h"
#include "tests/support/mail_rows.h"
#include "tests/support/rerur_process.h"
#include "tests/support/side_by_side.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/test_support/test_queries.h"

namespace {

namespace fs = std::filesystem;
namespace proc = platform::proc;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  return platform::files::read_file(path.string()).value_or("");
}

// kiv_vedevez started without a command from its own copy in a node
// directory, with rerur copied beside it.
class Console {
 public:
  explicit Console(const fs::path& dir) : dir_(dir) {
    for (const char* name : {"kiv_vedevez", "rerur"}) {
      // A copy already there may be running (a second console).
      fs::copy_file(tests::bin_dir() + "/" + name, dir / name, fs::copy_options::skip_existing);
    }
    proc::SpawnOptions options;
    options.argv = {(dir / "kiv_vedevez").string()};
    options.working_directory = fs::temp_directory_path().string();  // not the node directory
    options.stdin_pipe = true;
    options.stdout_target.mode = proc::Output::pipe;
    options.stderr_target.mode = proc::Output::pipe;
    // The node it starts makes its identity within the console's 15 s.
    options.extra_environment = {tests::quick_credential_asan_options()};
    std::string error;
    auto child = proc::ChildProcess::spawn(options, &error);
    if (!child) throw std::runtime_error(error);
    child_ = std::make_unique<proc::ChildProcess>(std::move(*child));
  }
  ~Console() {
    if (child_->is_running()) {
      child_->kill();
      child_->wait(tests::scaled(5s));
    }
    for (int pid : rerur_pids()) ::kill(pid, SIGKILL);
  }

  bool send(const std::string& line) { return child_->write_stdin(line + "\n"); }
  // Waits for `text` in the output after what earlier waits consumed.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = tests::scaled(60s)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t at = out_.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      if (std::chrono::steady_clock::now() > end || !child_->is_running()) {
        collect();
        return false;
      }
      child_->read_output(50ms);
      collect();
    }
  }
  // Sends `line` and returns the output up to the next prompt, without the
  // lines rerur writes to the shared console ("[PORT] ...").
  std::string command(const std::string& line) {
    const std::size_t from = seen_;
    EXPECT_TRUE(send(line));
    EXPECT_TRUE(wait_for("vedevez> ")) << out_;
    const std::string raw = out_.substr(from, seen_ - from - std::string("vedevez> ").size());
    std::string kept;
    std::size_t start = 0;
    while (start < raw.size()) {
      std::size_t end = raw.find('\n', start);
      end = end == std::string::npos ? raw.size() : end + 1;
      const std::string piece = raw.substr(start, end - start);
      if (!(piece.starts_with("[") && piece.ends_with("\n"))) kept += piece;
      start = end;
    }
    return kept;
  }
  // Sends `line` and waits for output that matches `pattern` (one line).
  bool reply_matches(const std::string& line, const std::string& pattern) {
    EXPECT_TRUE(send(line));
    const std::regex expected(pattern);
    const auto end = std::chrono::steady_clock::now() + tests::scaled(60s);
    while (std::chrono::steady_clock::now() < end) {
      std::smatch match;
      const std::string rest = out_.substr(seen_);
      if (std::regex_search(rest, match, expected)) {
        seen_ += match.position(0) + match.length(0);
        return true;
      }
      child_->read_output(50ms);
      collect();
    }
    return false;
  }
  // The first match of `pattern` anywhere in the output (group 1 when it
  // has one), or nothing after `timeout`.
  std::optional<std::string> wait_for_match(
      const std::string& pattern, std::chrono::milliseconds timeout = tests::scaled(60s)) {
    const std::regex expected(pattern);
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::smatch match;
      if (std::regex_search(out_, match, expected)) return match[match.size() > 1 ? 1 : 0];
      if (std::chrono::steady_clock::now() > end || !child_->is_running()) return std::nullopt;
      child_->read_output(50ms);
      collect();
    }
  }
  std::optional<int> wait_exit() {
    std::optional<int> code = child_->wait(tests::scaled(30s));
    collect();
    return code;
  }
  // Takes in what the console wrote so far.
  void drain() {
    child_->read_output(50ms);
    collect();
  }
  std::vector<int> rerur_pids() const {
    return proc::find_processes_by_executable((dir_ / "rerur").string());
  }
  std::string node_id() const { return read_text(dir_ / "identity.dat").substr(0, 32); }
  const std::string& out() const { return out_; }
  std::string err() const { return err_; }

 private:
  void collect() {
    out_ += child_->take_stdout();
    err_ += child_->take_stderr();
  }
  fs::path dir_;
  std::unique_ptr<proc::ChildProcess> child_;
  std::string out_;
  std::string err_;
  std::size_t seen_ = 0;
};

class ConsoleScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kiv_console_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path dir(const char* name) const { return root_ / name; }
  // A console that has reached its first prompt. Unless `fresh`, the node
  // has its identity before: the console gives a node it starts 15 s (150
  // looks 100 ms apart) to make it, and a sanitizer build's first start on
  // a loaded machine takes longer.
  std::unique_ptr<Console> open(const char* name, bool fresh = false) {
    if (!fresh && !fs::exists(dir(name) / "identity.dat")) tests::make_identity(dir(name));
    const bool has_credential = fs::exists(dir(name) / "local_credential.json");
    auto console = std::make_unique<Console>(dir(name));
    if (has_credential) {
      // The node's credential is disabled: Enter.
      EXPECT_TRUE(console->wait_for("Local credential for Kiv Rerur (Enter if disabled): "));
      EXPECT_TRUE(console->send(""));
    }
    EXPECT_TRUE(console->wait_for("Kiv Mail transport is active. Type help.\nvedevez> "))
        << console->out() << console->err();
    return console;
  }
  static void close(Console& console) {
    ASSERT_TRUE(console.send("exit"));
    EXPECT_EQ(console.wait_exit(), 0) << console.out() << console.err();
  }
  // The finance database of `name`, read as text.
  std::string query(const char* name, const std::string& sql) {
    vedevez::Database db = vedevez::open_vedevez_database(dir(name));
    return vedevez::test_support::query_text(db.get(), sql);
  }
  bool wait_for_query(const char* name, const std::string& sql, const std::string& expected) {
    const auto end = std::chrono::steady_clock::now() + tests::scaled(60s);
    while (std::chrono::steady_clock::now() < end) {
      try {
        if (query(name, sql) == expected) return true;
      } catch (const std::exception&) {
        // busy: try again
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  fs::path root_;
};

// A fresh directory: the node the console starts must make its identity
// within the console's 15 s.
TEST_F(ConsoleScenario, StartsRerurAnswersAtThePromptAndExitStopsBoth) {
  auto console = open("a", true);
  const std::string id = console->node_id();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_NE(console->out().find("\nKiv Vedevez identity: " + id + "\n"), std::string::npos);
  EXPECT_FALSE(console->rerur_pids().empty());
  EXPECT_EQ(console->out().find("Local credential"), std::string::npos);

  const std::string help = console->command("help");
  ASSERT_EQ(help.substr(0, 19), "\nVedevez commands:\n");
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 2 + 43) << help;
  EXPECT_NE(help.find("\n  node COMMAND...         (send a native command to rerur)\n"),
            std::string::npos);
  EXPECT_TRUE(help.ends_with("\n  help\n  exit\n")) << help;

  EXPECT_EQ(console->command("id"), id + "\n");
  EXPECT_EQ(console->command("rate set - " + id + " 1"), "unknown command; type help\n");
  const std::string issuer(32, 'b');
  EXPECT_EQ(console->command("rate set - " + id + " 1 0"),
            "ERROR: Choose a partner / Выберите партнёра\n");
  EXPECT_EQ(console->command("rate set - " + issuer + " 1 0"), "rate saved\n");
  EXPECT_EQ(console->command("rate edit " + issuer + " shop_id -"),
            "Rate saved; notification queued / Курс сохранён; уведомление в очереди\n");
  EXPECT_EQ(console->command("rate note " + id + " " + issuer + " two words"),
            "Message queued / Реплика в очереди\n");
  const std::string history = console->command("rate history " + id + " " + issuer);
  EXPECT_NE(history.find("Rate changed from 0.00000000 to 1.00000000"), std::string::npos);
  EXPECT_TRUE(history.ends_with(id + ": two words\n")) << history;
  EXPECT_EQ(console->command("rate request " + issuer + " - 1 0").substr(0, 26),
            "rate request rate-request-");
  EXPECT_EQ(console->command("key"), "unknown command; type help\n");
  EXPECT_EQ(console->command("key foo"), "usage: key init|set|send|rotate|list (type help)\n");
  EXPECT_EQ(console->command("info"), "unknown command; type help\n");
  EXPECT_EQ(console->command("info nothing"),
            "usage: info create|send|import|export|list (type help)\n");
  EXPECT_EQ(console->command("node"), "unknown command; type help\n");
  EXPECT_EQ(console->command("shop create shop1 \"Book shop"), "ERROR: unclosed quote\n");
  EXPECT_EQ(console->command("transfer " + id + " " + id + " 1.123456789"),
            "ERROR: at most 8 decimal places are allowed\n");
  // Words that cannot name a peer, and whole numbers with more after them.
  std::string upper = issuer;
  for (char& c : upper) c = 'B';
  EXPECT_EQ(console->command("transfer " + upper + " " + issuer + " 1"),
            "ERROR: invalid target_node_id\n");
  EXPECT_EQ(console->command("ping not-a-node"), "ERROR: invalid target_node_id\n");
  EXPECT_EQ(console->command("key set " + id + " external k"),
            "ERROR: key node_id is this node's own id\n");
  EXPECT_EQ(console->command("exchange lot - ../../etc/passwd 1 1"),
            "ERROR: invalid currency issuer\n");
  EXPECT_EQ(console->command("buy " + issuer + " s i 1e3 " + issuer + " 1"),
            "ERROR: usage: buy SELLER SHOP_ID ITEM_ID QUANTITY PAYMENT_ISSUER MAX_PAYMENT\n");
  EXPECT_EQ(console->command("shop create shop1 \"Book shop\""), "shop saved\n");
  EXPECT_EQ(console->command("item add shop1 book1 2.5 0x10 Old maps"),
            "ERROR: usage: item add SHOP_ID ITEM_ID PRICE QUANTITY \"Item name\"\n");
  EXPECT_EQ(console->command("item add shop1 book1 2.5 \" 7\" Old maps"),
            "ERROR: usage: item add SHOP_ID ITEM_ID PRICE QUANTITY \"Item name\"\n");
  EXPECT_EQ(console->command("buy " + issuer + " s i \" 7\" " + issuer + " 1"),
            "ERROR: usage: buy SELLER SHOP_ID ITEM_ID QUANTITY PAYMENT_ISSUER MAX_PAYMENT\n");
  EXPECT_EQ(console->command("item add shop1 book1 2.5 99999999999999999999 Old maps"),
            "ERROR: usage: item add SHOP_ID ITEM_ID PRICE QUANTITY \"Item name\"\n");
  EXPECT_EQ(console->command("item add shop1 book1 2.5 3 Old maps"), "item saved: book1\n");
  EXPECT_EQ(console->command("item details book1 native_only physical physical_address Post"),
            "item details saved\n");
  EXPECT_EQ(console->command("item details book1 nothing physical physical_address Post"),
            "ERROR: unknown payment mode\n");
  EXPECT_EQ(console->command("master"), "master mode: OFF\n");
  EXPECT_EQ(console->command("key init"), "internal and external keys initialized\n");
  const std::string keys = console->command("key list " + id);
  EXPECT_NE(keys.find("=== node_keys ==="), std::string::npos);
  EXPECT_EQ(keys.find("external-"), std::string::npos) << keys;
  EXPECT_NE(console->command("key list reveal").find("external-"), std::string::npos);

  close(*console);
  EXPECT_NE(console->out().find("Kiv Vedevez and Kiv Rerur stopped.\n"), std::string::npos);
  EXPECT_TRUE(console->rerur_pids().empty());
}

// The node of a running console belongs to it: a second console on the
// directory does not start, and the first goes on with its node.
TEST_F(ConsoleScenario, ASecondConsoleOnARunningNodeDoesNotStart) {
  auto first = open("a");
  const std::string id = first->node_id();
  const std::vector<int> pids = first->rerur_pids();
  ASSERT_EQ(pids.size(), 1u);
  Console second(dir("a"));
  EXPECT_TRUE(second.wait_for("Local credential for Kiv Rerur (Enter if disabled): "));
  (void)second.send("");
  EXPECT_EQ(second.wait_exit(), 2) << second.out() << second.err();
  EXPECT_EQ(second.err(),
            "ERROR: rerur already runs for this directory; the console starts only with a node "
            "of its own\n");
  EXPECT_EQ(second.out().find("stopped"), std::string::npos) << second.out();
  EXPECT_EQ(first->rerur_pids(), pids);
  EXPECT_EQ(first->command("id"), id + "\n");
  // Closed before `second` goes, whose end would kill the directory's node.
  close(*first);
  EXPECT_TRUE(first->rerur_pids().empty());
}

TEST_F(ConsoleScenario, NodeWordsReachRerurAndItsEndEndsTheConsole) {
  auto console = open("a");
  const std::string id = console->node_id();
  // Leading and repeated blanks do not change the command rerur gets.
  ASSERT_TRUE(console->send("   node   status"));
  EXPECT_TRUE(console->wait_for("[STATUS] running=1 node=" + id)) << console->out();
  ASSERT_TRUE(console->send("node stop"));
  const auto end = std::chrono::steady_clock::now() + tests::scaled(30s);
  while (!console->rerur_pids().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(console->rerur_pids().empty());
  // The console notices while it waits for the next line; a line sent now
  // may find it gone.
  (void)console->send("id");
  EXPECT_EQ(console->wait_exit(), 0) << console->out() << console->err();
  EXPECT_TRUE(console->out().ends_with("Kiv Vedevez and Kiv Rerur stopped.\n")) << console->out();
}

TEST_F(ConsoleScenario, TwoConsolesIssueUnitsAndPayThemBack) {
  // Each node once alone, for its identity; then B knows where A listens.
  std::string a_id, b_id;
  {
    auto a = open("a");
    a_id = a->node_id();
    close(*a);
    auto b = open("b");
    b_id = b->node_id();
    close(*b);
  }
  ASSERT_TRUE(platform::files::write_file((dir("b") / "bootstrap.dat").string(),
                                          a_id + " 127.0.0.1:40127\r\n"));
  auto a = open("a");
  // rerur's port line may come before the prompt that open() waited for.
  ASSERT_TRUE(a->wait_for_match("\\[PORT\\] using (40127)")) << a->out();
  auto b = open("b");

  // A issues 10 of its units to B.
  EXPECT_TRUE(a->reply_matches("transfer " + b_id + " " + a_id + " 10 first issue",
                               "transfer direct-[0-9a-f]{32} queued in Kiv Mail\n"))
      << a->out();
  EXPECT_TRUE(b->wait_for("[Vedevez Mail] processed ")) << b->out();
  const std::string holding = "SELECT issuer_node_id, balance_minor FROM asset_balances;";
  ASSERT_TRUE(wait_for_query("b", holding, a_id + "|1000000000|\n")) << query("b", holding);

  // B pays 4 of them back to A, their issuer.
  EXPECT_TRUE(b->reply_matches("transfer " + a_id + " " + a_id + " 4 back",
                               "transfer direct-[0-9a-f]{32} queued in Kiv Mail\n"))
      << b->out();
  EXPECT_TRUE(wait_for_query("b", holding, a_id + "|600000000|\n")) << query("b", holding);
  const std::string register_sql =
      "SELECT holder_node_id, balance_minor FROM issuer_balances WHERE issuer_node_id = '" + a_id + "' ORDER BY holder_node_id;";
  EXPECT_TRUE(wait_for_query("a", register_sql, b_id + "|600000000|\n")) << query("a", register_sql);

  // B orders one of A's shop items, paying in A's units.
  // (A's mail reports may come between its lines, so its replies are matched.)
  EXPECT_TRUE(a->reply_matches("shop create shop1 Books", "shop saved\n")) << a->out();
  EXPECT_TRUE(a->reply_matches("item add shop1 item1 1 5 Old maps", "item saved: item1\n"))
      << a->out();
  EXPECT_TRUE(b->reply_matches("buy " + a_id + " shop1 item1 1 " + a_id + " 1",
                               "order ord-[^ ]+ queued in Kiv Mail\n"))
      << b->out();
  EXPECT_TRUE(a->wait_for("[Vedevez Mail] processed ")) << a->out();
  // A takes the payment and marks the order paid; B's copy ends complete
  // with the same transaction, and the unit moved once.
  const std::string order_sql = "SELECT buyer_node_id, status, payment_total_minor, "
                                "paid_transaction_id <> '' FROM orders;";
  EXPECT_TRUE(wait_for_query("a", order_sql, b_id + "|paid|100000000|1|\n"))
      << query("a", order_sql);
  EXPECT_TRUE(wait_for_query("b", order_sql, b_id + "|complete|100000000|1|\n"))
      << query("b", order_sql);
  const std::string paid_by = "SELECT paid_transaction_id FROM orders;";
  EXPECT_EQ(query("a", paid_by), query("b", paid_by));
  EXPECT_TRUE(wait_for_query("b", holding, a_id + "|500000000|\n")) << query("b", holding);
  EXPECT_TRUE(wait_for_query("a", register_sql, b_id + "|500000000|\n"))
      << query("a", register_sql);
  close(*b);
  close(*a);
}

// A sends and rotates its external key toward B and C in the order of each
// row, each peer taking each key mail before the next command, then pays C
// and B in its own units: both confirmations open, nothing from A stays
// unopened or refused, and each holder's copy equals A's register.
TEST_F(ConsoleScenario, IssuerRotatingItsKeyTowardTwoPeersStillPaysBoth) {
  struct KeyStep {
    char peer;            // 'b' or 'c'
    std::string new_key;  // empty: key send
  };
  const std::vector<std::vector<KeyStep>> rows = {
      {{'b', ""}, {'c', ""}, {'b', "rotated-first"}, {'c', "rotated-second"}},
      {{'b', ""}, {'c', ""}, {'c', "rotated-first"}, {'c', ""}, {'b', "rotated-second"}},
  };
  for (std::size_t row = 0; row < rows.size(); ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    std::map<char, std::string> name;
    std::map<char, std::string> id;
    for (const char node : {'a', 'b', 'c'}) {
      name[node] = std::string(1, node) + std::to_string(row);
      fs::create_directories(dir(name[node].c_str()));
      id[node] = tests::make_identity(dir(name[node].c_str()));
    }
    for (const char peer : {'b', 'c'}) {
      ASSERT_TRUE(platform::files::write_file((dir(name[peer].c_str()) / "bootstrap.dat").string(),
                                              id['a'] + " 127.0.0.1:40127\r\n"));
    }
    auto a = open(name['a'].c_str());
    ASSERT_TRUE(a->wait_for_match("\\[PORT\\] using (40127)")) << a->out();
    std::map<char, std::unique_ptr<Console>> peers;
    for (const char peer : {'b', 'c'}) peers[peer] = open(name[peer].c_str());
    if (row == 0) {
      EXPECT_EQ(a->command("key send " + id['a']), "ERROR: key recipient is this node's own id\n");
      EXPECT_EQ(a->command("key rotate " + id['a'] + " mine"),
                "ERROR: key rotation target is this node's own id\n");
    }

    // Each key mail taken (or refused) before the next command.
    std::map<char, int> taken;
    for (const KeyStep& step : rows[row]) {
      const std::string target = id[step.peer];
      if (step.new_key.empty()) {
        ASSERT_TRUE(
            a->reply_matches("key send " + target, "key container ctr-[0-9a-f]{32} queued\n"))
            << a->out();
      } else {
        ASSERT_TRUE(a->reply_matches("key rotate " + target + " " + step.new_key,
                                     "key rotation ctr-[0-9a-f]{32} queued with old key\n"))
            << a->out();
      }
      ++taken[step.peer];
      const std::string sql =
          "SELECT (SELECT COUNT(*) FROM containers WHERE container_type = 'KEY' AND "
          "status = 'processed'), (SELECT COUNT(*) FROM mail_inbox_state WHERE "
          "status = 'failed');";
      ASSERT_TRUE(
          wait_for_query(name[step.peer].c_str(), sql, std::to_string(taken[step.peer]) + "|0|\n"))
          << step.peer << " " << step.new_key << ": " << query(name[step.peer].c_str(), sql);
    }

    EXPECT_TRUE(a->reply_matches("transfer " + id['c'] + " " + id['a'] + " 0.01 to c",
                                 "transfer direct-[0-9a-f]{32} queued in Kiv Mail\n"))
        << a->out();
    EXPECT_TRUE(a->reply_matches("transfer " + id['b'] + " " + id['a'] + " 0.02 to b",
                                 "transfer direct-[0-9a-f]{32} queued in Kiv Mail\n"))
        << a->out();
    const std::map<char, std::string> amounts = {{'b', "2000000"}, {'c', "1000000"}};
    std::string register_rows;
    for (const char peer : {id['b'] < id['c'] ? 'b' : 'c', id['b'] < id['c'] ? 'c' : 'b'}) {
      register_rows += id[peer] + "|" + amounts.at(peer) + "|\n";
    }
    const std::string register_sql =
        "SELECT holder_node_id, balance_minor FROM issuer_balances WHERE issuer_node_id = '" +
        id['a'] + "' AND holder_node_id <> issuer_node_id ORDER BY holder_node_id;";
    EXPECT_TRUE(wait_for_query(name['a'].c_str(), register_sql, register_rows))
        << query(name['a'].c_str(), register_sql);
    for (const char peer : {'b', 'c'}) {
      const char* at = name[peer].c_str();
      const std::string holding =
          "SELECT issuer_node_id, balance_minor FROM asset_balances WHERE issuer_node_id = '" +
          id['a'] + "';";
      EXPECT_TRUE(wait_for_query(at, holding, id['a'] + "|" + amounts.at(peer) + "|\n"))
          << peer << ": " << query(at, holding);
      // The balance is taken before the container is marked processed.
      const std::string confirmed =
          "SELECT status, COUNT(*) FROM containers WHERE direction = 'inbound' "
          "AND container_type = 'PAYMENT_CONFIRMED' GROUP BY status;";
      EXPECT_TRUE(wait_for_query(at, confirmed, "processed|1|\n"))
          << peer << ": " << query(at, confirmed);
      // Every mail from A opened and none refused.
      EXPECT_EQ(query(at,
                      "SELECT COUNT(*) FROM envelope_store "
                      "WHERE decryption_state <> 'fully_decrypted';"),
                "0|\n")
          << peer;
      EXPECT_EQ(query(at, "SELECT COUNT(*) FROM mail_inbox_state WHERE status <> 'processed';"),
                "0|\n")
          << peer;
      // The peer takes changes under the key A's record says it holds.
      EXPECT_EQ(query(at, "SELECT key_value FROM node_keys WHERE node_id = '" + id['a'] +
                              "' AND is_current = 1;"),
                query(name['a'].c_str(),
                      "SELECT key_value FROM external_key_deliveries WHERE recipient_node_id = '" +
                          id[peer] + "';"))
          << peer;
    }
    for (const char peer : {'c', 'b'}) close(*peers[peer]);
    close(*a);
  }
}

TEST_F(ConsoleScenario, OneShotCommandsOfAReachTheConsoleOfB) {
  // B once alone, for its identity.
  std::string b_id;
  {
    auto b = open("b");
    b_id = b->node_id();
    close(*b);
  }
  tests::RerurProcess a_node(dir("a"));
  ASSERT_TRUE(a_node.send("\r\n"));
  ASSERT_TRUE(a_node.wait_for_output("[PORT] using 40127\n")) << a_node.out() << a_node.err();
  const std::string a_id = read_text(dir("a") / "identity.dat").substr(0, 32);
  // B knows A, keeps other owners' backups, and runs its console.
  ASSERT_TRUE(platform::files::write_file((dir("b") / "bootstrap.dat").string(),
                                          a_id + " 127.0.0.1:40127\r\n"));
  ASSERT_TRUE(platform::files::write_file((dir("b") / "vedevez_master.flag").string(),
                                          "Kiv Vedevez backup holder\n"));
  auto b = open("b");
  const std::optional<std::string> b_port = b->wait_for_match("\\[PORT\\] using ([0-9]+)");
  ASSERT_TRUE(b_port) << b->out();
  ASSERT_TRUE(platform::files::write_file((dir("a") / "bootstrap.dat").string(),
                                          b_id + " 127.0.0.1:" + *b_port + "\r\n"));
  const fs::path a_log = dir("a") / (a_id + ".debug.log");
  const auto known = std::chrono::steady_clock::now() + tests::scaled(60s);
  while (read_text(a_log).find(" BOOTSTRAP_RESPONSE " + b_id) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), known) << "B never reached A";
    std::this_thread::sleep_for(100ms);
  }

  tests::OneShotSender a(dir("a"), b_id);
  std::string error;
  ASSERT_TRUE(a.prepare(&error)) << error;
  ASSERT_TRUE(a.send(&error)) << error;
  // B's console takes the rows as they come.
  const std::string missing = tests::await_receiver(dir("b"), a_id, a, {});
  b->drain();
  EXPECT_EQ(missing, "") << b->out() << b->err();
  EXPECT_EQ(b->err().find("mail worker stopped"), std::string::npos) << b->err();
  close(*b);
}

TEST_F(ConsoleScenario, EveryWriteCommandWaitsOutAnotherProgramsWriteLock) {
  auto console = open("a");
  const std::string id = console->node_id();
  const std::string peer = "fedcba9876543210fedcba9876543210";
  const std::string currency = tests::OneShotSender::kCurrency;
  // A holding for the lots, and its shop "Exchange" published before, so
  // every lot command publishes it again.
  tests::OneShotSender before(dir("a"), peer);
  std::string error;
  ASSERT_TRUE(before.prepare(&error)) << error;
  const fs::path note = root_ / "note.txt";
  ASSERT_TRUE(platform::files::write_file(note.string(), "a note\n"));

  // Another program takes the write lock of each database in turn, 50 ms
  // at a time, writing a row each time so every earlier read is stale. It
  // asks for the lock every millisecond rather than through SQLite's
  // sleeping busy handler, which the console's short writes could starve
  // for the whole run of the commands.
  proc::SpawnOptions options;
  options.argv = {
      "/usr/bin/python3", "-c",
      "import sqlite3, sys, time\n"
      "dbs = [sqlite3.connect(p, timeout=0, isolation_level=None) for p in sys.argv[1:]]\n"
      "def locked(db, sql, *args):\n"
      "  end = time.time() + 60\n"
      "  while True:\n"
      "    try: return db.execute(sql, *args)\n"
      "    except sqlite3.OperationalError:\n"
      "      if time.time() > end: raise\n"
      "      time.sleep(0.001)\n"
      "for db in dbs: locked(db, 'CREATE TABLE IF NOT EXISTS lock_probe(at REAL)')\n"
      "while True:\n"
      "  for db in dbs:\n"
      "    locked(db, 'BEGIN IMMEDIATE')\n"
      "    db.execute('INSERT INTO lock_probe VALUES(?)', (time.time(),))\n"
      "    time.sleep(0.05)\n"
      "    db.execute('COMMIT')\n"
      "    time.sleep(0.005)\n",
      (dir("a") / "vedevez_v2.sqlite").string(), (dir("a") / "program_bus.sqlite").string()};
  std::string spawn_error;
  std::optional<proc::ChildProcess> holder = proc::ChildProcess::spawn(options, &spawn_error);
  ASSERT_TRUE(holder) << spawn_error;
  const auto started = std::chrono::steady_clock::now() + tests::scaled(60s);
  for (bool has_written = false; !has_written;) {
    ASSERT_LT(std::chrono::steady_clock::now(), started) << "the lock holder never wrote";
    try {
      has_written = query("a", "SELECT count(*) > 0 FROM lock_probe;") == "1|\n";
    } catch (const std::exception&) {
      // not made yet
    }
    if (!has_written) std::this_thread::sleep_for(50ms);
  }

  struct Case {
    std::string line;
    std::string reply;  // how the answer begins
  };
  std::vector<Case> cases = {
      {"shop create shop1 Books", "shop saved"},
      {"item add shop1 item1 1 5 Old maps", "item saved: item1"},
      {"item details item1 native_only physical physical_address Post", "item details saved"},
      {"item image item1 IMG/a.jpg SMALLIMG/a.jpg", "item images saved"},
      {"exchange lot lot1 " + currency + " 1.5 2", "lot saved: lot1"},
      {"exchange edit lot1 2 3", "lot updated"},
      {"exchange withdraw lot1", "lot withdrawn"},
      {"rate set - " + peer + " 1 0", "rate saved"},
      {"rate edit " + peer + " shop_id -", "Rate saved; notification queued"},
      {"rate note " + id + " " + peer + " two words", "Message queued"},
      {"rate request " + peer + " - 1 0", "rate request rate-request-"},
      {"buy " + peer + " shop-x item-x 1 " + peer + " 1", "order ord-"},
      {"transfer " + peer + " " + id + " 1 first issue", "transfer direct-"},
      {"key init", "internal and external keys initialized"},
      {"key set " + peer + " external peer-key", "key history updated"},
      {"key send " + peer, "key container "},
      {"key rotate " + peer + " new-external-key", "key rotation "},
      {"info create note hello there", "information "},
      {"info file note " + note.string(), "info-"},
      {"info export " + (root_ / "export.txt").string(), "exported records: "},
      {"info import " + note.string(), "opened/extracted envelopes: "},
      {"ping " + peer, "ping "},
      {"reconcile asset " + peer, ""},
      {"ic chat " + peer + " hello", ""},
      {"master on", "master mode enabled"},
  };
  const std::string key = console->command("automation register app.one");
  ASSERT_EQ(key.size(), 33u) << key;
  cases.push_back({"automation submit " + key.substr(0, 32) + " " + id + " 1 " + peer,
                   "automation directive ready"});
  const std::string saved = console->command("info create note kept for sending");
  const std::size_t info_end = saved.find(" saved");
  ASSERT_TRUE(saved.starts_with("information ") && info_end != std::string::npos) << saved;
  cases.push_back({"info send " + peer + " " + saved.substr(12, info_end - 12) + " first",
                   "information container queued"});
  cases.push_back({"master off", "master flag removed"});
  const std::string begun = std::to_string(tests::unix_now());
  for (const Case& c : cases) {
    const std::string reply = console->command(c.line);
    EXPECT_TRUE(reply.starts_with(c.reply)) << c.line << ": " << reply;
    EXPECT_EQ(reply.find("ERROR"), std::string::npos) << c.line << ": " << reply;
  }
  const std::string ended = std::to_string(tests::unix_now());
  vedevez::Database db = vedevez::open_vedevez_database(dir("a"));
  vedevez::Database bus;
  vedevez::open_database(bus, (dir("a") / "program_bus.sqlite").string());
  // The holder still runs: it takes both locks again after the commands.
  const std::string after = "SELECT count(*) FROM lock_probe WHERE at > " + ended + ";";
  for (const auto deadline = std::chrono::steady_clock::now() + tests::scaled(10s);
       vedevez::test_support::query_number(db.get(), after) == 0 ||
       vedevez::test_support::query_number(bus.get(), after) == 0;) {
    ASSERT_TRUE(holder->is_running()) << "the lock holder ended";
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the lock holder stalled";
    std::this_thread::sleep_for(20ms);
  }
  holder->kill();
  (void)holder->wait(tests::scaled(5s));
  // It took both locks while the commands ran.
  const std::string during =
      "SELECT count(*) FROM lock_probe WHERE at BETWEEN " + begun + " AND " + ended + ";";
  EXPECT_GT(vedevez::test_support::query_number(db.get(), during), 0);
  EXPECT_GT(vedevez::test_support::query_number(bus.get(), during), 0);
  close(*console);
  EXPECT_EQ(console->err().find("mail worker stopped"), std::string::npos) << console->err();
}

}  // namespace
