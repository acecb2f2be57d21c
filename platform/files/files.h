#pragma once
// Whole-file helpers and durable writes over POSIX (stands in for the
// Windows write-through moves). Paths are UTF-8. Failures come back as
// false / nullopt with the reason in `error` when given, naming the path as
// the caller gave it: "open identity.dat: No such file or directory"; a
// full disk reads "write x.dat: disk full (No space left on device)" and a
// full quota "...: disk quota full (Disk quota exceeded)". Linux
// makes a rename durable only once its folder is fsynced, which the moves
// here do.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::files {

std::optional<std::string> read_file(const std::string& path, std::string* error = nullptr);

// Creates or truncates `path` and writes `data`. `mode` applies when the
// file is created (0600 for files that hold secrets).
[[nodiscard]] bool write_file(const std::string& path, std::string_view data,
                              std::string* error = nullptr, unsigned mode = 0644);
// `mode` applies when the file is created.
[[nodiscard]] bool append_file(const std::string& path, std::string_view data,
                               std::string* error = nullptr, unsigned mode = 0644);
// Creates an empty file with `mode` unless something is at `path` already
// (that counts as success and is left as it is).
[[nodiscard]] bool create_file_if_missing(const std::string& path, unsigned mode,
                                          std::string* error = nullptr);

// write_file in pieces: `path` created or truncated (`mode` when created)
// and written piece after piece; nothing is flushed. One thread.
class FileWriter {
 public:
  static std::optional<FileWriter> create(const std::string& path, std::string* error = nullptr,
                                          unsigned mode = 0644);
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&&) = delete;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();

  [[nodiscard]] bool write(std::string_view data, std::string* error = nullptr);
  [[nodiscard]] bool close(std::string* error = nullptr);

 private:
  FileWriter(std::string path, int fd);
  std::string path_;
  int fd_ = -1;
};

// Writes `path` + ".tmp", fsyncs it, renames it over `path` and fsyncs the
// folder. Whenever anything fails the old file is left as it was and the
// temporary file is removed. (Only a failed fsync of the folder, after the
// rename, reports false with the new contents already in place.) A stale
// ".tmp" from an earlier crash is removed first.
[[nodiscard]] bool durable_replace(const std::string& path, std::string_view data,
                                   std::string* error = nullptr, unsigned mode = 0644);
// The same through the temporary file `temp` (in the folder of `path`), for
// files that two programs replace: each writes through a name of its own.
[[nodiscard]] bool durable_replace_via(const std::string& path, const std::string& temp,
                                       std::string_view data, std::string* error = nullptr,
                                       unsigned mode = 0644);

// A durable replace written in pieces, through a temporary name that belongs
// to this writer alone: `temp_path` is created exclusively (a name that is
// taken fails the creation and is never removed, so writers with names of
// their own never meet). commit() flushes the data, renames it over `path`
// and flushes the folder; until then `path` is untouched, and a writer that
// goes uncommitted removes its temporary file. One thread. A file that grows
// past a few MiB is flushed behind the writes, on a thread of the writer's
// own, so that commit() waits only for the last piece; a flush that fails
// there fails commit().
class DurableWriter {
 public:
  static std::optional<DurableWriter> create(std::string path, std::string temp_path,
                                             std::string* error = nullptr, unsigned mode = 0644);
  DurableWriter(DurableWriter&& other) noexcept;
  DurableWriter& operator=(DurableWriter&&) = delete;
  DurableWriter(const DurableWriter&) = delete;
  DurableWriter& operator=(const DurableWriter&) = delete;
  ~DurableWriter();

  [[nodiscard]] bool write(std::string_view data, std::string* error = nullptr);
  // False when a step failed; the temporary file is then gone and `path`
  // as it was (except when only the folder flush after the rename failed).
  [[nodiscard]] bool commit(std::string* error = nullptr);

 private:
  class FlushBehind;
  DurableWriter(std::string path, std::string temp_path, int fd);
  void discard();
  void flush_behind();
  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
  bool is_failed_ = false;
  std::uint64_t written_ = 0;
  // The write-back of the bytes before this has begun.
  std::uint64_t flush_started_ = 0;
  std::unique_ptr<FlushBehind> flusher_;  // once the file has grown that far
};

// Copies `from` over `to` through `temp_path` in pieces: `to` is afterwards
// either as it was or the complete copy.
[[nodiscard]] bool durable_copy_via(const std::string& from, const std::string& to,
                                    const std::string& temp_path, std::string* error = nullptr,
                                    unsigned mode = 0644);

// Moves `from` to `to` only when `to` does not exist yet (write-once files);
// false with "exists" when it does.
[[nodiscard]] bool move_no_replace(const std::string& from, const std::string& to,
                                   std::string* error = nullptr);
// Flushes the data of the existing file at `path` to disk.
[[nodiscard]] bool sync_file(const std::string& path, std::string* error = nullptr);
// rename(2) with an fsync of the target folder.
[[nodiscard]] bool move_replace(const std::string& from, const std::string& to,
                                std::string* error = nullptr);

// How `read_file_beneath` ended.
enum class BeneathRead {
  ok,
  // Nothing readable is there: a missing element, a symbolic link, a ".."
  // or empty path, a folder or another non-regular file, or a file larger
  // than the limit.
  refused,
  // A regular file of allowed size that could not be opened or read
  // (permissions, I/O); `error` says why.
  failed,
};
struct BeneathFile {
  BeneathRead outcome = BeneathRead::refused;
  std::string bytes;
};
// Reads the regular file `relative` (elements split at "/"; empty and "."
// elements are skipped) inside the folder `base`, opening every element
// with O_NOFOLLOW, so neither a link nor ".." ever leads elsewhere. `base`
// itself may be reached through links. A file of more than `max_bytes`
// bytes, also one that grows past it while read, is refused.
BeneathFile read_file_beneath(const std::string& base, std::string_view relative,
                              std::uint64_t max_bytes, std::string* error = nullptr);

// The same checks for `path` as given (links followed): opened without
// blocking, so a FIFO answers at once, and refused unless the opened file is
// regular and at most `max_bytes` long; at most `max_bytes` + 1 bytes are
// read. `failed` when it cannot be opened or read (`error` says why).
BeneathFile read_regular_file(const std::string& path, std::uint64_t max_bytes,
                              std::string* error = nullptr);

// True when `error`, a text of this layer, says the disk or quota is full.
bool is_disk_full_error(std::string_view error);
// True when `error_number`, an errno value (as a library reports the
// system's cause of its own failure), means the disk or quota is full.
bool is_disk_full_errno(int error_number);

// Whether `path`, looked at without following a link, is a file of this
// user's own: nothing there yet (also when a folder on the way is missing),
// or a regular file of this user, also one with further names (a hard-link
// copy of its folder; the system's protected hard links keep a user from
// linking another's file, and the owner is checked anyway). False
// otherwise, with "<path> is a symbolic link", "<path> is not a regular
// file", "<path> belongs to another user" or "lstat <path>: <reason>" in
// `error`. Followed by an open by name, so it holds against mistakes, not
// against another user who may write the folder.
[[nodiscard]] bool is_own_file_or_missing(const std::string& path, std::string* error = nullptr);
// The endings of those refusals after the path, for a text in another
// language.
inline constexpr std::string_view kIsSymbolicLink = " is a symbolic link";
inline constexpr std::string_view kIsNotRegularFile = " is not a regular file";
inline constexpr std::string_view kBelongsToAnotherUser = " belongs to another user";

bool exists(const std::string& path);
bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);
std::optional<std::uint64_t> file_size(const std::string& path);
// Creates the folder and its parents; true when it exists afterwards.
[[nodiscard]] bool make_directories(const std::string& path, std::string* error = nullptr);
// True when no file is at `path` afterwards (also when there was none).
bool remove_file(const std::string& path);
// Sets permission bits; false when chmod fails.
[[nodiscard]] bool set_mode(const std::string& path, unsigned mode);

// Owner-only files: keys, containers, mail and logs are nobody else's
// business on a shared machine. Every file and folder the process creates
// from the call on, by any means (SQLite's databases with their -wal and
// -shm files, logs, mail, folders), is its owner's alone: 0600 and 0700 at
// most (the umask 077, inherited by the programs it starts). Each program
// calls it first thing in main.
void keep_new_files_owner_only();
// Takes group and other permissions from the existing file or folder at
// `path`; a symbolic link is left alone. True when nothing is there or the
// bits are gone afterwards.
bool narrow_to_owner(const std::string& path);
// The same for `folder` and everything beneath it, without following links.
void narrow_tree_to_owner(const std::string& folder);

}  // namespace platform::files
