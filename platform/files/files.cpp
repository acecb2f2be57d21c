#include "platform/files/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sync/mutex.h"

namespace platform::files {
namespace {

constexpr std::string_view kDiskFull = "disk full";
constexpr std::string_view kQuotaFull = "disk quota full";
// A durable writer flushes its data behind the writes in steps this large.
constexpr std::uint64_t kFlushBehindBytes = std::uint64_t{4} << 20;

// "<op> <path>: <strerror>", the one place errno becomes text. A full disk
// or quota says so in plain words before the system's text.
bool fail(std::string* error, std::string_view op, std::string_view path, int err) {
  if (error != nullptr) {
    std::string reason = std::strerror(err);
    if (err == ENOSPC || err == EDQUOT) {
      reason = std::string(err == ENOSPC ? kDiskFull : kQuotaFull) + " (" + reason + ")";
    }
    *error = std::string(op) + " " + std::string(path) + ": " + reason;
  }
  return false;
}

// Closes on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // close(2) can report a failed deferred write, so its result counts.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

int open_file(const std::string& path, int flags, unsigned mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool write_all(int fd, std::string_view data, const std::string& path, std::string* error) {
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error, "write", path, errno);
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

std::string parent_folder(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a rename or link inside `folder` durable.
bool sync_folder(const std::string& folder, std::string* error) {
  Fd fd(open_file(folder, O_RDONLY | O_DIRECTORY));
  if (!fd.is_open()) return fail(error, "open", folder, errno);
  // Some file systems cannot sync a folder; their renames are durable anyway.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS)
    return fail(error, "fsync", folder, errno);
  return true;
}

bool stat_path(const std::string& path, struct stat& info) {
  return ::stat(path.c_str(), &info) == 0;
}

// The whole of the opened `fd` when it is a regular file of at most
// `max_bytes` (one that grows past the limit while read is refused too).
BeneathFile read_opened_regular(int fd, const std::string& path, std::uint64_t max_bytes,
                                std::string* error) {
  BeneathFile result;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return result;
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    // Never more than one byte past the limit.
    const std::uint64_t room = max_bytes + 1 - data.size();
    ssize_t n =
        ::read(fd, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, room)));
    if (n < 0) {
      if (errno == EINTR) continue;
      result.outcome = BeneathRead::failed;
      fail(error, "read", path, errno);
      return result;
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) return result;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  result.outcome = BeneathRead::ok;
  result.bytes = std::move(data);
  return result;
}

}  // namespace

std::optional<std::string> read_file(const std::string& path, std::string* error) {
  Fd fd(open_file(path, O_RDONLY));
  if (!fd.is_open()) {
    fail(error, "open", path, errno);
    return std::nullopt;
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) {
    fail(error, "stat", path, errno);
    return std::nullopt;
  }
  if (S_ISDIR(info.st_mode)) {
    fail(error, "read", path, EISDIR);
    return std::nullopt;
  }
  std::string data;
  if (S_ISREG(info.st_mode)) data.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(error, "read", path, errno);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

bool write_file(const std::string& path, std::string_view data, std::string* error, unsigned mode) {
  Fd fd(open_file(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  if (!fd.is_open()) return fail(error, "open", path, errno);
  if (!write_all(fd.get(), data, path, error)) return false;
  if (fd.close() != 0) return fail(error, "close", path, errno);
  return true;
}

bool append_file(const std::string& path, std::string_view data, std::string* error,
                 unsigned mode) {
  Fd fd(open_file(path, O_WRONLY | O_CREAT | O_APPEND, mode));
  if (!fd.is_open()) return fail(error, "open", path, errno);
  if (!write_all(fd.get(), data, path, error)) return false;
  if (fd.close() != 0) return fail(error, "close", path, errno);
  return true;
}

bool durable_replace(const std::string& path, std::string_view data, std::string* error,
                     unsigned mode) {
  return durable_replace_via(path, path + ".tmp", data, error, mode);
}

bool create_file_if_missing(const std::string& path, unsigned mode, std::string* error) {
  Fd fd(open_file(path, O_WRONLY | O_CREAT | O_EXCL, mode));
  if (!fd.is_open()) return errno == EEXIST || fail(error, "open", path, errno);
  if (fd.close() != 0) return fail(error, "close", path, errno);
  return true;
}

FileWriter::FileWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FileWriter> FileWriter::create(const std::string& path, std::string* error,
                                             unsigned mode) {
  const int fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) {
    fail(error, "open", path, errno);
    return std::nullopt;
  }
  return FileWriter(path, fd);
}

bool FileWriter::write(std::string_view data, std::string* error) {
  if (fd_ < 0) return fail(error, "write", path_, EBADF);
  return write_all(fd_, data, path_, error);
}

bool FileWriter::close(std::string* error) {
  if (fd_ < 0) return fail(error, "close", path_, EBADF);
  if (::close(std::exchange(fd_, -1)) != 0) return fail(error, "close", path_, errno);
  return true;
}

// fdatasync of a writer's file on a thread of its own, run again whenever
// more was written since the last one began: the disk (and the cache of the
// disk below it) takes the data while the rest arrives. Members guarded by
// `mutex_`; the descriptor stays the writer's and outlives this object.
class DurableWriter::FlushBehind {
 public:
  explicit FlushBehind(int fd) : fd_(fd) {
    thread_ = std::thread([this] { run(); });
  }
  ~FlushBehind() { (void)stop(); }
  FlushBehind(const FlushBehind&) = delete;
  FlushBehind& operator=(const FlushBehind&) = delete;

  // Asks for a flush of everything written so far.
  void request() {
    {
      platform::MutexLock lock(mutex_);
      ++requested_;
    }
    changed_.notify_all();
  }
  // Waits for a flush under way and ends the thread. The errno of the first
  // failed flush; 0 when none failed.
  int stop() {
    {
      platform::MutexLock lock(mutex_);
      is_stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    platform::MutexLock lock(mutex_);
    return error_;
  }

 private:
  void run() {
    platform::MutexLock lock(mutex_);
    std::uint64_t done = 0;
    while (true) {
      changed_.wait(lock.native(),
                    [&]() REQUIRES(mutex_) { return requested_ > done || is_stopping_; });
      if (is_stopping_) return;
      done = requested_;
      lock.native().unlock();
      const int failed = ::fdatasync(fd_) == 0 ? 0 : errno;
      lock.native().lock();
      if (error_ == 0) error_ = failed;
    }
  }

  const int fd_;
  platform::Mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t requested_ GUARDED_BY(mutex_) = 0;
  int error_ GUARDED_BY(mutex_) = 0;
  bool is_stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

DurableWriter::DurableWriter(std::string path, std::string temp_path, int fd)
    : path_(std::move(path)), temp_path_(std::move(temp_path)), fd_(fd) {}

DurableWriter::DurableWriter(DurableWriter&& other) noexcept
    : path_(std::move(other.path_)),
      temp_path_(std::move(other.temp_path_)),
      fd_(std::exchange(other.fd_, -1)),
      is_failed_(other.is_failed_),
      written_(other.written_),
      flush_started_(other.flush_started_),
      flusher_(std::move(other.flusher_)) {}

DurableWriter::~DurableWriter() { discard(); }

std::optional<DurableWriter> DurableWriter::create(std::string path, std::string temp_path,
                                                   std::string* error, unsigned mode) {
  const int fd = open_file(temp_path, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) {
    fail(error, "open", temp_path, errno);
    return std::nullopt;
  }
  return DurableWriter(std::move(path), std::move(temp_path), fd);
}

void DurableWriter::discard() {
  flusher_.reset();  // it uses the descriptor until it has stopped
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  ::unlink(temp_path_.c_str());
}

bool DurableWriter::write(std::string_view data, std::string* error) {
  if (fd_ < 0 || is_failed_) return fail(error, "write", temp_path_, EBADF);
  if (!write_all(fd_, data, temp_path_, error)) {
    is_failed_ = true;
    return false;
  }
  written_ += data.size();
  if (written_ - flush_started_ >= kFlushBehindBytes) flush_behind();
  return true;
}

void DurableWriter::flush_behind() {
  // Starts the write-back of the new bytes at once (it does not wait for
  // the disk); the flusher's fdatasync then makes them durable. Failures
  // show in the flusher's result or in commit's fsync.
  (void)::sync_file_range(fd_, static_cast<off_t>(flush_started_),
                          static_cast<off_t>(written_ - flush_started_), SYNC_FILE_RANGE_WRITE);
  flush_started_ = written_;
  if (!flusher_) {
    try {
      flusher_ = std::make_unique<FlushBehind>(fd_);
    } catch (const std::system_error&) {
      return;  // no thread to be had: commit flushes it all
    }
  }
  flusher_->request();
}

bool DurableWriter::commit(std::string* error) {
  if (fd_ < 0 || is_failed_) {
    discard();
    return fail(error, "write", temp_path_, EBADF);
  }
  bool ok = true;
  if (flusher_) {
    const int flush_error = flusher_->stop();
    flusher_.reset();
    // A failed write-back is reported once, maybe to the flusher alone.
    if (flush_error != 0) ok = fail(error, "fsync", temp_path_, flush_error);
  }
  if (ok && ::fsync(fd_) != 0) ok = fail(error, "fsync", temp_path_, errno);
  if (::close(std::exchange(fd_, -1)) != 0 && ok) ok = fail(error, "close", temp_path_, errno);
  if (ok && ::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    ok = fail(error, "rename", path_, errno);
  }
  if (!ok) {
    ::unlink(temp_path_.c_str());
    return false;
  }
  return sync_folder(parent_folder(path_), error);
}

bool durable_replace_via(const std::string& path, const std::string& temp, std::string_view data,
                         std::string* error, unsigned mode) {
  // A temporary file left by a crash is stale. Removing it first, then
  // creating exclusively, also keeps a link planted at that name from
  // redirecting the write.
  // Whatever stops the removal also stops the open, which reports it.
  ::unlink(temp.c_str());
  std::optional<DurableWriter> writer = DurableWriter::create(path, temp, error, mode);
  return writer && writer->write(data, error) && writer->commit(error);
}

bool durable_copy_via(const std::string& from, const std::string& to, const std::string& temp_path,
                      std::string* error, unsigned mode) {
  Fd in(open_file(from, O_RDONLY));
  if (!in.is_open()) return fail(error, "open", from, errno);
  std::optional<DurableWriter> writer = DurableWriter::create(to, temp_path, error, mode);
  if (!writer) return false;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error, "read", from, errno);
    }
    if (n == 0) break;
    if (!writer->write(std::string_view(buffer, static_cast<std::size_t>(n)), error)) return false;
  }
  return writer->commit(error);
}

bool move_no_replace(const std::string& from, const std::string& to, std::string* error) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) {
      if (error != nullptr) *error = "exists";
      return false;
    }
    if (errno != EINVAL && errno != ENOSYS) return fail(error, "rename", to, errno);
    // The file system has no atomic no-replace rename: a hard link fails
    // when the target exists, and the old name goes once the new one is in.
    if (::link(from.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) {
        if (error != nullptr) *error = "exists";
        return false;
      }
      return fail(error, "link", to, errno);
    }
    if (::unlink(from.c_str()) != 0) return fail(error, "remove", from, errno);
  }
  const std::string target_folder = parent_folder(to);
  if (!sync_folder(target_folder, error)) return false;
  const std::string source_folder = parent_folder(from);
  return source_folder == target_folder || sync_folder(source_folder, error);
}

bool sync_file(const std::string& path, std::string* error) {
  Fd fd(open_file(path, O_RDONLY));
  if (!fd.is_open()) return fail(error, "open", path, errno);
  if (::fsync(fd.get()) != 0) return fail(error, "fsync", path, errno);
  return true;
}

bool move_replace(const std::string& from, const std::string& to, std::string* error) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(error, "rename", to, errno);
  return sync_folder(parent_folder(to), error);
}

BeneathFile read_file_beneath(const std::string& base, std::string_view relative,
                              std::uint64_t max_bytes, std::string* error) {
  BeneathFile result;
  std::vector<std::string> elements;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string element(relative.substr(start, slash - start));
    if (element == "..") return result;
    if (!element.empty() && element != ".") elements.push_back(std::move(element));
    start = slash + 1;
  }
  if (relative.empty() || relative.front() == '/' || elements.empty()) return result;

  Fd folder(open_file(base, O_RDONLY | O_DIRECTORY));
  if (!folder.is_open()) return result;
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    int next;
    do {
      next = ::openat(folder.get(), elements[i].c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (next < 0 && errno == EINTR);
    if (next < 0) return result;
    folder.reset(next);
  }
  const std::string path = base + "/" + std::string(relative);
  int opened;
  do {
    // O_NONBLOCK: a FIFO put in a picture's place must not hang the reader.
    opened = ::openat(folder.get(), elements.back().c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    const int err = errno;
    if (err != ENOENT && err != ELOOP && err != ENOTDIR && err != ENXIO && err != ENAMETOOLONG) {
      result.outcome = BeneathRead::failed;
      fail(error, "open", path, err);
    }
    return result;
  }
  Fd file(opened);
  return read_opened_regular(file.get(), path, max_bytes, error);
}

BeneathFile read_regular_file(const std::string& path, std::uint64_t max_bytes,
                              std::string* error) {
  // O_NONBLOCK: a FIFO in a file's place must not hang the reader.
  Fd file(open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!file.is_open()) {
    BeneathFile result;
    result.outcome = BeneathRead::failed;
    fail(error, "open", path, errno);
    return result;
  }
  return read_opened_regular(file.get(), path, max_bytes, error);
}

bool is_disk_full_error(std::string_view error) {
  for (const std::string_view words : {kDiskFull, kQuotaFull}) {
    if (error.find(std::string(": ") + std::string(words) + " (") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool is_disk_full_errno(int error_number) {
  return error_number == ENOSPC || error_number == EDQUOT;
}

bool is_own_file_or_missing(const std::string& path, std::string* error) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    return fail(error, "lstat", path, errno);
  }
  std::string_view problem;
  if (S_ISLNK(info.st_mode)) {
    problem = kIsSymbolicLink;
  } else if (!S_ISREG(info.st_mode)) {
    problem = kIsNotRegularFile;
  } else if (info.st_uid != ::geteuid()) {
    problem = kBelongsToAnotherUser;
  }
  if (problem.empty()) return true;
  if (error != nullptr) *error = path + std::string(problem);
  return false;
}

bool exists(const std::string& path) {
  struct stat info;
  return stat_path(path, info);
}

bool is_regular_file(const std::string& path) {
  struct stat info;
  return stat_path(path, info) && S_ISREG(info.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat info;
  return stat_path(path, info) && S_ISDIR(info.st_mode);
}

std::optional<std::uint64_t> file_size(const std::string& path) {
  struct stat info;
  if (!stat_path(path, info) || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool make_directories(const std::string& path, std::string* error) {
  if (path.empty()) {
    if (error != nullptr) *error = "mkdir: empty path";
    return false;
  }
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;  // "//" in the path
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(error, "mkdir", part, errno);
  }
  if (!is_directory(path)) return fail(error, "mkdir", path, ENOTDIR);
  return true;
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool set_mode(const std::string& path, unsigned mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

void keep_new_files_owner_only() { ::umask(077); }

namespace {

// True when `info` is a file or folder of this user that group or others
// may use. Devices, FIFOs, sockets, links and other users' files are never
// changed, whatever path a caller gives.
bool is_narrowable(const struct stat& info) {
  return (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) && info.st_uid == ::geteuid() &&
         (info.st_mode & 077) != 0;
}

// Narrows what `path` names now. The checks are made on a descriptor
// opened without following a link, and the change goes to that same
// inode, so a link or device swapped in after the check is never touched.
bool narrow_path(const std::string& path, bool* is_folder = nullptr) {
  Fd pinned(open_file(path, O_PATH | O_NOFOLLOW));
  if (!pinned.is_open()) return errno == ENOENT;
  struct stat info;
  if (::fstat(pinned.get(), &info) != 0) return false;
  if (is_folder != nullptr) *is_folder = S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
  if (!is_narrowable(info)) return true;
  const mode_t mode = info.st_mode & 07700;
  const std::string through = "/proc/self/fd/" + std::to_string(pinned.get());
  if (::chmod(through.c_str(), mode) == 0) return true;
  if (errno != ENOENT) return false;
  // Without /proc: a plain descriptor of the same inode (the type checked
  // above keeps devices from being opened).
  Fd plain(open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat again;
  if (!plain.is_open() || ::fstat(plain.get(), &again) != 0 || again.st_dev != info.st_dev ||
      again.st_ino != info.st_ino) {
    return false;
  }
  return ::fchmod(plain.get(), mode) == 0;
}

}  // namespace

bool narrow_to_owner(const std::string& path) { return narrow_path(path); }

void narrow_tree_to_owner(const std::string& folder) {
  bool is_folder = false;
  // A link in the folder's place is not followed either.
  if (!narrow_path(folder, &is_folder) || !is_folder) return;
  std::error_code error;
  // Links are not followed, so nothing outside the folder is touched.
  std::filesystem::recursive_directory_iterator walk(
      folder, std::filesystem::directory_options::skip_permission_denied, error);
  for (const std::filesystem::recursive_directory_iterator end; !error && walk != end;
       walk.increment(error)) {
    (void)narrow_to_owner(walk->path().string());
  }
}

}  // namespace platform::files
