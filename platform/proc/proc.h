#pragma once
// Child processes, process facts and lock files over posix_spawn, waitpid
// and flock (stands in for CreateProcess, process handles and files opened
// without sharing / named mutexes). Linux differences: a child is started
// from an argument vector, never a command line, so nothing is quoted; a
// process ended by a signal reports 128 + the signal number as its exit
// code; locks are advisory (other programs can still open the file): a
// flock and, beside it, a record lock of the open file that can be asked
// about without taking it; a named mutex is a lock file in the runtime
// folder.
//
// Writing to a pipe whose reader has gone would raise SIGPIPE and end the
// process. write_stdin blocks SIGPIPE in the calling thread for the write
// and consumes the signal it caused, so the write fails with EPIPE instead
// and the process-wide disposition is never changed. Children start with
// SIGPIPE at its default and an empty signal mask.
//
// Failures come back as nullopt / false with an English reason:
// "spawn /opt/kiv/rerur: No such file or directory".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::proc {

using Millis = std::chrono::milliseconds;
inline constexpr Millis kNoTimeout = Millis::max();

enum class Output {
  inherit,  // the parent's own stream
  discard,  // /dev/null
  pipe,     // collected by ChildProcess::wait / read_output
  file,     // created or truncated at `path` (appended when `append`)
};

struct OutputTarget {
  Output mode = Output::inherit;
  std::string path{};  // for Output::file
  bool append = false;
};

struct SpawnOptions {
  // argv[0] is the program: a path, or a bare name looked up on PATH when
  // search_path is set. Passed to the child unchanged.
  std::vector<std::string> argv{};
  bool search_path = false;
  std::string working_directory{};  // empty: the parent's
  bool stdin_pipe = false;          // else the child reads /dev/null
  OutputTarget stdout_target{};
  OutputTarget stderr_target{};
  bool stderr_to_stdout = false;   // overrides stderr_target
  bool new_process_group = false;  // the child leads a group of its own
  // "NAME=value" entries added to (or replacing those of) the inherited
  // environment.
  std::vector<std::string> extra_environment{};
};

// A started child. One thread, or serialised by the owner. The destructor
// closes the pipes and, unless detach() was called, kills and reaps a child
// that still runs.
class ChildProcess {
 public:
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  static std::optional<ChildProcess> spawn(const SpawnOptions& options,
                                           std::string* error = nullptr);

  int pid() const { return pid_; }

  // Writes all of `data` to the child's standard input. False when there is
  // no pipe, the child closed it (EPIPE) or the write failed.
  [[nodiscard]] bool write_stdin(std::string_view data, std::string* error = nullptr);
  // Ends the child's input (it reads end of file).
  void close_stdin();
  bool has_stdin() const { return stdin_fd_ >= 0; }

  // Waits up to `timeout` for the child to end, collecting piped output
  // meanwhile. The exit code, or nullopt when it still runs.
  std::optional<int> wait(Millis timeout = kNoTimeout);
  // True until the child has ended (reaps it when it has).
  bool is_running();
  // The exit code once the child has been reaped.
  std::optional<int> exit_code() const { return exit_code_; }

  // SIGTERM / SIGKILL; false when the child has already been reaped.
  bool terminate();
  bool kill();

  // Output collected from the pipes so far, handed over and cleared.
  std::string take_stdout();
  std::string take_stderr();
  // Reads what the pipes hold within `timeout` into the collected output.
  void read_output(Millis timeout);

  // The child is left running when this object goes.
  void detach() { detached_ = true; }

 private:
  ChildProcess() = default;
  void release();
  bool reap(bool block);

  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> exit_code_;
  std::string stdout_data_;
  std::string stderr_data_;
  bool detached_ = false;
};

int current_pid();
// True while a process of that id exists and has not ended (zombies count
// as ended).
bool is_process_running(int pid);
// Absolute path of the running executable (/proc/self/exe).
std::optional<std::string> executable_path();
// The folder that holds it: programs find their siblings there.
std::optional<std::string> executable_directory();
// The executable of another process; nullopt when it cannot be read.
std::optional<std::string> process_executable(int pid);
// The name through which process `pid` has the file at `path` open (a
// descriptor of the same device and inode, read from /proc/<pid>/fd), so
// a file with several names (a hard link) is told by the one the process
// opened. nullopt when it has no such descriptor or they cannot be read
// (another user's process, another pid namespace).
std::optional<std::string> process_open_path(int pid, const std::string& path);
// How many names the file at `path` has (hard links); nullopt when it is
// not there.
std::optional<std::uint64_t> link_count(const std::string& path);
// Ids of the running processes started from the file `path` (compared after
// resolving links), this process excluded.
std::vector<int> find_processes_by_executable(const std::string& path);

// An exclusive flock on a file and an exclusive record lock of the same
// open file (F_OFD_SETLK, whole file), held until destruction (the file
// stays). Two LockFile objects on one file exclude each other also inside
// one process; so does a program that takes either lock alone. Any thread;
// not shared between threads.
class LockFile {
 public:
  ~LockFile();
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Opens (creating with mode 0600) and locks without waiting. nullopt when
  // another holder has it (`busy` set, "lock <name>: held by another
  // process") or the file cannot be opened.
  static std::optional<LockFile> try_lock(const std::string& path, bool* busy = nullptr,
                                          std::string* error = nullptr);
  // Waits up to `timeout` for the lock.
  static std::optional<LockFile> lock(const std::string& path, Millis timeout = kNoTimeout,
                                      std::string* error = nullptr);

  const std::string& path() const { return path_; }

 private:
  LockFile() = default;
  int fd_ = -1;
  std::string path_;
};

// An exclusive record lock of `length` bytes from `offset` of an existing
// regular file (F_OFD_SETLK), held until destruction. The file is opened
// for writing, as a write lock needs, and never written. Other processes'
// record locks of those bytes conflict with it; closing another
// descriptor of the file in this process leaves it. Any thread; not shared
// between threads.
class RangeLock {
 public:
  ~RangeLock();
  RangeLock(RangeLock&& other) noexcept;
  RangeLock& operator=(RangeLock&& other) noexcept;
  RangeLock(const RangeLock&) = delete;
  RangeLock& operator=(const RangeLock&) = delete;

  // Locks without waiting; a link at `path` is not followed. nullopt when
  // another process holds a lock on those bytes (`busy` set, "lock <path>:
  // held by another process") or the file cannot be opened or locked.
  static std::optional<RangeLock> try_lock(const std::string& path, std::int64_t offset,
                                           std::int64_t length, bool* busy = nullptr,
                                           std::string* error = nullptr);

 private:
  RangeLock() = default;
  int fd_ = -1;
};

// The user's runtime folder: $XDG_RUNTIME_DIR when it is an existing
// absolute folder, else /tmp.
std::string runtime_folder();

// The lock file that stands in for a named mutex: in $XDG_RUNTIME_DIR, else
// /tmp, named after a readable form of `name`, the user id and a hash of
// the whole name, so different names never share a file.
std::string named_mutex_path(std::string_view name);
// try_lock of named_mutex_path(name): the first holder of a name gets it.
std::optional<LockFile> try_lock_named_mutex(std::string_view name, bool* busy = nullptr,
                                             std::string* error = nullptr);

// The process that holds the lock of `path` (a LockFile there), without
// taking the lock: whether it is held comes from its record lock, exactly
// whatever other locks come and go; the holder's pid from /proc/locks (read
// again until its line shows). 0 when it is held but the holder cannot be
// read. nullopt when nobody holds it or the file is missing. A holder of a
// flock alone (a program that takes no record lock) is found in
// /proc/locks only, which may miss it while other locks come and go. Any
// thread.
std::optional<int> lock_holder(const std::string& path);

// Keeps freed memory at the top of the heap for the next packet instead of
// handing it back to the system after every large one: a node seals and
// opens packets of tens of KiB all the time, and returning and faulting in
// those pages costs more than the cipher. Call once at start.
void keep_heap_for_packets();

}  // namespace platform::proc
