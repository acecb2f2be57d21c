// rerur as a child of a scenario test.

#include "tests/support/rerur_process.h"

#include <stdexcept>
#include <utility>

#include "platform/files/files.h"
#include "tests/support/private_network.h"
#include "tests/support/test_hosts.h"

namespace tests {

namespace proc = platform::proc;

namespace {

// rerur's command line and options; checks the namespace first, so that
// nothing starts outside a private one.
proc::SpawnOptions rerur_options(const std::filesystem::path& dir,
                                 const std::vector<std::string>& extra,
                                 std::vector<std::string> prefix) {
  require_private_network();
  proc::SpawnOptions options;
  options.argv = std::move(prefix);
  options.search_path = !options.argv.empty();
  for (const std::string& arg :
       {bin_dir() + "/rerur", std::string("--local-credential-stdin"), std::string("--program-bus"),
        (dir / "program_bus.sqlite").string(), std::string("--lifetime-parent"),
        std::to_string(proc::current_pid())}) {
    options.argv.push_back(arg);
  }
  options.argv.insert(options.argv.end(), extra.begin(), extra.end());
  options.working_directory = dir.string();
  options.stdin_pipe = true;
  return options;
}

}  // namespace

PipedChild::PipedChild(proc::SpawnOptions options) {
  options.stdout_target.mode = proc::Output::pipe;
  options.stderr_target.mode = proc::Output::pipe;
  std::string error;
  auto child = proc::ChildProcess::spawn(options, &error);
  if (!child) throw std::runtime_error(error);
  child_ = std::make_unique<proc::ChildProcess>(std::move(*child));
}

bool PipedChild::send(const std::string& line) { return child_->write_stdin(line); }

void PipedChild::close_input() { child_->close_stdin(); }

bool PipedChild::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    child_->read_output(std::chrono::milliseconds(50));
    collect();
    if (!child_->is_running()) {
      collect();
      return out_.find(text) != std::string::npos;
    }
  }
  return true;
}

std::optional<int> PipedChild::wait_exit(std::chrono::milliseconds timeout) {
  std::optional<int> code = child_->wait(timeout);
  collect();
  return code;
}

void PipedChild::kill() {
  child_->kill();
  child_->wait(scaled(std::chrono::seconds(5)));
  collect();
}

RerurProcess::RerurProcess(const std::filesystem::path& dir, std::vector<std::string> extra,
                           std::vector<std::string> prefix)
    : PipedChild(rerur_options(dir, extra, std::move(prefix))) {}

std::string make_identity(const std::filesystem::path& dir, const std::string& credential) {
  RerurProcess node(dir);
  if (!node.send(credential + "\r\n") || !node.wait_for_output("[PORT] using")) {
    throw std::runtime_error("rerur did not start in " + dir.string() + ": " + node.out() +
                             node.err());
  }
  if (!node.send("stop\r\n") || node.wait_exit() != 0) {
    throw std::runtime_error("rerur did not stop in " + dir.string() + ": " + node.out() +
                             node.err());
  }
  const std::string identity =
      platform::files::read_file((dir / "identity.dat").string()).value_or("");
  return identity.substr(0, 32);
}

void PipedChild::collect() {
  out_ += child_->take_stdout();
  err_ += child_->take_stderr();
}

}  // namespace tests
