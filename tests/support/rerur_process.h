#pragma once
// A rerur child process for scenario tests: started in a node directory
// (optionally inside one of the test's namespaces), fed the credential and
// console lines on its input, its output collected while waiting for text.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/proc.h"

namespace tests {

class RerurProcess {
 public:
  // Starts bin_dir()/rerur in `dir` with --local-credential-stdin, the bus
  // beside it and this process as its lifetime parent, then `extra`.
  // `prefix` runs it through another program ({"ip", "netns", "exec",
  // name} to run it on a test host). Throws std::runtime_error when it
  // cannot be started.
  explicit RerurProcess(const std::filesystem::path& dir, std::vector<std::string> extra = {},
                        std::vector<std::string> prefix = {});

  // One line as given (the caller adds the line end).
  [[nodiscard]] bool send(const std::string& line);
  void close_input();

  // Reads output until it holds `text`; false after `timeout` or when the
  // process ended without it. The 60 s default covers a sanitizer build's
  // start (a new credential, the self-artifact copy) on a loaded machine.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));
  std::optional<int> wait_exit(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));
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

}  // namespace tests
