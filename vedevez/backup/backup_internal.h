#pragma once
// Inside vedevez/backup only: helpers of the archive builder, the holder
// layer and the restore.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/archive/archive.h"
#include "vedevez/backup/backup_zip_reader.h"

namespace vedevez {

// Where the bytes of a member the ZIP check passed lie: the only place
// they are read from.
inline platform::archive::ZipMemberPlace member_place(const CheckedZipMember& member) {
  return {member.data_offset, member.stored_size, member.size, member.crc32, member.is_deflated};
}

// Removes a working folder with everything in it when it goes, unless
// kept; errors of the removal are ignored (the failure being passed on
// matters more).
class FolderGuard {
 public:
  explicit FolderGuard(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~FolderGuard() {
    if (is_kept_) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  void keep() { is_kept_ = true; }

 private:
  std::filesystem::path folder_;
  bool is_kept_ = false;
};

// Creates `folder` (its parents as usual) readable by the owner alone,
// since it will hold plaintext. Something already at `folder` is never
// taken over. Throws std::filesystem::filesystem_error.
inline void create_private_folder(const std::filesystem::path& folder) {
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path());
  if (!std::filesystem::create_directory(folder)) {
    throw std::filesystem::filesystem_error("create_directory", folder,
                                            std::make_error_code(std::errc::file_exists));
  }
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
}

// The SELECT of every distinct non-empty picture path of the item tables.
inline constexpr char kSelectPicturePaths[] =
    "SELECT thumbnail_image_path FROM shop_items WHERE thumbnail_image_path<>'' "
    "UNION SELECT thumbnail_image_path FROM work_items WHERE thumbnail_image_path<>'' "
    "UNION SELECT thumbnail_image_path FROM record_images WHERE thumbnail_image_path<>'';";

}  // namespace vedevez
