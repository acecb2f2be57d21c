// ZIP packing and checked unpacking over platform/archive.

#include "vedevez/backup/archive_tools.h"

#include <filesystem>
#include <optional>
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
  const std::vector<CheckedZipMember> members = read_backup_zip(zip_path, log_prefix);
  // Only what the check listed is written, under the names it judged.
  std::vector<platform::archive::ListedZipMember> listed;
  for (const CheckedZipMember& member : members) {
    if (keep && !keep(member.stored_name)) continue;
    ZipPath name = normalize_zip_name(member.stored_name);
    if (name.path.empty()) continue;  // the root entry
    listed.push_back({std::move(name.path), name.is_directory, member_place(member)});
  }
  if (!fs::exists(destination)) create_private_folder(destination);
  const std::uint64_t quota = log_prefix.empty() ? kBackupExtractionQuota : kLogExtractionQuota;
  std::string error;
  if (!platform::archive::extract_zip_members(zip_path, destination, listed, quota, &error)) {
    throw std::runtime_error(error);
  }
}

const CheckedZipMember* find_zip_member(const std::vector<CheckedZipMember>& members,
                                        std::string_view path) {
  for (const CheckedZipMember& member : members) {
    const ZipPath name = normalize_zip_name(member.stored_name);
    if (!name.is_directory && name.path == path) return &member;
  }
  return nullptr;
}

std::string read_zip_member(const std::string& zip_path,
                            const std::vector<CheckedZipMember>& members, std::string_view path) {
  const CheckedZipMember* member = find_zip_member(members, path);
  if (member == nullptr) throw std::runtime_error("ZIP member missing: " + std::string(path));
  std::string error;
  std::optional<platform::archive::ZipMemberReader> reader =
      platform::archive::ZipMemberReader::open(zip_path, member->stored_name, member_place(*member),
                                               &error);
  if (!reader) throw std::runtime_error(error);
  // The check bounded the size of every member read whole.
  std::string bytes(member->size, '\0');
  char past_the_end = 0;
  if (!reader->read(bytes, &error) || reader->read({&past_the_end, 1}, &error) != 0u) {
    throw std::runtime_error(error);
  }
  return bytes;
}

}  // namespace vedevez
