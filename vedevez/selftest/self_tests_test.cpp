// The self-tests run in process on a temporary root: their result lines,
// one folder per run, and what they leave behind; and the console's
// dispatch of the test commands.

#include "vedevez/selftest/self_tests.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "vedevez/core/temp_folder_internal.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"
#include "vedevez/selftest/selftest_frame.h"

namespace vedevez::selftest {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The folders of `root` whose names are `prefix`, a hyphen and 32 hex digits.
std::vector<fs::path> test_folders(const fs::path& root, const std::string& prefix) {
  std::vector<fs::path> folders;
  const std::regex name(prefix + "-[0-9a-f]{32}");
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    if (std::regex_match(entry.path().filename().string(), name)) folders.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

// Runs `test` on `root`; gives the test folder named on the last line.
fs::path run_and_check(const SelfTestRunner& test, const fs::path& root,
                       const std::string& pass_line, const std::string& path_prefix = {}) {
  std::ostringstream out;
  test(root, out);
  const std::vector<std::string> lines = lines_of(out.str());
  EXPECT_EQ(out.str().back(), '\n');
  if (lines.size() != 2) {
    ADD_FAILURE() << out.str();
    return {};
  }
  EXPECT_EQ(lines[0], pass_line);
  EXPECT_TRUE(lines[1].starts_with(path_prefix)) << lines[1];
  const fs::path folder = lines[1].substr(path_prefix.size());
  EXPECT_TRUE(folder.is_absolute());
  EXPECT_TRUE(fs::is_directory(folder));
  return folder;
}

TEST(SelfTests, ReconciliationTwiceGivesTwoFolders) {
  TempFolder temp;
  const std::string pass =
      "RECONCILIATION PASS: encrypted mail, both sides, restart, mismatch, retry, "
      "stale/duplicate/wrong-peer replies, zero, exact amounts, no ledger writes.";
  const fs::path first = run_and_check(run_reconciliation_tests, temp.path(), pass, "Test files: ");
  const fs::path second =
      run_and_check(run_reconciliation_tests, temp.path(), pass, "Test files: ");
  EXPECT_NE(first, second);
  EXPECT_EQ(test_folders(temp.path(), "reconciliation-test").size(), 2u);
  const fs::path holder = second / "holder";
  EXPECT_EQ(query_node_integer(holder, "SELECT count(*) FROM transaction_rows;"), 0);
  EXPECT_EQ(query_node_integer(holder, "SELECT balance_minor FROM asset_balances;"), 0);
  EXPECT_GT(query_bus_integer(holder,
                              "SELECT count(*) FROM bus_messages WHERE "
                              "program_id='org.kivnodes.mail' AND command='refresh';"),
            0);
  EXPECT_EQ(fs::file_size(second / "issuer" / "local_credential.json"), 58u);
}

TEST(SelfTests, BackupRestoreLeavesTheRecoveryAndItsPredecessors) {
  TempFolder temp;
  const fs::path folder =
      run_and_check(run_backup_restore_selftest, temp.path(), "BACKUP RESTORE PASS");
  ASSERT_EQ(test_folders(temp.path(), "restore-test"), std::vector<fs::path>{folder});
  const fs::path operating = folder / "operating";
  EXPECT_EQ(read_credential_node_id(operating / "retired_node"), std::string(32, 'a'));
  int retired = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(operating)) {
    if (entry.path().filename().string().starts_with("retired_node.previous-")) ++retired;
  }
  EXPECT_GE(retired, 3);
}

TEST(SelfTests, InformationLeavesTheExactNativeFiles) {
  TempFolder temp;
  const fs::path folder =
      run_and_check(run_information_exchange_tests, temp.path(), "INFORMATION EXCHANGE PASS");
  std::string pattern(180000, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % 256);
  int logs = 0;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(folder / "receiver" / "Import" / "native")) {
    if (entry.path().extension() != ".log" || !entry.is_regular_file()) continue;
    ++logs;
    EXPECT_EQ(read_whole_file(entry.path().string()), pattern);
  }
  EXPECT_EQ(logs, 1);
  EXPECT_EQ(query_node_integer(folder / "receiver", "SELECT count(*) FROM information_records;"),
            3);
}

TEST(SelfTests, RateDialogueLeavesTheAgreedTerms) {
  TempFolder temp;
  const fs::path folder = run_and_check(run_rate_dialogue_tests, temp.path(), "RATE DIALOGUE PASS");
  EXPECT_EQ(
      query_node_integer(folder / "partner", "SELECT rate_numerator FROM received_exchange_rates;"),
      140000000);
  EXPECT_EQ(query_node_integer(folder / "provider", "SELECT rate_numerator FROM exchange_rates;"),
            140000000);
  EXPECT_TRUE(fs::exists(folder / "catalog" / "vedevez_v2.sqlite"));
}

// A NEW_TEST_DIRECTORY test: only its pass line, and the nodes A, B, C.
void run_on_new_root(const SelfTestRunner& test, const fs::path& root,
                     const std::string& pass_line) {
  std::ostringstream out;
  test(root, out);
  EXPECT_EQ(out.str(), pass_line + "\n");
  for (const char* node : {"A", "B", "C"}) {
    EXPECT_EQ(fs::file_size(root / node / "local_credential.json"), 58u) << node;
  }
}

TEST(SelfTests, AutomationLeavesEveryKeyInItsEndState) {
  TempFolder temp;
  const fs::path root = temp.path() / "automation";
  run_on_new_root(run_automation_selftest, root, "Automation self-test passed");
  const auto count = [&](const char* status) {
    return query_node_integer(root / "A",
                              "SELECT count(*) FROM automation_events WHERE status=?;", {status});
  };
  // Credit, debit, foreign payment, written directive; balance and limit;
  // the lapsed key; the two refused at submission stay registered.
  EXPECT_EQ(count("confirmed"), 4);
  EXPECT_EQ(count("failed"), 2);
  EXPECT_EQ(count("expired"), 1);
  EXPECT_EQ(count("registered"), 2);
  EXPECT_EQ(query_node_integer(root / "B",
                               "SELECT balance_minor FROM asset_balances WHERE issuer_node_id=?;",
                               {test_node_id('a')}),
            2000000000);
}

TEST(SelfTests, ExchangeLeavesOneActiveLotAndTheSettledOrder) {
  TempFolder temp;
  const fs::path root = temp.path() / "exchange";
  run_on_new_root(run_exchange_selftest, root, "Exchange self-test passed");
  EXPECT_EQ(query_node_text(root / "A",
                            "SELECT item_id FROM shop_items WHERE shop_id='Exchange' AND active=1;"),
            "lot-search");
  EXPECT_EQ(query_node_integer(root / "B", "SELECT count(*) FROM orders WHERE status='complete';"),
            1);
  EXPECT_EQ(query_node_integer(root / "A",
                               "SELECT balance_minor FROM asset_balances WHERE issuer_node_id=?;",
                               {test_node_id('c')}),
            200000000);
}

struct CommandOutcome {
  int code = -1;
  std::string out;
  std::string err;
};

CommandOutcome run_words(std::vector<std::string> words, const SelfTestRunners& tests) {
  words.insert(words.begin(), "kiv_vedevez");
  std::istringstream in;
  std::ostringstream out, err;
  const int code = run_command_line(words, in, out, err, {}, tests);
  return {code, out.str(), err.str()};
}

TEST(SelfTestCommands, FormsRefusalsAndFailures) {
  TempFolder temp;
  const std::string root = temp.path().string();
  const SelfTestRunners tests = self_test_runners();
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::string usage = "reconciliation-selftest --root TEST_DIRECTORY";
  const std::vector<Case> cases = {
      {{"reconciliation-selftest", root}, usage},
      {{"reconciliation-selftest", "--root"}, usage},
      {{"reconciliation-selftest", "--root", root, "more"}, usage},
      {{"reconciliation-selftest", "--node", root}, usage},
      {{"exchange-selftest", "--root", root}, "exchange-selftest root must not exist"},
      {{"automation-selftest", "--root", root}, "automation-selftest root must not exist"},
      {{"external-automation-selftest", "--root", root},
       "external-automation-selftest root must not exist"},
      {{"chess-exchange-selftest", "--root", root}, "chess-exchange-selftest root must not exist"},
  };
  for (const Case& test : cases) {
    const CommandOutcome outcome = run_words(test.words, tests);
    EXPECT_EQ(outcome.code, 2) << test.words[0];
    EXPECT_EQ(outcome.err, "ERROR: " + test.error + "\n");
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_TRUE(fs::is_empty(temp.path()));

  // A failed check ends the command with the test's reason and no result.
  SelfTestRunners failing = tests;
  failing["rate-dialogue-selftest"] = [](const fs::path& root, std::ostream&) {
    MailList wrong = {{"someone else", "text"}};
    write_test_credential(root / "A", test_node_id('a'));
    const std::unique_ptr<VedevezEngine> engine = open_test_engine(root / "A", nullptr);
    deliver_recorded_mail(wrong, *engine, test_node_id('b'),
                          {"Rate dialogue FAILED: ", "mail", "encrypted mail"});
  };
  const CommandOutcome failed = run_words({"rate-dialogue-selftest", "--root", root}, failing);
  EXPECT_EQ(failed.code, 2);
  EXPECT_EQ(failed.err, "ERROR: Rate dialogue FAILED: recipient\n");
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(unbuilt_command_words(tests).size() + 9, unbuilt_command_words().size());
}

}  // namespace
}  // namespace vedevez::selftest
