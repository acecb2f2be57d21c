// The demo's root rule, its word count and activity log check, and the
// console's demo forms (the whole demo runs as the program in its own test).

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "vedevez/core/container.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/temp_folder_internal.h"
#include "vedevez/core/whole_file.h"
#include "vedevez/selftest/self_tests.h"
#include "vedevez/selftest/selftest_frame.h"

namespace vedevez::selftest {
namespace {

namespace fs = std::filesystem;

std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

TEST(DemoRoot, OnlyAnEmptyRootOrOneTheDemoMadeIsReplaced) {
  TempFolder temp;
  const fs::path root = temp.path() / "root";
  EXPECT_FALSE(prepare_demo_root(root));

  fs::create_directories(root);
  EXPECT_TRUE(prepare_demo_root(root));
  EXPECT_FALSE(fs::exists(root));

  fs::create_directories(root / "A");
  write_whole_file((root / std::string(kDemoMarkerFile)).string(), "kiv_vedevez demo\n");
  write_whole_file((root / "A" / "stray.txt").string(), "left by hand");
  EXPECT_TRUE(prepare_demo_root(root));
  EXPECT_FALSE(fs::exists(root));

  // Without the marker, a folder with anything in it and a file are refused
  // and left as they are.
  fs::create_directories(root / "A");
  write_whole_file((root / "notes.txt").string(), "mine");
  const fs::path file = temp.path() / "file";
  write_whole_file(file.string(), "x");
  for (const fs::path& foreign : {root, file}) {
    EXPECT_EQ(error_of([&] { prepare_demo_root(foreign); }),
              "demo root is not empty and was not made by the demo: " + foreign.string());
  }
  EXPECT_EQ(read_whole_file((root / "notes.txt").string()), "mine");
  EXPECT_TRUE(fs::is_directory(root / "A"));
  EXPECT_EQ(read_whole_file(file.string()), "x");
}

TEST(DemoChecks, CountWords) {
  EXPECT_EQ(count_words("one two\n three"), 3);
  EXPECT_EQ(count_words(" \t\r\n\v\f"), 0);
  EXPECT_EQ(count_words(""), 0);
  EXPECT_EQ(count_words("a"), 1);
}

TEST(DemoChecks, TransactionLogNeedsEnoughOwnEnvelopesThatOpen) {
  TempFolder temp;
  const std::string owner = test_node_id('a');
  const std::string key = "owner-outboard";
  const auto sealed = [&](const std::string& node, const std::string& text) {
    return wrap_envelope(node, 1700000000, text, key) + "\n";
  };
  const std::string container =
      write_container(test_container("INFO", owner, test_node_id('b'), {{"text", "x"}}));
  const std::string good = sealed(owner, container) + "noise between\n" + sealed(owner, container);
  const fs::path log = temp.path() / "activity.log";
  const auto check_with = [&](const std::string& text, std::size_t minimum) {
    write_whole_file(log.string(), text);
    return error_of([&] { check_transaction_log(log, owner, key, minimum); });
  };
  EXPECT_EQ(check_with(good, 2), "");
  EXPECT_EQ(check_with(good, 3), "TRANSACTION LOG IS INCOMPLETE");
  EXPECT_EQ(check_with(good + sealed(test_node_id('b'), container), 2),
            "TRANSACTION LOG OWNER MISMATCH");
  EXPECT_EQ(check_with(good + sealed(owner, "neither row nor container"), 2),
            "TRANSACTION LOG DECRYPTION FAILED");
  EXPECT_EQ(check_with(wrap_envelope(owner, 1700000000, container, "other key"), 1),
            "TRANSACTION LOG DECRYPTION FAILED");
}

TEST(DemoCommand, RunsOnTheRootGivenOrOnDemoData) {
  std::vector<fs::path> roots;
  SelfTestRunners tests = self_test_runners();
  ASSERT_TRUE(tests.contains("demo"));
  tests["demo"] = [&roots](const fs::path& root, std::ostream& out) {
    roots.push_back(root);
    out << "ran\n";
  };
  const std::vector<std::vector<std::string>> forms = {
      {"demo", "--root", "D"}, {"demo"}, {"demo", "--root"}, {"demo", "x", "y"},
      {"demo", "--root", "D", "more"}};
  for (std::vector<std::string> words : forms) {
    words.insert(words.begin(), "kiv_vedevez");
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(run_command_line(words, in, out, err, {}, tests), 0);
    EXPECT_EQ(out.str(), "ran\n");
  }
  const std::vector<fs::path> expected = {"D", "demo_data", "demo_data", "demo_data",
                                          "demo_data"};
  EXPECT_EQ(roots, expected);
  const auto lists_demo = [](const std::vector<std::string_view>& words) {
    return std::find(words.begin(), words.end(), "demo") != words.end();
  };
  EXPECT_FALSE(lists_demo(unbuilt_command_words(tests)));
  EXPECT_TRUE(lists_demo(unbuilt_command_words()));
  {
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(run_command_line({"kiv_vedevez", "demo"}, in, out, err, {}, {}), 2);
    EXPECT_EQ(err.str(), "ERROR: " + not_built_message("demo") + "\n");
  }

  // The real demo refuses a root it did not make before it writes anything.
  TempFolder temp;
  write_whole_file((temp.path() / "keep.txt").string(), "keep");
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_EQ(run_command_line({"kiv_vedevez", "demo", "--root", temp.path().string()}, in, out, err,
                             {}, self_test_runners()),
            2);
  EXPECT_EQ(err.str(), "ERROR: demo root is not empty and was not made by the demo: " +
                           fs::absolute(temp.path()).string() + "\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(read_whole_file((temp.path() / "keep.txt").string()), "keep");
}

}  // namespace
}  // namespace vedevez::selftest
