#include "base/owner_only.h"

#include <string>
#include <string_view>
#include <system_error>

#include "platform/files/files.h"

namespace base {
namespace {

constexpr std::string_view kFiles[] = {"identity.dat", "local_credential.json", "crypto_state.dat"};
constexpr std::string_view kFolders[] = {"mail",   "transactions", "Backup",
                                         "Export", "Import",       "LogArchives"};

bool is_log_name(std::string_view name) {
  return name.ends_with(".log") || name.ends_with(".log.old");
}

}  // namespace

void narrow_database_files(const std::filesystem::path& database) {
  const std::string path = database.string();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    (void)platform::files::narrow_to_owner(path + suffix);
  }
}

void narrow_node_directory(const std::filesystem::path& node_directory) {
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
