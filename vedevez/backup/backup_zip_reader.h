#pragma once
// The finance programs' own check of a ZIP before anything unpacks it: the
// central directory and the local headers are read (nothing is
// decompressed) and every archive outside a narrow profile is refused.
// Backup mode (empty log prefix) takes a node's backup or a holder archive;
// log mode takes only the log files of the node named by the prefix.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vedevez {

inline constexpr std::uint64_t kLargestBackupZip = 67108864;        // 64 MiB
inline constexpr std::uint64_t kBackupExtractionQuota = 268435456;  // 256 MiB
inline constexpr std::uint64_t kLogExtractionQuota = 536870912;     // 512 MiB

// The largest manifest.json of either format (they hold a few hundred
// bytes).
inline constexpr std::uint64_t kLargestManifest = 4096;

// One entry of an archive that passed, as its directory gives it, and
// where its bytes lie (the local header agrees with all of it).
struct CheckedZipMember {
  std::string stored_name;
  std::uint64_t size = 0;  // declared uncompressed size
  std::uint64_t data_offset = 0;
  std::uint64_t stored_size = 0;  // compressed size
  std::uint32_t crc32 = 0;
  bool is_deflated = false;
};

// Returns the entries, in directory order, when the archive passes; throws
// std::runtime_error with the
// refusal ("backup ZIP exceeds 64 MiB", "ZIP directory missing", "unsafe
// ZIP path", "reserved ZIP path", "duplicate ZIP path", "incomplete or
// ambiguous backup ZIP", ...), std::filesystem::filesystem_error when the
// size cannot be queried, or "cannot read <path>". Writes nothing; any
// thread.
std::vector<CheckedZipMember> read_backup_zip(const std::string& zip_path,
                                              std::string_view log_prefix);

struct ZipPath {
  std::string path;  // without "./" prefixes and the trailing "/"
  bool is_directory = false;
};
// A stored member name as the check sees it: leading "./" pairs removed,
// a trailing "/" marks a directory and is removed. The root entry "./"
// gives an empty path.
ZipPath normalize_zip_name(std::string_view stored_name);

// The form in which the check compares paths: ASCII letters made small.
std::string zip_path_key(std::string_view path);
// True when a path component names a device ("CON", "aux.txt", "Com1",
// "lpt0.log"; not "com10" or "console").
bool is_reserved_zip_component(std::string_view component);

}  // namespace vedevez
