// The manifests, the context labels and the member layout of the backup
// formats. The labels are fixed: every archive ever written must still open.

#include "vedevez/backup/backup_format.h"

#include <algorithm>

#include "vedevez/backup/backup_zip_reader.h"

namespace vedevez {
namespace {

constexpr std::string_view kRecoveryDatabaseLabel = "kiv-backup/recovery-database/v1";
constexpr std::string_view kPictureLabelPrefix = "kiv-backup/picture/v1:";
constexpr std::string_view kNodeFileLabelPrefix = "kiv-backup/node-file/v1:";
constexpr std::string_view kAuditLabelPrefix = "kiv-backup/audit/v1:";
// The parts of a holder label are plain ids, which never hold the separator.
constexpr std::string_view kHolderLayerMarker = "kiv-backup-holder/v1";
constexpr char kHolderLabelSeparator = '|';

std::string joined(std::string_view prefix, std::string_view value) {
  std::string text(prefix);
  text += value;
  return text;
}

// A single path component ending in `suffix` with something before it.
bool is_one_named(std::string_view rest, std::string_view suffix) {
  return rest.size() > suffix.size() && rest.ends_with(suffix) &&
         rest.find('/') == std::string_view::npos;
}

}  // namespace

std::string write_backup_manifest(const BackupManifest& manifest) {
  std::string text = "{\n";
  text += "  \"internal_key_mode\": \"" + manifest.key_mode + "\",\n";
  text += "  \"format\": \"" + std::string(kBackupFormat) + "\",\n";
  text += "  \"node_id\": \"" + manifest.node_id + "\",\n";
  text += "  \"backup_id\": \"" + manifest.backup_id + "\",\n";
  text += "  \"created_at\": " + std::to_string(manifest.created_at) + ",\n";
  text += "  \"recovery_encryption\": \"" + std::string(kInternalEncryption) + "\",\n";
  text += "  \"audit_encryption\": \"" + std::string(kInternalEncryption) + "\",\n";
  text += "  \"excluded_directories\": [\"IMG\",\"museum\",\"mail\",\"transactions\"],\n";
  text += "  \"thumbnail_restore_directory\": \"" + std::string(kPictureFolder) + "\"\n";
  text += "}\n";
  return text;
}

std::string write_holder_manifest(const HolderManifest& manifest) {
  return "{\"format\":\"" + std::string(kHolderFormat) + "\",\"node_id\":\"" + manifest.owner +
         "\",\"holder\":\"" + manifest.holder + "\",\"key_mode\":\"" + manifest.key_mode +
         "\",\"key_ref\":\"" + manifest.key_ref + "\"}\n";
}

std::string recovery_database_label() { return std::string(kRecoveryDatabaseLabel); }

std::string picture_label(std::string_view picture_name) {
  return joined(kPictureLabelPrefix, std::string(kPictureFolder) + "/" + std::string(picture_name));
}

std::string node_file_label(std::string_view file_name) {
  return joined(kNodeFileLabelPrefix, file_name);
}

std::string audit_label(std::string_view log_file_name) {
  return joined(kAuditLabelPrefix, log_file_name);
}

std::string holder_layer_label(std::string_view holder, std::string_view owner,
                               std::string_view key_ref) {
  std::string label(kHolderLayerMarker);
  for (std::string_view part : {holder, owner, key_ref}) {
    label += kHolderLabelSeparator;
    label += part;
  }
  return label;
}

std::string operation_log_name(std::string_view owner) {
  return std::string(owner) + ".vedevez.operation.log";
}

std::string activity_log_name(std::string_view owner) {
  return std::string(owner) + ".vedevez.kiv.log";
}

bool is_backup_layout_member(std::string_view stored_name, std::string_view owner) {
  const ZipPath name = normalize_zip_name(stored_name);
  const std::string& path = name.path;
  const std::string recovery = std::string(kRecoveryFolder) + "/";
  const std::string pictures = recovery + std::string(kPictureFolder) + "/";
  const std::string audit = std::string(kAuditFolder) + "/";
  if (name.is_directory) {
    return path == kRecoveryFolder || path == kAuditFolder || path + "/" == pictures;
  }
  if (path == kManifestFile || path == kHolderPayloadFile) return true;
  if (path.starts_with(pictures)) {
    return is_one_named(std::string_view(path).substr(pictures.size()), kSealedSuffix);
  }
  if (path.starts_with(recovery)) {
    const std::string_view file = std::string_view(path).substr(recovery.size());
    if (file == std::string(kRecoveryDatabase) + std::string(kSealedSuffix)) return true;
    return std::any_of(kNodeFiles.begin(), kNodeFiles.end(), [&](std::string_view node_file) {
      return file == std::string(node_file) + std::string(kSealedSuffix);
    });
  }
  if (path.starts_with(audit)) {
    const std::string_view file = std::string_view(path).substr(audit.size());
    return file == operation_log_name(owner) + std::string(kAuditSuffix) ||
           file == activity_log_name(owner) + std::string(kAuditSuffix);
  }
  return false;
}

}  // namespace vedevez
