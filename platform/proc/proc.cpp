#include "platform/proc/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace platform::proc {
namespace {

using Clock = std::chrono::steady_clock;

// "<op> <what>: <strerror>", the one place errno becomes text.
std::string errno_text(std::string_view op, std::string_view what, int err) {
  std::string text(op);
  text += ' ';
  text += what;
  text += ": ";
  text += std::strerror(err);
  return text;
}

void set_error(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends close on exec; the child's copies are made by dup2.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    close_fd(read_end);
    close_fd(write_end);
  }
};

bool open_pipe(Pipe& pipe, std::string* error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    set_error(error, errno_text("pipe", "", errno));
    return false;
  }
  pipe.read_end = fds[0];
  pipe.write_end = fds[1];
  return true;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Adds the file action that gives the child its stream `fd`; `pipe` is
// filled when the target is a pipe.
int add_output(SpawnSetup& setup, int fd, const OutputTarget& target, Pipe& pipe,
               std::string* error) {
  switch (target.mode) {
    case Output::inherit:
      return 0;
    case Output::discard:
      return posix_spawn_file_actions_addopen(setup.actions(), fd, "/dev/null", O_WRONLY, 0);
    case Output::file:
      return posix_spawn_file_actions_addopen(
          setup.actions(), fd, target.path.c_str(),
          O_WRONLY | O_CREAT | (target.append ? O_APPEND : O_TRUNC), 0644);
    case Output::pipe:
      if (!open_pipe(pipe, error)) return -1;
      return posix_spawn_file_actions_adddup2(setup.actions(), pipe.write_end, fd);
  }
  return EINVAL;
}

std::vector<std::string> build_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& e) {
      return std::string_view(e).substr(0, e.find('=')) == name;
    });
    if (!replaced) env.emplace_back(text);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads what `fd` holds now into `out`; closes it at end of file.
void drain(int& fd, std::string& out) {
  char buffer[4096];
  while (fd >= 0) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      close_fd(fd);
    } else if (errno != EINTR) {
      return;
    }
  }
}

int poll_millis(Millis timeout) {
  if (timeout == kNoTimeout) return -1;
  return static_cast<int>(std::clamp<Millis::rep>(timeout.count(), 0, INT_MAX));
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

// ---- ChildProcess -------------------------------------------------------

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  if (pid_ > 0 && !exit_code_ && !detached_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  pid_ = -1;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      exit_code_(other.exit_code_),
      stdout_data_(std::move(other.stdout_data_)),
      stderr_data_(std::move(other.stderr_data_)),
      detached_(other.detached_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    exit_code_ = other.exit_code_;
    stdout_data_ = std::move(other.stdout_data_);
    stderr_data_ = std::move(other.stderr_data_);
    detached_ = other.detached_;
  }
  return *this;
}

std::optional<ChildProcess> ChildProcess::spawn(const SpawnOptions& options, std::string* error) {
  if (options.argv.empty() || options.argv[0].empty()) {
    set_error(error, "spawn: no program given");
    return std::nullopt;
  }
  const std::string& program = options.argv[0];
  SpawnSetup setup;
  Pipe in, out, err;
  int rc = 0;
  if (options.stdin_pipe) {
    if (!open_pipe(in, error)) return std::nullopt;
    rc = posix_spawn_file_actions_adddup2(setup.actions(), in.read_end, STDIN_FILENO);
  } else {
    rc = posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) rc = add_output(setup, STDOUT_FILENO, options.stdout_target, out, error);
  if (rc == 0) {
    rc = options.stderr_to_stdout
             ? posix_spawn_file_actions_adddup2(setup.actions(), STDOUT_FILENO, STDERR_FILENO)
             : add_output(setup, STDERR_FILENO, options.stderr_target, err, error);
  }
  // Last, so that relative output paths are the parent's.
  if (rc == 0 && !options.working_directory.empty())
    rc = posix_spawn_file_actions_addchdir_np(setup.actions(), options.working_directory.c_str());
  if (rc < 0) return std::nullopt;  // a pipe failed; error already set

  sigset_t signals;
  sigemptyset(&signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (rc == 0) rc = posix_spawnattr_setsigmask(setup.attr(), &signals);
  sigaddset(&signals, SIGPIPE);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(setup.attr(), &signals);
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = posix_spawnattr_setpgroup(setup.attr(), 0);
  }
  if (rc == 0) rc = posix_spawnattr_setflags(setup.attr(), flags);
  if (rc != 0) {
    set_error(error, errno_text("spawn", program, rc));
    return std::nullopt;
  }

  std::vector<std::string> args = options.argv;
  std::vector<std::string> env = build_environment(options.extra_environment);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  pid_t pid = -1;
  rc = options.search_path ? posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(),
                                          argv.data(), envp.data())
                           : posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(),
                                         argv.data(), envp.data());
  if (rc != 0) {
    set_error(error, errno_text("spawn", program, rc));
    return std::nullopt;
  }

  ChildProcess child;
  child.pid_ = pid;
  child.stdin_fd_ = std::exchange(in.write_end, -1);
  child.stdout_fd_ = std::exchange(out.read_end, -1);
  child.stderr_fd_ = std::exchange(err.read_end, -1);
  if (child.stdout_fd_ >= 0) set_nonblocking(child.stdout_fd_);
  if (child.stderr_fd_ >= 0) set_nonblocking(child.stderr_fd_);
  return child;
}

bool ChildProcess::write_stdin(std::string_view data, std::string* error) {
  if (stdin_fd_ < 0) {
    set_error(error, "write stdin: no pipe");
    return false;
  }
  // Block SIGPIPE in this thread only; a SIGPIPE raised by our write stays
  // pending and is taken off below, so it never reaches the process.
  sigset_t pipe_signal, old_mask, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  bool ok = true;
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(stdin_fd_, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (err == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      set_error(error, errno_text("write", "stdin", err));
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return ok;
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

bool ChildProcess::reap(bool block) {
  if (exit_code_) return true;
  if (pid_ <= 0) return false;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (got == pid_) {
      exit_code_ = decode_status(status);
      return true;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    // Reaped elsewhere (a SIGCHLD handler set to ignore): the code is lost.
    exit_code_ = -1;
    return true;
  }
}

void ChildProcess::read_output(Millis timeout) {
  pollfd fds[2];
  int count = 0;
  if (stdout_fd_ >= 0) fds[count++] = {stdout_fd_, POLLIN, 0};
  if (stderr_fd_ >= 0) fds[count++] = {stderr_fd_, POLLIN, 0};
  if (count == 0) {
    if (timeout != kNoTimeout && timeout.count() > 0) std::this_thread::sleep_for(timeout);
    return;
  }
  if (::poll(fds, count, poll_millis(timeout)) > 0) {
    drain(stdout_fd_, stdout_data_);
    drain(stderr_fd_, stderr_data_);
  }
}

std::optional<int> ChildProcess::wait(Millis timeout) {
  const bool bounded = timeout != kNoTimeout;
  const Clock::time_point until = bounded ? Clock::now() + timeout : Clock::time_point::max();
  // There is no descriptor to wait on for the child itself, so poll the
  // pipes in short slices and look at the child between them.
  constexpr Millis kSlice(5);
  while (!reap(false)) {
    Millis slice = kSlice;
    if (bounded) {
      auto left = std::chrono::ceil<Millis>(until - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      slice = std::min(slice, left);
    }
    read_output(slice);
  }
  drain(stdout_fd_, stdout_data_);
  drain(stderr_fd_, stderr_data_);
  return exit_code_;
}

bool ChildProcess::is_running() { return pid_ > 0 && !reap(false); }

bool ChildProcess::terminate() { return is_running() && ::kill(pid_, SIGTERM) == 0; }

bool ChildProcess::kill() { return is_running() && ::kill(pid_, SIGKILL) == 0; }

std::string ChildProcess::take_stdout() {
  drain(stdout_fd_, stdout_data_);
  return std::exchange(stdout_data_, {});
}

std::string ChildProcess::take_stderr() {
  drain(stderr_fd_, stderr_data_);
  return std::exchange(stderr_data_, {});
}

// ---- Process facts ------------------------------------------------------

int current_pid() { return static_cast<int>(::getpid()); }

bool is_process_running(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie has ended although its id still exists.
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buffer[512];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return true;
  std::string_view stat(buffer, static_cast<std::size_t>(n));
  std::size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= stat.size()) return true;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

std::optional<std::string> executable_path() { return read_link("/proc/self/exe"); }

std::optional<std::string> executable_directory() {
  auto path = executable_path();
  if (!path) return std::nullopt;
  std::size_t slash = path->rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return slash == 0 ? std::string("/") : path->substr(0, slash);
}

std::optional<std::string> process_executable(int pid) {
  if (pid <= 0) return std::nullopt;
  return read_link("/proc/" + std::to_string(pid) + "/exe");
}

std::optional<std::string> process_open_path(int pid, const std::string& path) {
  struct stat wanted {};
  if (pid <= 0 || ::stat(path.c_str(), &wanted) != 0) return std::nullopt;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string descriptor = folder + "/" + entry->d_name;
    struct stat opened {};
    // stat follows the descriptor's link to the open file itself.
    if (::stat(descriptor.c_str(), &opened) != 0 || opened.st_dev != wanted.st_dev ||
        opened.st_ino != wanted.st_ino) {
      continue;
    }
    found = read_link(descriptor);
    if (found) break;
  }
  ::closedir(dir);
  return found;
}

std::optional<std::uint64_t> link_count(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(file.st_nlink);
}

std::vector<int> find_processes_by_executable(const std::string& path) {
  std::vector<int> found;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return found;
  std::string wanted(resolved);
  std::free(resolved);
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  const int self = current_pid();
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    auto exe = process_executable(static_cast<int>(pid));
    if (exe && *exe == wanted && is_process_running(static_cast<int>(pid)))
      found.push_back(static_cast<int>(pid));
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

// ---- LockFile -----------------------------------------------------------

namespace {

// Beside its flock a LockFile holds a record lock (fcntl, per open file
// description) on the whole file. Both conflict alike, per open file and
// also inside one process, but only the record lock can be asked about
// without taking it (F_OFD_GETLK), which the flock table in /proc/locks
// cannot stand in for: the kernel hands that table out a page per read, and
// locks that come and go between reads move a held one's line out of sight.
enum class RecordLock { taken, busy, unsupported };

struct flock whole_file(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;  // to the end, however long
  return range;
}

// Taken on an open file whose flock this object holds. busy: another open
// file holds a record lock on it (a program that takes no flock). A file
// system without record locks leaves the flock alone.
RecordLock take_record_lock(int fd, bool wait) {
  struct flock range = whole_file(F_WRLCK);
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) == 0) return RecordLock::taken;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EACCES ? RecordLock::busy : RecordLock::unsupported;
  }
}

struct RecordLockState {
  bool is_known = false;  // the question could be asked
  bool is_held = false;
  int pid = 0;  // a classic record lock's owner; 0 for a LockFile's
};

RecordLockState record_lock_state(const std::string& path) {
  RecordLockState state;
  // Without blocking: a FIFO at the path answers at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return state;
  struct flock range = whole_file(F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &range) == 0) {
    state.is_known = true;
    state.is_held = range.l_type != F_UNLCK;
    state.pid = range.l_pid > 0 ? static_cast<int>(range.l_pid) : 0;
  }
  ::close(fd);
  return state;
}

constexpr int kHolderTableReads = 16;

// The whole of /proc/locks; nullopt when it cannot be read.
std::optional<std::string> read_lock_table() {
  const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string table;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      table.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return table;
}

// The pid of a flock on `device` ("fe:00:10953939") in the table, or with
// `any_kind` of a classic record lock too (the table shows -1 for a record
// lock of an open file, as a LockFile's); 0 when such a line is there but
// names no pid. A waiter's line has "->" after the number and holds
// nothing. "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953939 0 EOF"
std::optional<int> table_holder(std::string_view table, std::string_view device, bool any_kind) {
  std::istringstream lines{std::string(table)};
  std::optional<int> found;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string number, kind, mode, access, pid, where;
    words >> number >> kind;
    if (kind != "FLOCK" && !(any_kind && kind == "POSIX")) continue;
    words >> mode >> access >> pid >> where;
    if (where != device) continue;
    char* end = nullptr;
    const long id = std::strtol(pid.c_str(), &end, 10);
    if (end != pid.c_str() && *end == '\0' && id > 0) return static_cast<int>(id);
    found = 0;
  }
  return found;
}

}  // namespace

LockFile::~LockFile() { close_fd(fd_); }

LockFile::LockFile(LockFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

std::optional<LockFile> LockFile::try_lock(const std::string& path, bool* busy,
                                           std::string* error) {
  if (busy != nullptr) *busy = false;
  LockFile lock;
  lock.path_ = path;
  lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock.fd_ < 0) {
    set_error(error, errno_text("open", path, errno));
    return std::nullopt;
  }
  for (;;) {
    if (::flock(lock.fd_, LOCK_EX | LOCK_NB) == 0) {
      if (take_record_lock(lock.fd_, false) != RecordLock::busy) return lock;
      errno = EWOULDBLOCK;
    }
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      if (busy != nullptr) *busy = true;
      set_error(error, "lock " + path + ": held by another process");
    } else {
      set_error(error, errno_text("lock", path, errno));
    }
    return std::nullopt;
  }
}

std::optional<LockFile> LockFile::lock(const std::string& path, Millis timeout,
                                       std::string* error) {
  const bool bounded = timeout != kNoTimeout;
  const Clock::time_point until = bounded ? Clock::now() + timeout : Clock::time_point::max();
  if (!bounded) {
    LockFile lock;
    lock.path_ = path;
    lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock.fd_ < 0) {
      set_error(error, errno_text("open", path, errno));
      return std::nullopt;
    }
    while (::flock(lock.fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        set_error(error, errno_text("lock", path, errno));
        return std::nullopt;
      }
    }
    (void)take_record_lock(lock.fd_, true);
    return lock;
  }
  // flock has no time-out of its own: retry without waiting.
  for (;;) {
    bool busy = false;
    auto lock = try_lock(path, &busy, error);
    if (lock || !busy || Clock::now() >= until) return lock;
    std::this_thread::sleep_for(Millis(10));
  }
}

RangeLock::~RangeLock() { close_fd(fd_); }

RangeLock::RangeLock(RangeLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RangeLock& RangeLock::operator=(RangeLock&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::optional<RangeLock> RangeLock::try_lock(const std::string& path, std::int64_t offset,
                                             std::int64_t length, bool* busy, std::string* error) {
  if (busy != nullptr) *busy = false;
  RangeLock lock;
  lock.fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (lock.fd_ < 0) {
    set_error(error, errno_text("open", path, errno));
    return std::nullopt;
  }
  struct stat info;
  if (::fstat(lock.fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    set_error(error, "lock " + path + ": not a regular file");
    return std::nullopt;
  }
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(offset);
  range.l_len = static_cast<off_t>(length);
  for (;;) {
    if (::fcntl(lock.fd_, F_OFD_SETLK, &range) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) {
      if (busy != nullptr) *busy = true;
      set_error(error, "lock " + path + ": held by another process");
    } else {
      set_error(error, errno_text("lock", path, errno));
    }
    return std::nullopt;
  }
}

std::string runtime_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    struct stat info;
    if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode)) return runtime;
  }
  return "/tmp";
}

std::string named_mutex_path(std::string_view name) {
  const std::string folder = runtime_folder();
  std::string readable;
  for (char c : name.substr(0, 48)) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.';
    readable += plain ? c : '_';
  }
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(name)));
  return folder + "/kiv-" + readable + "-" + std::to_string(::getuid()) + "-" + hash + ".lock";
}

std::optional<LockFile> try_lock_named_mutex(std::string_view name, bool* busy,
                                             std::string* error) {
  return LockFile::try_lock(named_mutex_path(name), busy, error);
}

std::optional<int> lock_holder(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return std::nullopt;
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev),
                static_cast<unsigned long long>(file.st_ino));
  const RecordLockState record = record_lock_state(path);
  if (record.is_held) {
    if (record.pid > 0) return record.pid;
    // Held for certain: only the holder's pid comes from the table, which
    // is read again while other locks coming and going hide its line.
    for (int read = 0; read < kHolderTableReads; ++read) {
      const std::optional<std::string> table = read_lock_table();
      if (!table) break;
      if (const std::optional<int> pid = table_holder(*table, device, true)) return *pid;
    }
    return 0;
  }
  // A holder of the flock alone (a program that takes no record lock, as
  // the flock tool) shows only in the table.
  const std::optional<std::string> table = read_lock_table();
  if (table) return table_holder(*table, device, false);
  if (record.is_known) return std::nullopt;
  // Neither the record lock nor the table tells; only a try does, and a
  // free lock is let go at once.
  bool busy = false;
  if (LockFile::try_lock(path, &busy)) return std::nullopt;
  return busy ? std::optional<int>(0) : std::nullopt;
}

void keep_heap_for_packets() {
  // Blocks up to 4 MiB come from the heap, and up to 4 MiB free at its top
  // stay there. A few arenas serve every thread: each arena keeps its own
  // free memory, and a node's threads grow with its links.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  mallopt(M_ARENA_MAX, 4);
}

}  // namespace platform::proc
