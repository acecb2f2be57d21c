// The real kiv_vedevez program, started for each command line: usage
// refusals with their texts and exit codes, init, serve with its lock and
// signals, the pump and the relay between two directories, keys read from
// standard input, and the automation commands at their boundaries.

#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/proc/proc.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"
#include "vedevez/commerce/shops.h"
#include "vedevez/console/command_reference.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/table_dump.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/information/infocenter.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TestNode;

constexpr char kPeer[] = "2222222222222222222222222222222b";

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

std::string program() { return ::tests::bin_dir() + "/kiv_vedevez"; }

platform::proc::SpawnOptions spawn_options(const std::vector<std::string>& args,
                                           const fs::path& cwd) {
  platform::proc::SpawnOptions options;
  options.argv = {program()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.working_directory = cwd.string();
  options.stdin_pipe = true;
  options.stdout_target.mode = platform::proc::Output::pipe;
  options.stderr_target.mode = platform::proc::Output::pipe;
  return options;
}

class CommandLineTest : public ::testing::Test {
 protected:
  Outcome run(const std::vector<std::string>& args, const std::string& input = {}) {
    std::string error;
    auto child = platform::proc::ChildProcess::spawn(spawn_options(args, node_.path()), &error);
    EXPECT_TRUE(child) << error;
    if (!child) return {};
    if (!input.empty()) {
      EXPECT_TRUE(child->write_stdin(input));
    }
    child->close_stdin();
    Outcome outcome;
    outcome.code = child->wait(::tests::scaled(60s)).value_or(-1);
    outcome.out = child->take_stdout();
    outcome.err = child->take_stderr();
    return outcome;
  }
  // A command on the test node's directory.
  Outcome on_node(const std::string& command, std::vector<std::string> args = {},
                  const std::string& input = {}) {
    args.insert(args.begin(), {command, "--node", dir()});
    return run(args, input);
  }
  std::string on_node_output(const std::string& command, std::vector<std::string> args = {}) {
    const Outcome outcome = on_node(command, std::move(args));
    EXPECT_EQ(outcome.code, 0) << command << ": " << outcome.err;
    return outcome.out;
  }
  std::string dir() const { return node_.path().string(); }
  bool has(const std::string& name) const { return fs::exists(node_.path() / name); }

  TestNode node_;
};

struct Refusal {
  Refusal(std::vector<std::string> args, std::string error, std::string input = {})
      : args(std::move(args)), error(std::move(error)), input(std::move(input)) {}
  std::vector<std::string> args;  // "DIR" stands for the node directory
  std::string error;
  std::string input;
};

TEST_F(CommandLineTest, UsageRefusalsGiveTheirTextAndExitCodeTwo) {
  const std::string protected_usage =
      "protected-transfer needs RECIPIENT ISSUER AMOUNT LIFETIME_SECONDS [MEMO]; protected-code "
      "needs PAYMENT_ID; code is read from stdin";
  const std::string restore_usage =
      "backup-restore-preview takes optional downloaded OWNER and internal key from stdin";
  const std::string item_usage = "item-add needs SHOP_ID ITEM_ID_OR_DASH NAME PRICE QUANTITY";
  const std::string pump_usage = "pump takes an optional whole count N";
  const std::string serve_usage = "serve takes an optional whole POLL_MS of at least 50";
  const std::vector<Refusal> cases = {
      {{"serve"}, "command needs --node DIR"},
      {{"serve", "--root", "DIR"}, "command needs --node DIR"},
      {{"init", "--node"}, "command needs --node DIR"},
      {{"init", "--node", ""},
       "The node directory after --node is empty / Папка ноды после --node не указана"},
      {{"relay", "DIR"}, "relay needs FROM_DIR TO_DIR"},
      {{"relay", "DIR", "DIR", "DIR"}, "relay needs FROM_DIR TO_DIR"},
      {{"exchange-selftest", "--root"}, "exchange-selftest --root NEW_TEST_DIRECTORY"},
      {{"automation-selftest", "--node", "x"}, "automation-selftest --root NEW_TEST_DIRECTORY"},
      {{"external-automation-selftest"}, "external-automation-selftest --root NEW_TEST_DIRECTORY"},
      {{"chess-exchange-selftest", "--root", "x", "y"},
       "chess-exchange-selftest --root NEW_TEST_DIRECTORY"},
      {{"information-selftest", "--node", "x"}, "information-selftest --root TEST_DIRECTORY"},
      {{"backup-restore-selftest"}, "backup-restore-selftest --root TEST_DIRECTORY"},
      {{"rate-dialogue-selftest"}, "rate-dialogue-selftest --root TEST_DIRECTORY"},
      {{"reconciliation-selftest"}, "reconciliation-selftest --root TEST_DIRECTORY"},
      {{"bogus", "--node", "DIR"}, "unknown command: bogus"},
      {{"Init", "--node", "DIR"}, "unknown command: Init"},
      {{"info-create", "--node", "DIR", "note"}, "info-create --node DIR KIND TEXT"},
      {{"info-file", "--node", "DIR"}, "info-file --node DIR KIND FILE"},
      {{"info-decrypt", "--node", "DIR"}, "info-decrypt --node DIR INFO_ID"},
      {{"info-import", "--node", "DIR", "a", "b"}, "info-import --node DIR FILE"},
      {{"info-send", "--node", "DIR", "a"}, "info-send --node DIR RECIPIENT INFO_ID"},
      {{"reconcile", "--node", "DIR", "asset"}, "reconcile --node DIR asset|liability PARTNER"},
      {{"shop-create", "--node", "DIR", "s"}, "shop-create needs SHOP_ID NAME"},
      {{"item-add", "--node", "DIR", "s", "-", "n", "1"},
       "item-add needs SHOP_ID ITEM_ID_OR_DASH NAME PRICE QUANTITY"},
      {{"exchange-lot", "--node", "DIR"},
       "exchange-lot needs ITEM_ID_OR_DASH CURRENCY_ISSUER PRICE QUANTITY"},
      {{"exchange-edit", "--node", "DIR", "i"}, "exchange-edit needs ITEM_ID RATE AVAILABLE_QUANTITY"},
      {{"exchange-withdraw", "--node", "DIR"}, "exchange-withdraw needs ITEM_ID"},
      {{"work-create", "--node", "DIR"}, "work-create needs WORK_ID NAME"},
      {{"work-item", "--node", "DIR"},
       "work-item needs WORK_ID FOREIGN_ITEM_ID_OR_DASH NAME PRICE QUANTITY"},
      {{"rate-set", "--node", "DIR", "-", "i", "1"}, "rate-set needs SHOP_ID_OR_DASH ISSUER RATE LIMIT"},
      {{"buy", "--node", "DIR", "a", "b", "c", "1", "i"},
       "buy needs SELLER SHOP ITEM QUANTITY ISSUER MAX_PAYMENT"},
      {{"transfer", "--node", "DIR", "r", "i"}, "transfer needs RECIPIENT ISSUER AMOUNT [MEMO]"},
      {{"protected-transfer", "--node", "DIR", "r", "i", "1"}, protected_usage},
      {{"protected-code", "--node", "DIR"}, protected_usage},
      {{"protected-list", "--node", "DIR", "x"}, "protected-list takes no arguments"},
      {{"automation-register", "--node", "DIR"}, "automation-register needs APPLICATION"},
      {{"automation-submit", "--node", "DIR", "k", "i", "1"},
       "automation-submit needs KEY ISSUER SIGNED_AMOUNT CLIENT [MEMO]"},
      {{"automation-status", "--node", "DIR"}, "automation-status needs KEY"},
      {{"external-automation-policy", "--node", "DIR"},
       "external-automation-policy needs PARTNER INCOMING_ISSUER PAYOUT_ISSUER RECIPIENT "
       "RATE_NUM RATE_DEN MIN_IN MAX_IN PAYOUT_LIMIT"},
      {{"external-automation-start", "--node", "DIR"},
       "external-automation-start needs PARTNER INCOMING_ISSUER PAYOUT_ISSUER RECIPIENT "
       "RATE_NUM RATE_DEN MIN_IN MAX_IN LIFETIME_SECONDS"},
      {{"external-automation-finish", "--node", "DIR"},
       "external-automation-finish needs PARTNER KEY INCOMING_TRANSACTION_ID"},
      {{"external-automation-status", "--node", "DIR", "p"},
       "external-automation-status needs PARTNER KEY"},
      {{"exchange-quote-request", "--node", "DIR"}, "exchange-quote-request needs ARBITER"},
      {{"exchange-quote", "--node", "DIR"}, "exchange-quote needs ARBITER"},
      {{"exchange-trade", "--node", "DIR", "a", "buy"},
       "exchange-trade needs ARBITER buy|sell ARBITER_QUANTITY"},
      {{"key-configure", "--node", "DIR"}, "key-configure needs internal or external"},
      {{"key-configure", "--node", "DIR", "both"}, "key-configure needs internal or external",
       "secret\n"},
      {{"key-configure", "--node", "DIR", "internal"},
       "a non-empty key must be supplied on stdin"},
      {{"key-configure", "--node", "DIR", "internal"}, "a non-empty key must be supplied on stdin",
       "\r\n"},
      {{"backup-create", "--node", "DIR", "x"}, "backup-create takes no arguments after DIR"},
      {{"backup-upload", "--node", "DIR"}, "backup-upload needs HOLDER_NODE_ID"},
      {{"backup-lookup", "--node", "DIR", "h"},
       "backup lookup/download needs HOLDER_NODE_ID OWNER_NODE_ID"},
      {{"backup-download", "--node", "DIR"},
       "backup lookup/download needs HOLDER_NODE_ID OWNER_NODE_ID"},
      {{"backup-holder", "--node", "DIR", "maybe"}, "backup-holder needs on or off"},
      {{"backup-restore-preview", "--node", "DIR", "a", "b"}, restore_usage, "key\n"},
      {{"backup-restore", "--node", "DIR", "a", "b"}, restore_usage, "key\n"},
      {{"backup-restore-preview", "--node", "DIR"}, "the internal key must be supplied on stdin"},
      {{"backup-restore", "--node", "DIR"}, "the internal key must be supplied on stdin", "\n"},
      {{"backup-restore-preview", "--node", "DIR", kPeer},
       "Подходящая локальная или скачанная копия не найдена / No matching local or downloaded "
       "backup found",
       "key\n"},
      {{"backup-restore-preview", "--node", "DIR"},
       "Подходящая локальная или скачанная копия не найдена / No matching local or downloaded "
       "backup found",
       "key\n"},
      // Whole numbers: anything after the digits is a usage failure.
      {{"item-add", "--node", "DIR", "s", "-", "n", "1", "1e3"}, item_usage},
      {{"item-add", "--node", "DIR", "s", "-", "n", "1", "0x10"}, item_usage},
      {{"item-add", "--node", "DIR", "s", "-", "n", "1", "1.5"}, item_usage},
      {{"item-add", "--node", "DIR", "s", "-", "n", "1", "5 pieces"}, item_usage},
      {{"item-add", "--node", "DIR", "s", "-", "n", "1", "pieces"}, item_usage},
      {{"item-add", "--node", "DIR", "s", "-", "n", "1", "99999999999999999999"}, item_usage},
      {{"item-add", "--node", "DIR", "s", "-", "n", "1", " 7"}, item_usage},
      {{"item-add", "--node", "DIR", "s", "-", "n", "1", ""}, item_usage},
      {{"work-item", "--node", "DIR", "w", "-", "n", "1", " 7"},
       "work-item needs WORK_ID FOREIGN_ITEM_ID_OR_DASH NAME PRICE QUANTITY"},
      {{"buy", "--node", "DIR", kPeer, "s", "i", " 7", kPeer, "1"},
       "buy needs SELLER SHOP ITEM QUANTITY ISSUER MAX_PAYMENT"},
      {{"external-automation-start", "--node", "DIR", kPeer, kPeer, kPeer, kPeer, "1", "1", "1",
        "2", " 60"},
       "external-automation-start needs PARTNER INCOMING_ISSUER PAYOUT_ISSUER RECIPIENT "
       "RATE_NUM RATE_DEN MIN_IN MAX_IN LIFETIME_SECONDS"},
      {{"protected-transfer", "--node", "DIR", kPeer, kPeer, "1", " 60"}, "invalid lifetime",
       "code\n"},
      {{"protected-transfer", "--node", "DIR", kPeer, kPeer, "1", "-1"}, "invalid lifetime",
       "code\n"},
      {{"work-item", "--node", "DIR", "w", "-", "n", "1", "2x"},
       "work-item needs WORK_ID FOREIGN_ITEM_ID_OR_DASH NAME PRICE QUANTITY"},
      {{"exchange-lot", "--node", "DIR", "-", kPeer, "1", "1e3"},
       "exchange-lot needs ITEM_ID_OR_DASH CURRENCY_ISSUER PRICE QUANTITY"},
      {{"exchange-edit", "--node", "DIR", "i", "1", "0x10"},
       "exchange-edit needs ITEM_ID RATE AVAILABLE_QUANTITY"},
      {{"buy", "--node", "DIR", kPeer, "s", "i", "1e3", kPeer, "1"},
       "buy needs SELLER SHOP ITEM QUANTITY ISSUER MAX_PAYMENT"},
      {{"external-automation-start", "--node", "DIR", kPeer, kPeer, kPeer, kPeer, "1", "1", "1",
        "2", "1e9"},
       "external-automation-start needs PARTNER INCOMING_ISSUER PAYOUT_ISSUER RECIPIENT "
       "RATE_NUM RATE_DEN MIN_IN MAX_IN LIFETIME_SECONDS"},
      {{"serve", "--node", "DIR", "49"}, "poll interval must be at least 50 ms"},
      {{"serve", "--node", "DIR", "fast"}, serve_usage},
      {{"serve", "--node", "DIR", "99999999999"}, serve_usage},
      {{"serve", "--node", "DIR", "99999999999999999999"}, serve_usage},
      {{"serve", "--node", "DIR", ""}, serve_usage},
      {{"serve", "--node", "DIR", " 100"}, serve_usage},
      {{"pump", "--node", "DIR", "x"}, pump_usage},
      {{"pump", "--node", "DIR", "99999999999999999999"}, pump_usage},
      {{"pump", "--node", "DIR", ""}, pump_usage},
      {{"pump", "--node", "DIR", " 7"}, pump_usage},
      // Counts and intervals are digits alone as well.
      {{"pump", "--node", "DIR", "1e3"}, pump_usage},
      {{"pump", "--node", "DIR", "0x10"}, pump_usage},
      {{"pump", "--node", "DIR", "-1"}, pump_usage},
      {{"pump", "--node", "DIR", "+5"}, pump_usage},
      {{"serve", "--node", "DIR", "100x"}, serve_usage},
      {{"serve", "--node", "DIR", "1e3"}, serve_usage},
      {{"serve", "--node", "DIR", "-100"}, serve_usage},
      {{"show", "--node", "DIR", "sqlite_master"}, "unknown table: sqlite_master"},
      {{"init", "--node", "DIR", "\xff\xfe"}, "cannot convert command line to UTF-8"},
  };
  for (const Refusal& refusal : cases) {
    std::vector<std::string> args = refusal.args;
    for (std::string& arg : args) {
      if (arg == "DIR") arg = dir();
    }
    const Outcome outcome = run(args, refusal.input);
    std::string line = args.front();
    for (std::size_t i = 1; i < args.size(); ++i) line += " " + args[i];
    EXPECT_EQ(outcome.code, 2) << line;
    EXPECT_EQ(outcome.err, "ERROR: " + refusal.error + "\n") << line;
    EXPECT_EQ(outcome.out, "") << line;
  }
  // The lock is taken by serve only, and serve with a bad interval took it.
  EXPECT_TRUE(has(".vedevez-serve.lock"));
  auto engine = node_.start_without_mail();
  EXPECT_EQ(test_support::query_text(engine->db(),
                                     "SELECT (SELECT COUNT(*) FROM shop_items) + "
                                     "(SELECT COUNT(*) FROM orders) + "
                                     "(SELECT COUNT(*) FROM containers);"),
            "0|\n");
}

// The one-shot words that name a node, given words that cannot be one or
// the own id: refused with the operation's text, nothing stored or sent.
TEST_F(CommandLineTest, NodeArgumentsMustBeAnotherNodesId) {
  const std::string own = node_.node_id();
  std::string upper = kPeer;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> bad = {upper,        std::string(31, '2'), std::string(33, '2'),
                                        "not-a-node", "../../etc/passwd",   own};
  const struct {
    std::string command;
    std::function<std::vector<std::string>(const std::string&)> args;
    std::string refusal;
    std::string own_refusal;
  } commands[] = {
      {"transfer",
       [](const std::string& id) {
         return std::vector<std::string>{id, kPeer, "1"};
       },
       "invalid target_node_id", "payer and payee are the same holder"},
      {"buy",
       [](const std::string& id) {
         return std::vector<std::string>{id, "s", "i", "1", kPeer, "1"};
       },
       "invalid seller_node_id", "seller_node_id is this node's own id"},
      {"rate-set",
       [](const std::string& id) {
         return std::vector<std::string>{"-", id, "1", "0"};
       },
       "invalid issuer_node_id", "Choose a partner / Выберите партнёра"},
      {"exchange-quote-request", [](const std::string& id) { return std::vector<std::string>{id}; },
       "invalid arbiter", "choose another arbiter"},
      {"backup-download",
       [](const std::string& id) {
         return std::vector<std::string>{id, kPeer};
       },
       "invalid backup identity", "backup holder is this node's own id"},
      {"info-send",
       [](const std::string& id) {
         return std::vector<std::string>{id, "info-1"};
       },
       "Неверный node_id получателя / Invalid recipient node_id",
       "Получатель — эта же нода; выберите другую / The recipient is this node itself; choose "
       "another node"},
      {"infocenter",
       [](const std::string& id) {
         return std::vector<std::string>{"profile-request", id};
       },
       "Choose a partner / Выберите партнёра", "Choose a partner / Выберите партнёра"},
      {"infocenter",
       [](const std::string& id) {
         return std::vector<std::string>{"chat", id, "hello"};
       },
       "Choose a partner / Выберите партнёра",
       "The partner is this node itself; choose another node / Партнёр — эта же нода; выберите "
       "другую"},
      {"reconcile",
       [](const std::string& id) {
         return std::vector<std::string>{"asset", id};
       },
       "Invalid partner node_id / Неверный node_id партнёра",
       "The partner is this node itself; choose another node / Партнёр — эта же нода; выберите "
       "другую"},
      {"exchange-trade",
       [](const std::string& id) {
         return std::vector<std::string>{id, "buy", "1"};
       },
       "invalid arbiter", "choose another arbiter"},
      {"exchange-quote", [](const std::string& id) { return std::vector<std::string>{id}; },
       "invalid arbiter", "choose another arbiter"},
  };
  // Each command gets two of the words in turn, and the own id.
  std::size_t next = 0;
  for (const auto& command : commands) {
    for (int k = 0; k < 3; ++k) {
      const std::string& id = k == 2 ? own : bad[next++ % (bad.size() - 1)];
      const Outcome outcome = on_node(command.command, command.args(id));
      EXPECT_EQ(outcome.code, 2) << command.command << " " << id;
      EXPECT_EQ(outcome.err, "ERROR: " + (k == 2 ? command.own_refusal : command.refusal) + "\n")
          << command.command << " " << id;
    }
  }
  auto engine = node_.start_without_mail();
  EXPECT_EQ(test_support::query_text(engine->db(),
                                     "SELECT (SELECT COUNT(*) FROM containers) + "
                                     "(SELECT COUNT(*) FROM orders) + "
                                     "(SELECT COUNT(*) FROM exchange_rates) + "
                                     "(SELECT COUNT(*) FROM backup_requests) + "
                                     "(SELECT COUNT(*) FROM payment_authorizations) + "
                                     "(SELECT COUNT(*) FROM information_outgoing) + "
                                     "(SELECT COUNT(*) FROM ic_outbox);"),
            "0|\n");
}

TEST(CommandLineReader, NodeCommandRefusalsWaitForTheEngine) {
  const std::string program = "kiv_vedevez";
  const CommandLine unknown = read_command_line({program, "bogus", "--node", "DIR"});
  EXPECT_EQ(unknown.kind, CommandLineKind::node);
  EXPECT_EQ(unknown.folder, "DIR");
  EXPECT_EQ(unknown.refusal, "unknown command: bogus");
  EXPECT_EQ(read_command_line({program, "shop-create", "--node", "DIR", "s"}).refusal,
            "shop-create needs SHOP_ID NAME");
  const CommandLine transfer =
      read_command_line({program, "transfer", "--node", "DIR", "r", "i", "1", "a", "memo"});
  EXPECT_EQ(transfer.refusal, "");
  EXPECT_EQ(transfer.args, (std::vector<std::string>{"r", "i", "1", "a", "memo"}));
  const CommandLine relay = read_command_line({program, "relay", "A", "B"});
  EXPECT_EQ(relay.kind, CommandLineKind::relay);
  EXPECT_EQ(relay.folder, "A");
  EXPECT_EQ(relay.to_folder, "B");
  EXPECT_EQ(read_command_line({program, "demo", "x"}).folder, "demo_data");
  EXPECT_EQ(read_command_line({program}).kind, CommandLineKind::interactive);
  EXPECT_THROW(read_command_line({program, "show", "--root", "DIR"}), std::runtime_error);
}

TEST_F(CommandLineTest, RefusalsBeforeTheNodeCheckTouchNoFile) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"serve"}, {"relay", dir()}, {"serve", "--node"}}) {
    EXPECT_EQ(run(args).code, 2);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(node_.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(has("local_credential.json"));
}

TEST_F(CommandLineTest, InitBuildsTheDatabaseAndNamesTheNode) {
  EXPECT_EQ(on_node_output("init", {"ignored", "words"}),
            "Initialized Vedevez for " + node_.node_id() + "\n");
  EXPECT_TRUE(has("vedevez_v2.sqlite"));
  EXPECT_FALSE(has(".vedevez-serve.lock"));
  // An unknown word builds the engine first, then fails.
  TestNode other;
  const Outcome outcome = run({"nothing", "--node", other.path().string()});
  EXPECT_EQ(outcome.err, "ERROR: unknown command: nothing\n");
  EXPECT_TRUE(fs::exists(other.path() / "vedevez_v2.sqlite"));
}

TEST_F(CommandLineTest, EveryTestCommandOfTheProgramIsBuilt) {
  // Each runs its test (here refused at once: the root exists already).
  for (const char* word : {"exchange-selftest", "automation-selftest",
                           "external-automation-selftest", "chess-exchange-selftest"}) {
    const Outcome outcome = run({word, "--root", dir()});
    EXPECT_EQ(outcome.code, 2) << word;
    EXPECT_EQ(outcome.err, "ERROR: " + std::string(word) + " root must not exist\n");
  }
}

TEST_F(CommandLineTest, InfocenterRunsTheIcCommands) {
  const std::string usage(infocenter_usage_text());
  EXPECT_EQ(on_node_output("infocenter"), usage + "\n");
  EXPECT_EQ(on_node_output("infocenter", {"contacts"}), node_.node_id() + "\n\n");
  const Outcome miscounted = on_node("infocenter", {"chat", node_.node_id()});
  EXPECT_EQ(miscounted.code, 2);
  EXPECT_EQ(miscounted.err, "ERROR: " + usage + "\n");
}

TEST_F(CommandLineTest, ProtectedTransferAndCodeReadTheCodeFromStandardInput) {
  const std::string own = node_.node_id();
  const std::string peer(32, 'b');
  EXPECT_EQ(on_node("protected-transfer", {peer, own, "1", "60"}).err,
            "ERROR: protection code required on stdin\n");
  EXPECT_EQ(on_node("protected-transfer", {peer, own, "1", "60s"}, "code 1234\n").err,
            "ERROR: invalid lifetime\n");
  EXPECT_EQ(on_node("protected-transfer", {peer, own, "1", "59"}, "code 1234\n").err,
            "ERROR: Use a different recipient, positive amount, and lifetime 60..31622400 "
            "seconds\n");
  // In the own units the payment is pending at once.
  const Outcome created = on_node("protected-transfer", {peer, own, "1.5", "60", "for", "rent"},
                                  "code 1234\r\n");
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string id = created.out.substr(0, created.out.size() - 1);
  EXPECT_EQ(id.substr(0, 10), "protected-");
  auto engine = node_.start_without_mail();
  EXPECT_EQ(test_support::query_text(engine->db(),
                                     "SELECT amount, memo, state FROM protected_payments;"),
            "150000000|for rent|pending|\n");
  // The channel's secret, made for the payee's announcement, shows nowhere.
  const std::string secret =
      test_support::query_text(engine->db(), "SELECT private_key FROM protected_channels;");
  engine.reset();
  ASSERT_EQ(secret.size(), 46u);
  EXPECT_EQ(on_node_output("show").find(secret.substr(0, 44)), std::string::npos);
  EXPECT_NE(on_node_output("protected-list").find(id), std::string::npos);
  EXPECT_EQ(on_node("protected-code", {id}, "code 1234\n").err,
            "ERROR: Payment is not pending for this recipient\n");
  EXPECT_EQ(on_node("protected-code", {id}).err, "ERROR: protection code required on stdin\n");
}

TEST_F(CommandLineTest, ServeTakesTheLockUntilAnInterruptStopsItCleanly) {
  ASSERT_EQ(on_node("init").code, 0);
  std::string error;
  auto serve = platform::proc::ChildProcess::spawn(
      spawn_options({"serve", "--node", dir(), "50"}, node_.path()), &error);
  ASSERT_TRUE(serve) << error;
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + ::tests::scaled(30s);
  const std::string serving =
      "Kiv Vedevez is serving " + node_.node_id() + " through the program bus.\n";
  while (out.find(serving) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    serve->read_output(100ms);
    out += serve->take_stdout();
  }
  ASSERT_EQ(out, serving) << serve->take_stderr();

  const Outcome second = on_node("serve");
  EXPECT_EQ(second.code, 2);
  EXPECT_EQ(second.err, "ERROR: Vedevez serve is already running, or its lock cannot be opened\n");

  ASSERT_EQ(::kill(serve->pid(), SIGINT), 0);
  EXPECT_EQ(serve->wait(::tests::scaled(30s)), 0);
  EXPECT_EQ(out + serve->take_stdout(), serving + "Kiv Vedevez stopped cleanly.\n");
  EXPECT_EQ(serve->take_stderr(), "");
  EXPECT_TRUE(has(".vedevez-serve.lock"));
  // The lock is free again: a new serve takes it and stops on SIGTERM.
  auto again = platform::proc::ChildProcess::spawn(
      spawn_options({"serve", "--node", dir()}, node_.path()), &error);
  ASSERT_TRUE(again) << error;
  out.clear();
  while (out.find(serving) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    again->read_output(100ms);
    out += again->take_stdout();
  }
  ASSERT_TRUE(again->terminate());
  EXPECT_EQ(again->wait(::tests::scaled(30s)), 0);
}

TEST_F(CommandLineTest, RelayAndPumpCarryAnIssueToTheOtherDirectory) {
  TestNode b;
  const std::string b_dir = b.path().string();
  ASSERT_EQ(run({"init", "--node", b_dir}).code, 0);
  EXPECT_EQ(on_node_output("transfer", {b.node_id(), node_.node_id(), "1.5", "rent", "for", "May"})
                .substr(0, 10),
            "Transfer: ");
  EXPECT_EQ(on_node_output("pump", {"0"}), "Processed: 0\n");
  const Outcome relay = run({"relay", dir(), b_dir});
  EXPECT_EQ(relay.out, "Relayed: 1\n") << relay.err;
  EXPECT_EQ(run({"relay", dir(), b_dir}).out, "Relayed: 0\n");
  const Outcome pump = run({"pump", "--node", b_dir});
  EXPECT_EQ(pump.out, "Processed: 1\n") << pump.err;
  auto engine_b = b.start_without_mail();
  EXPECT_EQ(test_support::query_text(engine_b->db(), "SELECT issuer_node_id, balance_minor "
                                                     "FROM asset_balances;"),
            node_.node_id() + "|150000000|\n");
  EXPECT_EQ(test_support::query_text(engine_b->db(),
                                     "SELECT memo FROM transaction_rows;"),
            "rent for May|\n");
}

TEST_F(CommandLineTest, ShopWorkAndBuyCommandsSaveTheirRows) {
  EXPECT_EQ(on_node_output("shop-create", {"shop-1", "Corner shop"}), "");
  const std::string item = on_node_output("item-add", {"shop-1", "-", "Pen", "1.5", "3"});
  EXPECT_TRUE(item.starts_with("Item: " + node_.node_id() + "-")) << item;
  EXPECT_EQ(on_node_output("item-add", {"shop-1", "pen-2", "Pen", "2", "1"}), "Item: pen-2\n");
  const Outcome no_shop = on_node("item-add", {"shop-9", "-", "Pen", "1", "1"});
  EXPECT_EQ(no_shop.code, 2);
  EXPECT_EQ(no_shop.out, "Item: ");  // the prefix stays when the operation fails
  EXPECT_EQ(on_node_output("work-create", {"work-1", "Repairs"}), "");
  const std::string request = on_node_output("work-item", {"work-1", "-", "Roof", "4", "1"});
  EXPECT_TRUE(request.starts_with("Request: request-")) << request;

  const std::string seller = "0123456789abcdef0123456789abcdef";
  const std::string order =
      on_node_output("buy", {seller, "shop-x", "item-x", "2", seller, "3.25"});
  EXPECT_TRUE(order.starts_with("Order: ord-")) << order;
  const Outcome zero = on_node("buy", {seller, "shop-x", "item-x", "0", seller, "1"});
  EXPECT_EQ(zero.err, "ERROR: quantity and maximum payment must be positive\n");

  auto engine = node_.start_without_mail();
  EXPECT_EQ(test_support::query_text(engine->db(),
                                     "SELECT shop_id, name, price_minor, quantity_on_hand FROM "
                                     "shop_items ORDER BY item_id;"),
            "shop-1|Pen|150000000|3|\nshop-1|Pen|200000000|1|\n");
  EXPECT_EQ(test_support::query_text(engine->db(), "SELECT name FROM works;"), "Repairs|\n");
  EXPECT_EQ(test_support::query_text(engine->db(),
                                     "SELECT shop_id, seller_node_id FROM orders;"),
            "shop-x|" + seller + "|\n");
}

TEST_F(CommandLineTest, RateSetOffersTheTermsToTheIssuer) {
  TestNode b;
  const std::string b_dir = b.path().string();
  ASSERT_EQ(run({"init", "--node", b_dir}).code, 0);
  EXPECT_EQ(on_node_output("rate-set", {"-", b.node_id(), "1.5", "0"}), "");
  EXPECT_EQ(on_node("rate-set", {"-", node_.node_id(), "1", "0"}).err,
            "ERROR: Choose a partner / Выберите партнёра\n");
  EXPECT_EQ(run({"relay", dir(), b_dir}).out, "Relayed: 1\n");
  EXPECT_EQ(run({"pump", "--node", b_dir}).out, "Processed: 1\n");
  auto engine_b = b.start_without_mail();
  EXPECT_EQ(test_support::query_text(engine_b->db(),
                                     "SELECT provider_node_id, rate_numerator, rate_denominator, "
                                     "payment_limit_minor, enabled FROM received_exchange_rates;"),
            node_.node_id() + "|150000000|100000000|0|1|\n");
}

TEST_F(CommandLineTest, ExchangeLotCommandsSaveEditAndWithdrawALot) {
  const std::string issuer = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(on_node("exchange-lot", {"lot-1", issuer, "1.5", "2"}).err,
            "ERROR: Exchange lots exceed available foreign assets\n");
  {
    auto engine = node_.start_without_mail();
    exec_sql(engine->db(),
             "INSERT INTO asset_balances(holder_node_id,issuer_node_id,balance_minor,updated_at,"
             "last_transaction_id) VALUES('" + node_.node_id() + "','" + issuer +
                 "',300000000,1,'t');");
  }
  EXPECT_EQ(on_node_output("exchange-lot", {"lot-1", issuer, "1.5", "2"}), "Lot: lot-1\n");
  EXPECT_EQ(on_node_output("exchange-edit", {"lot-1", "2", "3"}), "");
  auto engine = node_.start_without_mail();
  EXPECT_EQ(test_support::query_text(engine->db(),
                                     "SELECT price_minor,quantity_on_hand,active FROM shop_items "
                                     "WHERE item_id='lot-1';"),
            "200000000|3|1|\n");
  EXPECT_EQ(on_node_output("exchange-withdraw", {"lot-1"}), "");
  EXPECT_EQ(test_support::query_text(engine->db(),
                                     "SELECT active FROM shop_items WHERE item_id='lot-1';"),
            "0|\n");
}

TEST_F(CommandLineTest, KeysComeFromStandardInputAndTheOwnStayMasked) {
  const Outcome configured = on_node("key-configure", {"internal"}, "internal-secret-1\r\n");
  EXPECT_EQ(configured.out, "internal key configured\n") << configured.err;
  const std::string shown = on_node_output("show", {"node_keys"});
  EXPECT_EQ(shown.find("internal-secret-1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("********"), std::string::npos) << shown;
  EXPECT_NE(on_node_output("show", {"node_keys", "reveal"}).find("internal-secret-1"),
            std::string::npos);
}

// Size and time of every file in `folder` and below, by path.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> file_stamps(
    const fs::path& folder, const std::string& except = {}) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> stamps;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (name == except) continue;
    stamps[name] = {entry.is_regular_file() ? entry.file_size() : 0, entry.last_write_time()};
  }
  return stamps;
}

// show reads the database file alone: the database, its -wal and
// -journal, the logs and every other file keep their sizes and times,
// with no writer about (read as the file lies) and beside a writer whose
// rows are still in the -wal only; what it prints is what an engine prints.
TEST_F(CommandLineTest, ShowReadsTheTablesAndWritesNothing) {
  const std::string id = node_.node_id();
  ASSERT_EQ(on_node("init").code, 0);
  {
    auto engine = node_.start_without_mail();
    exec_sql(engine->db(),
             "INSERT INTO asset_balances(holder_node_id,issuer_node_id,balance_minor,updated_at,"
             "last_transaction_id) VALUES('" +
                 id + "','" + kPeer + "',300000000,1,'t');");
    set_local_node_keys(*engine, "external-secret-1", "internal-secret-1");
  }
  EXPECT_EQ(on_node_output("shop-create", {"shop-1", "Shop"}), "");
  ASSERT_EQ(on_node("transfer", {kPeer, kPeer, "1.5", "rent"}).code, 0);
  ASSERT_TRUE(has(id + ".vedevez.operation.log"));
  ASSERT_TRUE(has(id + ".vedevez.kiv.log"));
  ASSERT_FALSE(has("vedevez_v2.sqlite-wal"));

  const auto before = file_stamps(node_.path());
  const std::string all = on_node_output("show");
  const std::string operations = on_node_output("show", {"operations"});
  const std::string keys = on_node_output("show", {"node_keys"});
  EXPECT_EQ(file_stamps(node_.path()), before);
  EXPECT_NE(all.find("\n=== shops ===\n"), std::string::npos);
  EXPECT_NE(all.find("shop-1"), std::string::npos);
  EXPECT_NE(operations.find("| 1.50000000 |"), std::string::npos) << operations;
  EXPECT_EQ(keys.find("internal-secret-1"), std::string::npos) << keys;
  EXPECT_NE(keys.find("********"), std::string::npos) << keys;

  auto engine = node_.start_without_mail();
  std::ostringstream printed;
  dump_table(engine->db(), "all", printed, id);
  EXPECT_EQ(all, printed.str());
  // A writer's newest rows are read through its -wal, which stays as it was.
  save_shop(*engine, "shop-2", "Second shop");
  ASSERT_TRUE(has("vedevez_v2.sqlite-wal"));
  const auto beside_writer = file_stamps(node_.path(), "vedevez_v2.sqlite-shm");
  EXPECT_NE(on_node_output("show", {"shops"}).find("Second shop"), std::string::npos);
  EXPECT_EQ(file_stamps(node_.path(), "vedevez_v2.sqlite-shm"), beside_writer);
  const Outcome unknown = on_node("show", {"sqlite_master"});
  EXPECT_EQ(unknown.err, "ERROR: unknown table: sqlite_master\n");
  EXPECT_EQ(file_stamps(node_.path(), "vedevez_v2.sqlite-shm"), beside_writer);

  // A directory without a database yet gets it from the engine's start.
  TestNode fresh;
  const Outcome first = run({"show", "--node", fresh.path().string(), "shops"});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.out.find("Exchange"), std::string::npos) << first.out;
}

TEST_F(CommandLineTest, BackupHolderFlagComesAndGoes) {
  EXPECT_EQ(on_node_output("backup-holder", {"off"}), "");
  EXPECT_EQ(on_node_output("backup-holder", {"on"}), "");
  EXPECT_EQ(test_support::file_text(node_.path() / "vedevez_master.flag"),
            "Kiv Vedevez backup holder\n");
  EXPECT_EQ(on_node_output("backup-holder", {"off"}), "");
  EXPECT_FALSE(has("vedevez_master.flag"));
  EXPECT_EQ(on_node_output("protected-list"), "");
}

TEST_F(CommandLineTest, BackupRequestsAreRecordedAndUploadsNeedACandidate) {
  const std::string owner = "0123456789abcdef0123456789abcdef";
  const std::string holder = "fedcba9876543210fedcba9876543210";
  const std::string lookup = on_node_output("backup-lookup", {holder, owner});
  ASSERT_EQ(lookup.rfind("Request: backup-", 0), 0u) << lookup;
  EXPECT_EQ(on_node_output("backup-download", {holder, owner}).rfind("Request: backup-", 0), 0u);
  const std::string id = lookup.substr(9, lookup.size() - 10);
  auto engine = node_.start_without_mail();
  EXPECT_EQ(test_support::query_text(engine->db(), "SELECT peer, owner, kind, status FROM "
                                                   "backup_requests WHERE id = '" + id + "';"),
            holder + "|" + owner + "|lookup|pending|\n");
  const Outcome self = on_node("backup-download", {holder, node_.node_id()});
  EXPECT_EQ(self.code, 2);
  EXPECT_EQ(self.err, "ERROR: restore from a new node: specify the old identity, not this node\n");
  const Outcome upload = on_node("backup-upload", {holder});
  EXPECT_EQ(upload.code, 2);
  EXPECT_EQ(upload.err, "ERROR: choose an available bootstrap or backup holder\n");
}

// A failed backup command writes its error only: no success line, not
// even its beginning, reaches standard output.
TEST_F(CommandLineTest, FailedBackupCommandsPrintNoSuccessLine) {
  const std::string holder = "fedcba9876543210fedcba9876543210";
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"backup-restore",
       {},
       "some key\n",
       "ERROR: Подходящая локальная или скачанная копия не найдена / No matching local or "
       "downloaded backup found\n"},
      {"backup-restore-preview", {}, "some key\n", ""},
      {"backup-download",
       {holder, node_.node_id()},
       "",
       "ERROR: restore from a new node: specify the old identity, not this node\n"},
      {"backup-upload",
       {holder},
       "",
       "ERROR: choose an available bootstrap or backup holder\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Outcome outcome = on_node(c.command, c.args, c.input);
    EXPECT_EQ(outcome.code, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with("ERROR: ")) << outcome.err;
    if (!c.error.empty()) {
      EXPECT_EQ(outcome.err, c.error);
    }
  }
}

struct AutomationCase {
  std::string command;
  std::vector<std::string> args;  // "KEY" the registered key, "OWN" the node, "PEER" another
  std::string error;              // empty: accepted
};

TEST_F(CommandLineTest, AutomationCommandsAtTheirBoundaries) {
  const std::string key = on_node_output("automation-register", {"shop.bot"});
  ASSERT_EQ(key.size(), 33u);
  const std::string k = key.substr(0, 32);
  EXPECT_EQ(on_node_output("automation-status", {k}),
            "application=shop.bot status=registered issuer= client= amount=0.00000000 "
            "operation= error=\n");
  const std::string peer = "0123456789abcdef0123456789abcdef";
  std::string upper = k;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string memo240(240, 'm');
  const std::vector<AutomationCase> cases = {
      {"automation-register", {std::string(64, 'a')}, ""},
      {"automation-register", {std::string(65, 'a')}, "automation application is too long"},
      {"automation-register", {"two words"}, "invalid automation application"},
      {"automation-submit", {k.substr(1), "OWN", "1", "PEER"},
       "automation key must be 32 hexadecimal characters"},
      {"automation-submit", {k, "bad issuer", "1", "PEER"}, "invalid automation issuer"},
      {"automation-submit", {k, "OWN", "1", "bad client"}, "invalid automation client"},
      {"automation-submit", {k, "OWN", "0", "PEER"}, "automation amount must be within +/-100 units"},
      {"automation-submit", {k, "OWN", "100.00000001", "PEER"},
       "automation amount must be within +/-100 units"},
      {"automation-submit", {k, "OWN", "-100.00000001", "PEER"},
       "automation amount must be within +/-100 units"},
      {"automation-submit", {k, "PEER", "-1", "OWN2"},
       "foreign currency automation can only pay a client"},
      {"automation-submit", {k, "OWN", "1", "OWN"}, "invalid automation client or memo"},
      {"automation-submit", {k, "OWN", "1", "PEER", memo240 + "m"},
       "invalid automation client or memo"},
      {"automation-submit", {upper, "OWN", "1", "PEER"}, "automation key is unknown, used or expired"},
      {"automation-submit", {k, "OWN", "-100", "PEER", memo240}, ""},
      {"automation-submit", {k, "OWN", "100", "PEER"}, "automation key is unknown, used or expired"},
      {"automation-status", {peer}, "automation key not found"},
      {"external-automation-start", {"PEER", "OWN", "PEER", "OWN", "1", "1", "1", "1", "2592000"}, ""},
      {"external-automation-start", {"PEER", "OWN", "PEER", "OWN", "1", "1", "1", "1", "2592001"},
       "invalid external automation scenario"},
      {"external-automation-start", {"PEER", "OWN", "PEER", "OWN", "1", "1", "1", "1", "0"},
       "invalid external automation scenario"},
      {"external-automation-start", {"PEER", "OWN", "PEER", "OWN", "1", "1", "2", "1", "60"},
       "invalid external automation scenario"},
      {"external-automation-start", {"PEER", "OWN", "PEER", "OWN", "1", "0", "1", "1", "60"},
       "invalid external automation scenario"},
      {"external-automation-start", {"PEER", "OWN", "PEER", "x y", "1", "1", "1", "1", "60"},
       "invalid recipient"},
      {"external-automation-finish", {"PEER", k, "tx-1"}, ""},
      {"external-automation-finish", {"PEER", "nokey", "tx-1"},
       "automation key must be 32 hexadecimal characters"},
      {"external-automation-finish", {"PEER", k, "bad id"}, "invalid confirmed transaction id"},
      {"external-automation-status", {"PEER", k}, "external automation key not found"},
  };
  for (const AutomationCase& c : cases) {
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
      if (arg == "OWN") arg = node_.node_id();
      if (arg == "PEER") arg = peer;
      if (arg == "OWN2") arg = "fedcba9876543210fedcba9876543210";
    }
    const Outcome outcome = on_node(c.command, args);
    const std::string line = c.command + " " + (args.empty() ? "" : args[0]);
    if (c.error.empty()) {
      EXPECT_EQ(outcome.code, 0) << line << outcome.err;
    } else {
      EXPECT_EQ(outcome.code, 2) << line;
      EXPECT_EQ(outcome.err, "ERROR: " + c.error + "\n") << line;
    }
  }
  EXPECT_EQ(on_node_output("automation-status", {k}),
            "application=shop.bot status=ready issuer=" + node_.node_id() + " client=" + peer +
                " amount=-100.00000000 operation= error=\n");
  // Both scenario containers went to the bus for the partner.
  auto engine = node_.start_without_mail();
  EXPECT_EQ(test_support::query_number(
                engine->bus(), "SELECT COUNT(*) FROM bus_messages WHERE peer_node_id = '" + peer +
                                   "' AND payload LIKE '%AUTOMATION_%';"),
            2);
}

TEST_F(CommandLineTest, ExternalAutomationPolicyStoresTheOperatorsTerms) {
  const std::string peer = "0123456789abcdef0123456789abcdef";
  const std::string own = node_.node_id();
  EXPECT_EQ(on_node_output("external-automation-policy",
                           {peer, peer, own, peer, "2", "3", "0.00000003", "3", "1.5"}),
            "");
  const Outcome own_partner = on_node("external-automation-policy",
                                      {own, peer, own, peer, "1", "1", "1", "1", "1"});
  EXPECT_EQ(own_partner.code, 2);
  EXPECT_EQ(own_partner.err, "ERROR: invalid external automation policy\n");
  const Outcome bad_amount = on_node("external-automation-policy",
                                     {peer, peer, own, peer, "1", "1", "1", "1", "x"});
  EXPECT_EQ(bad_amount.code, 2);
  EXPECT_EQ(bad_amount.err, "ERROR: invalid decimal amount\n");
  auto engine = node_.start_without_mail();
  EXPECT_EQ(test_support::query_text(
                engine->db(),
                "SELECT partner_node_id, payout_issuer_node_id, rate_numerator, rate_denominator, "
                "minimum_incoming_minor, maximum_incoming_minor, remaining_payout_minor, enabled "
                "FROM external_automation_policies;"),
            peer + "|" + own + "|200000000|300000000|3|300000000|150000000|1|\n");
}

}  // namespace
}  // namespace vedevez
