#pragma once
// Packing and unpacking the finance programs' ZIP archives, in process over
// platform/archive. Every archive is checked by read_backup_zip before a
// byte of it is unpacked.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vedevez/backup/backup_zip_reader.h"

namespace vedevez {

// Packs everything below `source_folder` into a new ZIP at `zip_path`
// (names relative to the folder, "/" separators). Throws std::runtime_error
// with the archive layer's reason; no archive is left then.
void pack_folder_zip(const std::string& source_folder, const std::string& zip_path);

// Decides by a member's name as stored whether it is unpacked.
using ZipMemberFilter = std::function<bool(const std::string& stored_name)>;

// Checks the archive with read_backup_zip(zip_path, log_prefix) (a refusal
// creates nothing), creates `destination` (owner-only when new) and unpacks
// into it the members `keep` takes (all when it is empty), with the quota
// of the mode: 512 MiB of written bytes for log archives, 256 MiB else.
// Nothing is written outside `destination`, through a link, or over an
// existing file. Throws the check's refusal, or std::runtime_error with the
// archive layer's reason ("ZIP path escape: <name>", "ZIP extraction
// quota", "ZIP entry length mismatch: <name>", "create <name>: File
// exists"); files already written stay, the caller removes the folder.
// Only the members the check listed are written, under the names it
// judged, each read from the place it found.
void extract_checked_zip(const std::string& zip_path, const std::string& destination,
                         std::string_view log_prefix, const ZipMemberFilter& keep = {});

// The file entry of `members` whose path is `path` (leading "./" removed),
// or nullptr when there is none.
const CheckedZipMember* find_zip_member(const std::vector<CheckedZipMember>& members,
                                        std::string_view path);

// Every byte of the file member at `path` of an archive the check passed
// with `members`, exactly its checked size: small members (manifests, a
// holder's payload). Throws std::runtime_error with the archive layer's
// reason ("ZIP member missing: <path>", "ZIP entry length mismatch: <name>").
std::string read_zip_member(const std::string& zip_path,
                            const std::vector<CheckedZipMember>& members, std::string_view path);

}  // namespace vedevez
