#pragma once
// The console node rerur: the node without a window, as the finance
// programs start it. Its options, the unlock from the first input line,
// the console commands of later lines and the run until the input closes,
// the lifetime parent ends or "stop" arrives.

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node {

struct ConsoleOptions {
  bool credential_stdin = false;  // --local-credential-stdin
  std::string program_bus_path;   // --program-bus PATH; empty: program_bus.sqlite
  int lifetime_parent = 0;        // --lifetime-parent PID; 0: none
  bool bootstrap = false;         // --bootstrap
  bool show_version = false;      // --version
};

// nullopt with `error` set for an unknown option or a missing or bad value.
std::optional<ConsoleOptions> parse_console_options(const std::vector<std::string>& args,
                                                    std::string* error);

// The text of the first input line: the line without its CR LF or LF.
std::string strip_line_end(std::string_view line);

// Runs the node in the current directory until it is told to stop; reads
// the credential line and the commands from `in`. Returns the exit code:
// 0 after a clean stop (also after SIGTERM, SIGINT or SIGHUP), 1 when the
// node cannot start (another node runs in the directory, no free port, no
// identity), 2 for a refused or damaged credential or bad options.
int run_console_node(const ConsoleOptions& options, std::istream& in);

}  // namespace node
