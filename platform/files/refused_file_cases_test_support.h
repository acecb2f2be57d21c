#pragma once
// Tests only: the things a database path may name that no opener may use
// (a FIFO, a device, a folder, links, another user's file, also through a
// second name), each made in a folder of its own beside an "elsewhere"
// folder that links point into; the files of this user's own with further
// names that every opener takes; and a description of a folder tree to
// show that a refusal created and changed nothing.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace platform::files::testing {

struct RefusedFileCase {
  std::string name;                // what lies at the path
  std::filesystem::path folder;    // everything the case made lies below it
  std::filesystem::path database;  // the path to open
  std::string refusal;             // what is_own_file_or_missing says of it
};

// Every case below `root` (made here), the database at `relative` in the
// case's folder "node". Cases that need root (a device, another user's
// file) are left out for other users.
inline std::vector<RefusedFileCase> make_refused_file_cases(
    const std::filesystem::path& root, const std::filesystem::path& relative = "db.sqlite") {
  namespace fs = std::filesystem;
  const bool is_root = ::geteuid() == 0;
  std::vector<RefusedFileCase> cases;
  const auto add = [&](const std::string& name, const std::string& file, const std::string& refusal,
                       auto&& make) {
    const fs::path folder = root / std::to_string(cases.size());
    const fs::path database = folder / "node" / relative;
    fs::create_directories(database.parent_path());
    fs::create_directories(folder / "elsewhere");
    make(database, folder / "elsewhere");
    const fs::path refused = file.empty() ? database : fs::path(database.string() + file);
    cases.push_back({name, folder, database, refused.string() + refusal});
  };
  const auto regular = [](const fs::path& path, unsigned mode) {
    std::ofstream(path) << "not a database";
    fs::permissions(path, static_cast<fs::perms>(mode));
  };
  add("FIFO", "", " is not a regular file",
      [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0644); });
  add("folder", "", " is not a regular file",
      [](const fs::path& at, const fs::path&) { fs::create_directory(at); });
  add("symbolic link to a file of this user", "", " is a symbolic link",
      [&](const fs::path& at, const fs::path& elsewhere) {
        regular(elsewhere / "real.sqlite", 0644);
        fs::create_symlink(elsewhere / "real.sqlite", at);
      });
  add("symbolic link to a FIFO", "", " is a symbolic link",
      [](const fs::path& at, const fs::path& elsewhere) {
        ::mkfifo((elsewhere / "fifo").c_str(), 0644);
        fs::create_symlink(elsewhere / "fifo", at);
      });
  add("symbolic link to nothing", "", " is a symbolic link",
      [](const fs::path& at, const fs::path& elsewhere) {
        fs::create_symlink(elsewhere / "made.sqlite", at);
      });
  add("-wal beside it a symbolic link", "-wal", " is a symbolic link",
      [&](const fs::path& at, const fs::path& elsewhere) {
        regular(elsewhere / "log", 0644);
        fs::create_symlink(elsewhere / "log", at.string() + "-wal");
      });
  add("-journal beside it a FIFO", "-journal", " is not a regular file",
      [](const fs::path& at, const fs::path&) {
        ::mkfifo((at.string() + "-journal").c_str(), 0644);
      });
  if (is_root) {
    add("character device", "", " is not a regular file", [](const fs::path& at, const fs::path&) {
      ::mknod(at.c_str(), S_IFCHR | 0666, ::makedev(1, 5));
    });
    add("symbolic link to a device", "", " is a symbolic link",
        [](const fs::path& at, const fs::path& elsewhere) {
          ::mknod((elsewhere / "zero").c_str(), S_IFCHR | 0666, ::makedev(1, 5));
          fs::create_symlink(elsewhere / "zero", at);
        });
    add("another user's file", "", " belongs to another user",
        [&](const fs::path& at, const fs::path&) {
          regular(at, 0666);
          (void)::chown(at.c_str(), 4242, 4242);
        });
    add("hard link to another user's file", "", " belongs to another user",
        [&](const fs::path& at, const fs::path& elsewhere) {
          regular(elsewhere / "theirs.sqlite", 0666);
          (void)::chown((elsewhere / "theirs.sqlite").c_str(), 4242, 4242);
          fs::create_hard_link(elsewhere / "theirs.sqlite", at);
        });
    add("symbolic link to another user's file", "", " is a symbolic link",
        [&](const fs::path& at, const fs::path& elsewhere) {
          regular(elsewhere / "theirs.sqlite", 0666);
          (void)::chown((elsewhere / "theirs.sqlite").c_str(), 4242, 4242);
          fs::create_symlink(elsewhere / "theirs.sqlite", at);
        });
  }
  return cases;
}

// A file of this user's own at a database path that has a second name, as
// a hard-link copy of a node directory (`cp -al`, a backup tool's link
// mode) leaves: each in a folder of its own below `root`, the database at
// `relative` in the case's folder "node". Every opener takes them.
inline std::vector<RefusedFileCase> make_taken_file_cases(
    const std::filesystem::path& root, const std::filesystem::path& relative = "db.sqlite") {
  namespace fs = std::filesystem;
  std::vector<RefusedFileCase> cases;
  const auto add = [&](const std::string& name, const std::string& suffix) {
    const fs::path folder = root / std::to_string(cases.size());
    const fs::path database = folder / "node" / relative;
    fs::create_directories(database.parent_path());
    fs::create_directories(folder / "copy");
    const fs::path file = database.string() + suffix;
    std::ofstream(file).flush();  // empty: SQLite makes a database of it
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_hard_link(file, folder / "copy" / file.filename());
    cases.push_back({name, folder, database, ""});
  };
  add("file of this user with a second name", "");
  add("-journal beside it with a second name", "-journal");
  return cases;
}

// Each entry below `folder` (links not followed) with its type, mode, owner
// and size: equal before and after a refusal when nothing was made,
// removed, narrowed or written.
inline std::map<std::string, std::string> describe_tree(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    entries[fs::relative(entry.path(), folder).string()] =
        std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + " " +
        std::to_string(S_ISREG(info.st_mode) ? info.st_size : 0);
  }
  return entries;
}

}  // namespace platform::files::testing
