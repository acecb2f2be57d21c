#pragma once
// ZIP archives made and unpacked in-process over libarchive (stands in for
// the system tar.exe and PowerShell's ZIP classes). Linux difference: the
// extractor walks the destination with openat and O_NOFOLLOW, so neither a
// member name nor a link already inside the destination can lead a write
// outside it; member names are read with "/" or "\" as separator.
//
// Failures come back as false / nullopt with an English reason in `error`:
// "ZIP path escape: ../etc/passwd".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::archive {

struct ZipMember {
  std::string name;        // as stored, folders end in "/"
  std::uint64_t size = 0;  // declared uncompressed size
  bool is_directory = false;
};

// Packs everything below `source_folder` (files and folders; symbolic links
// are skipped) into a new ZIP at `zip_path`, names relative to the folder
// with "/" separators, sorted, deflated. An existing file at `zip_path` is
// replaced; a failed run leaves no archive behind.
[[nodiscard]] bool create_zip_from_folder(const std::string& source_folder,
                                          const std::string& zip_path,
                                          std::string* error = nullptr);

// Writes a new ZIP one member after the other, in the order given, with the
// member data handed over by the caller. The archive grows under
// "<zip_path>.part" and becomes `zip_path` (replacing a file there) only in
// finish(); a writer destroyed unfinished removes it. Its bytes start for
// the disk while it grows, but nothing is flushed: a caller that needs the
// archive durable syncs it. One thread.
class ZipWriter {
 public:
  // Deflated at libarchive's default level, or stored (an incompressible
  // member gains nothing from deflate but its cost).
  enum class Compression { deflate, store };

  static std::optional<ZipWriter> create(const std::string& zip_path, std::string* error = nullptr);
  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter();

  // A folder member; `name` ends in "/".
  [[nodiscard]] bool add_folder(const std::string& name, std::string* error = nullptr);
  // A file member of exactly `data`, dated `mtime` (Unix seconds).
  [[nodiscard]] bool add_file(const std::string& name, std::string_view data,
                              Compression compression, std::int64_t mtime,
                              std::string* error = nullptr);
  // A file member copied in pieces from the regular file `source_path`.
  [[nodiscard]] bool add_file_from(const std::string& name, const std::string& source_path,
                                   std::string* error = nullptr);
  // Completes the archive and renames it to `zip_path`. False when that
  // failed; the archive is then gone.
  [[nodiscard]] bool finish(std::string* error = nullptr);

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct ZipInput {
  std::string name;         // member name, "/" separators
  std::string source_path;  // file whose bytes become the member
};
// Packs the given files under the given names, in order.
[[nodiscard]] bool create_zip(const std::string& zip_path, const std::vector<ZipInput>& inputs,
                              std::string* error = nullptr);

// The members from the archive's central directory, in archive order.
std::optional<std::vector<ZipMember>> list_zip(const std::string& zip_path,
                                               std::string* error = nullptr);

// Where a member's bytes lie, as the caller's own check of the archive's
// central directory and local header found them.
struct ZipMemberPlace {
  std::uint64_t data_offset = 0;  // first byte of the stored data
  std::uint64_t stored_size = 0;  // bytes stored there (compressed size)
  std::uint64_t size = 0;         // bytes the member gives
  std::uint32_t crc32 = 0;
  bool is_deflated = false;  // else stored as it is
};

// One file member of a ZIP read in pieces (inflated when deflated) from the
// place the caller's check found, without looking at any other record of
// the archive; the sizes and CRC of `place` must hold. One thread.
class ZipMemberReader {
 public:
  // `name` serves only the messages. nullopt with the reason when the
  // archive cannot be opened or is shorter than `place` says.
  static std::optional<ZipMemberReader> open(const std::string& zip_path, const std::string& name,
                                             const ZipMemberPlace& place,
                                             std::string* error = nullptr);
  ZipMemberReader(ZipMemberReader&& other) noexcept;
  ZipMemberReader& operator=(ZipMemberReader&&) = delete;
  ZipMemberReader(const ZipMemberReader&) = delete;
  ZipMemberReader& operator=(const ZipMemberReader&) = delete;
  ~ZipMemberReader();

  // Fills `out` with the member's next bytes: fewer only at its end (whose
  // checks have then passed), 0 past it. nullopt with the reason when the
  // member is damaged ("read <name>: ZIP bad CRC", "read <name>: damaged
  // deflate data") or gives more or fewer bytes than its place says ("ZIP
  // entry length mismatch: <name>").
  std::optional<std::size_t> read(std::span<char> out, std::string* error = nullptr);

 private:
  struct State;
  explicit ZipMemberReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A member of a checked archive: the name to write it under and its place.
struct ListedZipMember {
  std::string name;  // "/" separators, no trailing "/"
  bool is_directory = false;
  ZipMemberPlace place;
};

// Unpacks exactly `members` of `zip_path`, in order, each under its listed
// name, into `destination` (created with its parents), reading every file
// member from its place; no other record of the archive is read. Refuses
// as extract_zip does ("ZIP path escape: <name>", "ZIP extraction quota"
// for more than `quota_bytes` in all, "create <name>: File exists") and
// with the reader's reasons. Files already written stay.
[[nodiscard]] bool extract_zip_members(const std::string& zip_path, const std::string& destination,
                                       const std::vector<ListedZipMember>& members,
                                       std::uint64_t quota_bytes, std::string* error = nullptr);

// Decides by a member's name as stored whether it is unpacked.
using MemberFilter = std::function<bool(const std::string& name)>;

// Unpacks `zip_path` into `destination` (created with its parents). Members
// that `keep` (when given) turns down are skipped unread and count for
// nothing. Refuses, stopping at the first:
//   "ZIP path escape: <name>"          absolute names, ".." or empty segments
//   "ZIP unsupported entry: <name>"    links, devices, anything not file/folder
//   "ZIP extraction quota"             more than `quota_bytes` written in all,
//                                      or a member longer than it declares
//   "ZIP entry length mismatch: <name>"  a member shorter than it declares
//   "create <name>: File exists"       a member whose file already exists
// Files already written stay; removing the folder is the caller's business.
[[nodiscard]] bool extract_zip(const std::string& zip_path, const std::string& destination,
                               std::uint64_t quota_bytes, std::string* error = nullptr,
                               const MemberFilter& keep = {});

}  // namespace platform::archive
