#pragma once
// The fixed texts of the two backup formats: the "KIV-BACKUP/1" archive of
// one node (manifest.json, the sealed recovery folder and audit copies) and
// the "KIV-BACKUP-HOLDER/1" archive a holder wraps it in (a one-line
// manifest.json and archive.crypt). Every member but the manifests is a
// "KIVCRYPT/1" sealed file whose context label binds it to its place, so a
// member moved to another name, owner, holder or key does not open.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vedevez {

inline constexpr std::string_view kBackupFormat = "KIV-BACKUP/1";
inline constexpr std::string_view kHolderFormat = "KIV-BACKUP-HOLDER/1";
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kHolderPayloadFile = "archive.crypt";
inline constexpr std::string_view kRecoveryFolder = "recovery";
inline constexpr std::string_view kAuditFolder = "audit";
inline constexpr std::string_view kPictureFolder = "IMG";
inline constexpr std::string_view kRecoveryDatabase = "vedevez_recovery.sqlite";
inline constexpr std::string_view kSealedSuffix = ".crypt";
inline constexpr std::string_view kAuditSuffix = ".backup";
inline constexpr std::string_view kInternalEncryption = "internal-AES-256-GCM";
inline constexpr std::string_view kKeyModeInternal = "internal-key";
inline constexpr std::string_view kKeyModeNodeId = "node-id";
inline constexpr std::string_view kHolderKeyModeExternal = "external";

// The node files a backup carries, in the order they are sealed.
inline constexpr std::array<std::string_view, 5> kNodeFiles = {
    "local_credential.json", "identity.dat", "softpeers.dat", "peers.dat", "bootstrap.dat"};

struct BackupManifest {
  std::string key_mode;  // kKeyModeInternal or kKeyModeNodeId
  std::string node_id;
  std::string backup_id;
  std::int64_t created_at = 0;
};
// The eleven lines of manifest.json, each ended by LF. Values go in as they
// are: they are plain identifiers.
std::string write_backup_manifest(const BackupManifest& manifest);

struct HolderManifest {
  std::string owner;     // whose backup is inside ("node_id")
  std::string holder;    // who sealed the layer
  std::string key_mode;  // kHolderKeyModeExternal or kKeyModeNodeId
  std::string key_ref;   // the holder's key_id, or "node-id"
};
// One line of JSON without spaces, then LF.
std::string write_holder_manifest(const HolderManifest& manifest);

// Context labels of the sealed members.
std::string recovery_database_label();
// `picture_name` as stored under recovery/IMG without ".crypt".
std::string picture_label(std::string_view picture_name);
std::string node_file_label(std::string_view file_name);
std::string audit_label(std::string_view log_file_name);
std::string holder_layer_label(std::string_view holder, std::string_view owner,
                               std::string_view key_ref);

// The two log files of `owner` that a backup's audit folder may hold.
std::string operation_log_name(std::string_view owner);
std::string activity_log_name(std::string_view owner);

// True for a member that belongs to the layout of either format for
// `owner`, by its name as stored in the ZIP: the manifest, the holder
// payload, the three folders, the recovery copy, the node files, one level
// of sealed pictures and the owner's two audit copies. Extraction takes
// these and nothing else.
bool is_backup_layout_member(std::string_view stored_name, std::string_view owner);

}  // namespace vedevez
