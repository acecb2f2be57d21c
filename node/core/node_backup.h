#pragma once
// Node backup and restore: the node's own files (identity, local
// credential, route files, network rules, relay permissions, activity logs,
// mail) packed into one ZIP archive (".7v7backup") with the manifest
// "backup.manifest.json", and put back into a node directory. The archive is
// made and read in-process over platform/archive (no script, no shell).
//
// Archive: "backup.manifest.json" (one line of compact JSON: format
// "7v7-node-backup", version 1, node_id, created, files [{path, size,
// sha256}]) and "data/<relative path>" per file. The archived identity.dat
// holds the node id alone, without a line end.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace node {

inline constexpr char kBackupManifestName[] = "backup.manifest.json";
inline constexpr char kBackupFormat[] = "7v7-node-backup";
inline constexpr int kBackupVersion = 1;
inline constexpr char kBackupExtension[] = ".7v7backup";

struct BackupResult {
  bool success = false;
  std::string message;  // the archive path, "Node data restored" or why it failed
  std::string node_id;  // empty on failure
};

struct BackupFileEntry {
  std::string path;  // relative, "/" separators
  std::uint64_t size = 0;
  std::string sha256;  // lowercase hex of the archived copy
};

struct BackupManifest {
  std::string format;
  std::int64_t version = 0;
  std::string node_id;
  std::int64_t created = 0;
  std::vector<BackupFileEntry> files;
};

// The one-line manifest text and its reader (nullopt-like: format empty for
// text that is not a manifest object).
std::string serialize_backup_manifest(const BackupManifest& manifest);
BackupManifest parse_backup_manifest(std::string_view text);

// "\" read as "/", leading "/" dropped; empty when the path is empty or has
// an empty, "." or ".." segment.
std::string safe_backup_path(std::string_view path);

// Packs the files of `node_dir` into `archive_path` (through
// "<archive>.creating.zip", moved over it at the end). `created` is the
// manifest's Unix time. Blocks the calling thread; any thread.
BackupResult create_node_backup(const std::filesystem::path& node_dir,
                                const std::filesystem::path& archive_path, std::int64_t created);
// Checks the whole archive, then copies its files into `node_dir`
// (overwriting; other files stay). The node must be stopped. After any
// refusal the node directory is as it was.
BackupResult restore_node_backup(const std::filesystem::path& node_dir,
                                 const std::filesystem::path& archive_path);

}  // namespace node
