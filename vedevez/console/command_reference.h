#pragma once
// The command line of kiv_vedevez: which action a list of words asks for,
// the table of finance commands on a node directory (arguments, counts,
// usage texts, output), and the exit codes. Commands whose operations are
// not built in this version answer so and fail; they never pretend.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vedevez {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 2;

// A self-test command's test: builds its test nodes under `root`, prints
// its result lines on `out` and returns, or throws.
using SelfTestRunner = std::function<void(const std::filesystem::path& root, std::ostream& out)>;
// Test command word -> its test ("demo" too, with the root it runs on).
// The self-tests sit above the console, so the program's main fills this
// in; a test command without one is not built.
using SelfTestRunners = std::map<std::string, SelfTestRunner, std::less<>>;

// What a command line asks for, read before anything is opened.
enum class CommandLineKind { interactive, self_test, demo, relay, node };

struct CommandLine {
  CommandLineKind kind = CommandLineKind::interactive;
  std::string word;  // the command word; empty for the interactive console
  // The test root (self-test, demo), the node directory (node) or FROM_DIR
  // (relay).
  std::filesystem::path folder;
  std::filesystem::path to_folder;  // relay: TO_DIR
  std::vector<std::string> args;    // node: the words after DIR
  // A node command refused once the directory's engine is open (an unknown
  // word, a count it does not take, an operation not built): the error
  // text. Empty when the command runs.
  std::string refusal;
};

// Reads one command line (`words[0]` is the program path) without opening
// anything. Throws std::runtime_error with the error text of a line refused
// before anything opens. Whether a test command is built is the run's
// question.
CommandLine read_command_line(const std::vector<std::string>& words);

// Runs one command line (`words[0]` is the program path). Errors go to
// `err` as "ERROR: <text>" with exit code 2. Without a command word the
// interactive console opens on `program_directory`.
int run_command_line(const std::vector<std::string>& words, std::istream& in, std::ostream& out,
                     std::ostream& err, const std::filesystem::path& program_directory,
                     const SelfTestRunners& self_tests = {});

// The command words of a node directory, in the order they are tried.
std::vector<std::string_view> node_command_words();
// The words that answer "not built" in this version (node commands and
// the test commands without a test in `self_tests`).
std::vector<std::string_view> unbuilt_command_words(const SelfTestRunners& self_tests = {});

// The text of the failure a command whose operation is not built gives.
std::string not_built_message(std::string_view command);

}  // namespace vedevez
