#pragma once
// A rerur child process for scenario tests: started in a node directory
// (optionally inside one of the test's namespaces), fed the credential and
// console lines on its input, its output collected while waiting for text;
// and the piped child beneath it, for a test's other programs.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/proc.h"
#include "tests/support/time_scale.h"

namespace tests {

// A child process of a test, its standard output and error piped and
// collected while waiting for text.
class PipedChild {
 public:
  // Starts `options` with both outputs piped. Throws std::runtime_error
  // when it cannot be started.
  explicit PipedChild(platform::proc::SpawnOptions options);

  // One line as given (the caller adds the line end); needs a child
  // started with `stdin_pipe`.
  [[nodiscard]] bool send(const std::string& line);
  void close_input();

  // Reads output until it holds `text`; false after `timeout` or when the
  // process ended without it. The default, 60 s times the time scale,
  // covers a sanitizer build's start of rerur (a new credential, the
  // self-artifact copy).
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = scaled(std::chrono::seconds(60)));
  std::optional<int> wait_exit(
      std::chrono::milliseconds timeout = scaled(std::chrono::seconds(60)));
  // Ends the process at once (SIGKILL, no clean stop) and reaps it.
  void kill();

  int pid() const { return child_->pid(); }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void collect();

  std::unique_ptr<platform::proc::ChildProcess> child_;
  std::string out_;
  std::string err_;
};

class RerurProcess : public PipedChild {
 public:
  // Starts bin_dir()/rerur in `dir` with --local-credential-stdin, the bus
  // beside it and this process as its lifetime parent, then `extra`.
  // `prefix` runs it through another program ({"ip", "netns", "exec",
  // name} to run it on a test host). Throws std::runtime_error when it
  // cannot be started, and before starting anything when this process did
  // not start in a private network namespace (require_private_network).
  explicit RerurProcess(const std::filesystem::path& dir, std::vector<std::string> extra = {},
                        std::vector<std::string> prefix = {});
};

// Starts rerur once in `dir` with `credential` (empty: disabled) until it
// listens, then stops it, so the directory holds the node's credential and
// identity before a program starts its node there; gives the node id.
// Throws std::runtime_error with the node's output when that fails.
std::string make_identity(const std::filesystem::path& dir, const std::string& credential = {});

}  // namespace tests
