#include "base/owner_only.h"

#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "platform/files/files.h"
#include "platform/sync/mutex.h"

namespace base {
namespace {

constexpr std::string_view kFiles[] = {"identity.dat", "local_credential.json", "crypto_state.dat"};
constexpr std::string_view kFolders[] = {"mail",   "transactions", "Backup", "Export",
                                         "Import", "LogArchives",  "museum"};

// A database and the files SQLite keeps beside it.
constexpr const char* kDatabaseSuffixes[] = {"", "-wal", "-shm", "-journal"};

bool is_log_name(std::string_view name) {
  return name.ends_with(".log") || name.ends_with(".log.old");
}

// The directories this process narrowed.
struct Narrowed {
  platform::Mutex mutex;
  std::unordered_set<std::string> directories GUARDED_BY(mutex);
};

// True the first time this process asks for `node_directory`.
bool is_first_narrowing(const std::filesystem::path& node_directory) {
  static Narrowed narrowed;
  std::error_code error;
  std::filesystem::path key = std::filesystem::weakly_canonical(node_directory, error);
  if (error) key = node_directory;
  platform::MutexLock lock(narrowed.mutex);
  return narrowed.directories.insert(key.string()).second;
}

}  // namespace

void narrow_database_files(const std::filesystem::path& database) {
  const std::string path = database.string();
  for (const char* suffix : kDatabaseSuffixes) {
    (void)platform::files::narrow_to_owner(path + suffix);
  }
}

bool check_database_files(const std::filesystem::path& database, std::string* error) {
  const std::string path = database.string();
  for (const char* suffix : kDatabaseSuffixes) {
    if (!platform::files::is_own_file_or_missing(path + suffix, error)) return false;
  }
  return true;
}

void narrow_node_directory(const std::filesystem::path& node_directory) {
  if (!is_first_narrowing(node_directory)) return;
  for (const std::string_view name : kFiles) {
    (void)platform::files::narrow_to_owner((node_directory / name).string());
  }
  for (const std::string_view name : kFolders) {
    platform::files::narrow_tree_to_owner((node_directory / name).string());
  }
  std::error_code error;
  std::filesystem::directory_iterator walk(node_directory, error);
  for (const std::filesystem::directory_iterator end; !error && walk != end;
       walk.increment(error)) {
    if (is_log_name(walk->path().filename().string())) {
      (void)platform::files::narrow_to_owner(walk->path().string());
    }
  }
}

}  // namespace base
