// ZIP packing and checked unpacking over platform/archive.

#include "vedevez/backup/archive_tools.h"

#include <filesystem>
#include <stdexcept>

#include "platform/archive/archive.h"
#include "vedevez/backup/backup_internal.h"
#include "vedevez/backup/backup_zip_reader.h"

namespace vedevez {

namespace fs = std::filesystem;

void pack_folder_zip(const std::string& source_folder, const std::string& zip_path) {
  std::string error;
  if (!platform::archive::create_zip_from_folder(source_folder, zip_path, &error)) {
    throw std::runtime_error(error);
  }
}

void extract_checked_zip(const std::string& zip_path, const std::string& destination,
                         std::string_view log_prefix, const ZipMemberFilter& keep) {
  read_backup_zip(zip_path, log_prefix);
  if (!fs::exists(destination)) create_private_folder(destination);
  const std::uint64_t quota = log_prefix.empty() ? kBackupExtractionQuota : kLogExtractionQuota;
  std::string error;
  if (!platform::archive::extract_zip(zip_path, destination, quota, &error, keep)) {
    throw std::runtime_error(error);
  }
}

}  // namespace vedevez
