// The rerur child process. Started: this object made the process and
// holds its input pipe. Attached: a node of the same program file already
// served the directory; only its process id is held. Stopped: nothing is
// held, and an owner that needs a node again makes a new Transport.

#include "vedevez/core/transport.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/node_directory_lock.h"
#include "vedevez/core/file_status_internal.h"

namespace vedevez {
namespace {

using std::chrono::milliseconds;

constexpr char kProgramName[] = "rerur";
constexpr int kIdentityLooks = 150;
constexpr milliseconds kLookInterval{100};
constexpr milliseconds kSettleTime{500};
constexpr milliseconds kStopGrace{1000};

constexpr int kCredentialRefusedExit = 2;  // rerur's exit code for a refused credential
constexpr int kSignalExitBase = 128;       // the process layer's code for a signal

// " (signal 9)" when the code tells a signal; "" for a clean end.
std::string signal_words(const std::optional<int>& exit_code) {
  if (!exit_code || *exit_code <= kSignalExitBase) return {};
  return " (signal " + std::to_string(*exit_code - kSignalExitBase) + ")";
}

std::string english_text(TransportFailure failure, const std::optional<int>& exit_code) {
  switch (failure) {
    case TransportFailure::not_found:
      return "rerur not found";
    case TransportFailure::cannot_start:
      return "cannot start rerur";
    case TransportFailure::cannot_unlock:
      return "cannot unlock rerur";
    case TransportFailure::stopped_during_startup:
      return "rerur stopped during startup (credential may be wrong)";
    case TransportFailure::no_identity_in_time:
      return "rerur did not create identity in time";
    case TransportFailure::rejected:
      return "rerur rejected the local credential";
    case TransportFailure::given_up:
      return "rerur start given up";
    case TransportFailure::stopped_from_outside:
      return "rerur was stopped from outside during startup" + signal_words(exit_code);
    case TransportFailure::stopped_from_outside_in_first_start:
      return "rerur was stopped from outside" + signal_words(exit_code) +
             " before this node's first start finished; no credential was at fault, and the "
             "next start finishes it";
    case TransportFailure::ended_during_startup:
      return "rerur ended during startup (exit code " + std::to_string(exit_code.value_or(-1)) +
             ")";
  }
  return "rerur failed";
}

std::filesystem::path canonical_or_self(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path result = std::filesystem::weakly_canonical(path, error);
  return error ? path : result;
}

// The working directory of another process; the proc layer has no call for
// it yet, and Linux shows it as a link under /proc.
std::optional<std::filesystem::path> process_working_directory(int pid) {
  std::error_code error;
  std::filesystem::path cwd =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error);
  if (error) return std::nullopt;
  return cwd;
}

std::filesystem::path default_program() {
  const std::optional<std::string> directory = platform::proc::executable_directory();
  if (!directory) throw TransportError(TransportFailure::not_found);
  return std::filesystem::path(*directory) / kProgramName;
}

}  // namespace

TransportError::TransportError(TransportFailure failure, std::string missing_file,
                               std::optional<int> exit_code)
    : std::runtime_error(english_text(failure, exit_code)),
      failure_(failure),
      missing_file_(std::move(missing_file)),
      exit_code_(exit_code) {}

std::optional<int> TransportError::signal() const {
  if (!exit_code_ || *exit_code_ <= kSignalExitBase) return std::nullopt;
  return *exit_code_ - kSignalExitBase;
}

NodeDirectoryHeld::NodeDirectoryHeld(base::NodeDirectoryHolder holder)
    : std::runtime_error("rerur could not start: " + base::node_directory_busy_text(holder)),
      holder_(std::move(holder)) {}

Transport::Transport(std::filesystem::path directory, std::string_view credential, bool quiet,
                     std::filesystem::path program)
    : directory_(std::filesystem::absolute(std::move(directory))) {
  if (program.empty()) program = default_program();
  program = std::filesystem::absolute(program);
  if (!file_exists(program)) throw TransportError(TransportFailure::not_found);
  if (find_running_node(program)) return;
  // A node of another program holds the directory: this one would end at once.
  if (std::optional<base::NodeDirectoryHolder> holder = base::node_directory_holder(directory_)) {
    throw NodeDirectoryHeld(std::move(*holder));
  }

  is_first_start_ = !file_exists(directory_ / "identity.dat") ||
                    !file_exists(directory_ / "local_credential.json");
  platform::proc::SpawnOptions options;
  options.argv = {program.string(),    "--local-credential-stdin",
                  "--program-bus",     (directory_ / "program_bus.sqlite").string(),
                  "--lifetime-parent", std::to_string(platform::proc::current_pid())};
  if (file_exists(directory_ / "vedevez_master.flag")) options.argv.push_back("--bootstrap");
  options.working_directory = directory_.string();
  options.stdin_pipe = true;
  const auto output = quiet ? platform::proc::Output::discard : platform::proc::Output::inherit;
  options.stdout_target.mode = output;
  options.stderr_target.mode = output;
  options.new_process_group = !quiet;
  std::optional<platform::proc::ChildProcess> child = platform::proc::ChildProcess::spawn(options);
  if (!child) throw TransportError(TransportFailure::cannot_start);
  {
    platform::MutexLock lock(mutex_);
    child_ = std::move(child);
  }
  if (!send_line(credential)) {
    // A node that ends at once closes its input before (or while) the line
    // is written; that is a start that failed, told as wait_for_identity
    // tells it, not a pipe that could not be written.
    const bool has_line_break = credential.find_first_of("\r\n") != std::string_view::npos;
    bool has_ended = false;
    if (!has_line_break) {
      platform::MutexLock lock(mutex_);
      has_ended = child_ && child_->wait(kStopGrace);
    }
    if (!has_ended) {
      stop();
      throw TransportError(TransportFailure::cannot_unlock);
    }
    throw_ended(TransportFailure::stopped_during_startup);
  }
}

Transport::~Transport() { stop(); }

bool Transport::find_running_node(const std::filesystem::path& program) {
  const std::filesystem::path wanted = canonical_or_self(directory_);
  for (const int pid : platform::proc::find_processes_by_executable(program.string())) {
    const std::optional<std::filesystem::path> cwd = process_working_directory(pid);
    if (cwd && canonical_or_self(*cwd) == wanted) {
      attached_pid_ = pid;
      return true;
    }
  }
  return false;
}

int Transport::pid() const {
  if (attached_pid_ > 0) return attached_pid_;
  platform::MutexLock lock(const_cast<platform::Mutex&>(mutex_));
  return child_ ? child_->pid() : 0;
}

bool Transport::send_line(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) return false;
  platform::MutexLock lock(mutex_);
  if (!child_ || !child_->has_stdin()) return false;
  std::string buffer(line);
  buffer += "\r\n";
  return child_->write_stdin(buffer);
}

bool Transport::is_running() {
  if (attached_pid_ > 0) return platform::proc::is_process_running(attached_pid_);
  platform::MutexLock lock(mutex_);
  return child_ && child_->is_running();
}

void Transport::wait_for_identity(const Pause& pause) {
  const auto spend = [&pause](std::chrono::milliseconds time) {
    if (!pause) {
      std::this_thread::sleep_for(time);
    } else if (!pause(time)) {
      throw TransportError(TransportFailure::given_up);
    }
  };
  const std::filesystem::path credential = directory_ / "local_credential.json";
  const std::filesystem::path identity = directory_ / "identity.dat";
  for (int looks = 0;;) {
    if (!is_running()) throw_ended(TransportFailure::stopped_during_startup);
    throw_if_another_holds_directory();
    const std::filesystem::path* missing = !file_exists(credential) ? &credential
                                           : !file_exists(identity) ? &identity
                                                                    : nullptr;
    if (missing == nullptr) break;
    spend(kLookInterval);
    if (++looks >= kIdentityLooks) {
      throw TransportError(TransportFailure::no_identity_in_time, missing->filename().string());
    }
  }
  spend(kSettleTime);
  if (!is_running()) throw_ended(TransportFailure::rejected);
  throw_if_another_holds_directory();
}

void Transport::throw_ended(TransportFailure refused) {
  std::optional<int> exit_code;
  {
    platform::MutexLock lock(mutex_);
    if (child_) exit_code = child_->exit_code();
  }
  stop();
  // Another node's lock makes rerur end at once, whatever else it did.
  if (std::optional<base::NodeDirectoryHolder> holder = base::node_directory_holder(directory_)) {
    throw NodeDirectoryHeld(std::move(*holder));
  }
  if (!exit_code || *exit_code < 0 || *exit_code == kCredentialRefusedExit) {
    throw TransportError(refused);
  }
  // A signal: nobody here stopped it, and no credential was at fault.
  if (*exit_code > kSignalExitBase) {
    throw TransportError(is_first_start_ ? TransportFailure::stopped_from_outside_in_first_start
                                         : TransportFailure::stopped_from_outside,
                         {}, exit_code);
  }
  throw TransportError(TransportFailure::ended_during_startup, {}, exit_code);
}

void Transport::throw_if_another_holds_directory() {
  // Another process's lock means the node cannot take it: it ends soon
  // (slowly, when loaded) whatever its credential.
  std::optional<base::NodeDirectoryHolder> holder = base::node_directory_holder(directory_);
  if (!holder || holder->pid <= 0 || holder->pid == pid()) return;
  throw NodeDirectoryHeld(std::move(*holder));
}

void Transport::stop() {
  attached_pid_ = 0;
  std::optional<platform::proc::ChildProcess> child;
  {
    platform::MutexLock lock(mutex_);
    child = std::move(child_);
    child_.reset();
  }
  if (!child) return;
  // The end of its input is the node's signal to end.
  child->close_stdin();
  if (!child->wait(kStopGrace)) {
    child->kill();
    child->wait(kStopGrace);
  }
}

}  // namespace vedevez
