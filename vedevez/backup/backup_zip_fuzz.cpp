// Fuzz target: the check of a backup ZIP before anything unpacks it, and
// the two readers that then take the archive the check passed: the
// extractor (as the restore and the log import unpack) and the member
// reader (as the restore reads small members straight from the archive).
// They must agree with the check and with each other: every member the
// extraction keeps is a regular file of exactly its checked size, nothing
// else is written, and the member reader gives the same bytes, or one of
// them refuses. The first byte picks backup mode, log mode (the logs of
// one node) or a manifest.json text. The check must also agree with a walk
// of the local headers from the archive's start, written here as a reader
// that streams an archive would read it: every member the check passed
// whose data starts where a walked local header says has that header's
// name, method, CRC and sizes (or, for zero sizes with a data descriptor,
// the descriptor's).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fuzz_scratch.h"
#include "vedevez/backup/archive_tools.h"
#include "vedevez/backup/backup_format.h"
#include "vedevez/backup/backup_zip_reader.h"
#include "vedevez/core/json_field.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOwner = "0123456789abcdef0123456789abcdef";

[[noreturn]] void disagree(const std::string& what) {
  std::fprintf(stderr, "backup ZIP readers disagree: %s\n", what.c_str());
  std::abort();
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the extraction wrote below `out`: regular files by relative path.
std::set<std::string> written_files(const fs::path& out) {
  std::set<std::string> files;
  std::error_code error;
  if (!fs::exists(out, error)) return files;
  for (auto it = fs::recursive_directory_iterator(out, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::file_status status = it->symlink_status(error);
    if (fs::is_directory(status)) continue;
    const std::string relative = fs::relative(it->path(), out).generic_string();
    if (!fs::is_regular_file(status)) disagree("not a regular file: " + relative);
    files.insert(relative);
  }
  return files;
}

// One entry as its local header gives it; with a data descriptor (flag 8)
// a value of 0 there stands for the descriptor's.
struct LocalEntry {
  std::string name;
  bool has_descriptor = false;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
};

std::uint32_t le(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

// The local entries one after another from offset 0, by data offset,
// until a place that holds none. Past data of unknown size the walk goes
// on as a streaming reader would: after the first signed descriptor whose
// compressed size is the distance from the data.
std::map<std::uint64_t, LocalEntry> walk_local_headers(std::string_view zip) {
  std::map<std::uint64_t, LocalEntry> entries;
  std::size_t pos = 0;
  while (pos + 30 <= zip.size() && le(zip, pos, 4) == 0x04034b50) {
    const std::size_t name_length = le(zip, pos + 26, 2);
    const std::size_t data = pos + 30 + name_length + le(zip, pos + 28, 2);
    if (data > zip.size()) break;
    const LocalEntry entry{std::string(zip.substr(pos + 30, name_length)),
                           (le(zip, pos + 6, 2) & 8) != 0,
                           static_cast<std::uint16_t>(le(zip, pos + 8, 2)),
                           le(zip, pos + 14, 4),
                           le(zip, pos + 18, 4),
                           le(zip, pos + 22, 4)};
    std::size_t next = data + entry.compressed;
    if (entry.has_descriptor && entry.compressed == 0) {
      std::size_t at = data;
      while (at + 16 <= zip.size() &&
             !(le(zip, at, 4) == 0x08074b50 && le(zip, at + 8, 4) == at - data)) {
        ++at;
      }
      next = at + 16;
    } else if (entry.has_descriptor) {
      next += next + 4 <= zip.size() && le(zip, next, 4) == 0x08074b50 ? 16 : 12;
    }
    entries.emplace(data, entry);
    if (next > zip.size()) break;
    pos = next;
  }
  return entries;
}

// Every member the check passed whose data begins where a walked local
// header's does says what that header says.
void compare_with_local_walk(std::string_view bytes,
                             const std::vector<vedevez::CheckedZipMember>& members) {
  const std::map<std::uint64_t, LocalEntry> walked = walk_local_headers(bytes);
  for (const vedevez::CheckedZipMember& member : members) {
    const auto found = walked.find(member.data_offset);
    if (found == walked.end()) continue;
    const LocalEntry& local = found->second;
    const auto agrees = [&local](std::uint64_t local_value, std::uint64_t checked) {
      return local_value == checked || (local.has_descriptor && local_value == 0);
    };
    if (local.name != member.stored_name || (local.method == 8) != member.is_deflated ||
        !agrees(local.crc, member.crc32) || !agrees(local.compressed, member.stored_size) ||
        !agrees(local.uncompressed, member.size)) {
      disagree("the local header of " + local.name + " (" + std::to_string(local.compressed) +
               "/" + std::to_string(local.uncompressed) + " bytes) and the check's " +
               member.stored_name + " (" + std::to_string(member.stored_size) + "/" +
               std::to_string(member.size) + ")");
    }
  }
}

void check_zip(std::string_view bytes, std::string_view log_prefix) {
  const std::string path = testing_support::write_fuzz_file("input.zip", bytes).string();
  const fs::path out = testing_support::fuzz_scratch_folder() / "out";
  fs::remove_all(out);
  // Backups keep only their layout's members, as the restore unpacks them.
  const auto kept = [log_prefix](const std::string& name) {
    return !log_prefix.empty() || vedevez::is_backup_layout_member(name, kOwner);
  };
  std::vector<vedevez::CheckedZipMember> members;
  try {
    members = vedevez::read_backup_zip(path, log_prefix);
  } catch (const std::runtime_error&) {
    // A refusal: the extraction must refuse as well and write nothing.
    try {
      vedevez::extract_checked_zip(path, out.string(), log_prefix, kept);
    } catch (const std::runtime_error&) {
      if (fs::exists(out)) disagree("a refused archive created its destination");
      return;
    }
    disagree("the extraction took an archive the check refused");
  }
  compare_with_local_walk(bytes, members);
  bool extracted = true;
  try {
    vedevez::extract_checked_zip(path, out.string(), log_prefix, kept);
  } catch (const std::runtime_error&) {
    extracted = false;
  }
  std::set<std::string> expected;
  for (const vedevez::CheckedZipMember& member : members) {
    const vedevez::ZipPath name = vedevez::normalize_zip_name(member.stored_name);
    if (name.is_directory || name.path.empty()) continue;
    std::string read;
    bool was_read = true;
    try {
      read = vedevez::read_zip_member(path, members, name.path);
    } catch (const std::runtime_error&) {
      was_read = false;
    }
    if (was_read && read.size() != member.size) disagree("member reader size: " + name.path);
    if (!extracted || !kept(member.stored_name)) continue;
    expected.insert(name.path);
    const fs::path file = out / name.path;
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(file, error))) {
      disagree("member not extracted: " + name.path);
    }
    const std::string unpacked = file_bytes(file);
    if (unpacked.size() != member.size) {
      disagree("extracted size " + std::to_string(unpacked.size()) + " of " + name.path +
               ", checked " + std::to_string(member.size));
    }
    if (was_read && unpacked != read) disagree("extracted and read bytes differ: " + name.path);
  }
  if (!extracted) return;
  const std::set<std::string> written = written_files(out);
  if (written != expected) {
    for (const std::string& file : written) {
      if (expected.count(file) == 0) disagree("extracted a file the check did not list: " + file);
    }
  }
}

void check_manifest(std::string_view text) {
  for (const std::string_view name :
       {"format", "node_id", "internal_key_mode", "holder", "key_mode", "key_ref"}) {
    (void)vedevez::json_string_field(text, name);
  }
  (void)vedevez::is_backup_layout_member(text, kOwner);
  const vedevez::ZipPath name = vedevez::normalize_zip_name(text);
  (void)vedevez::is_reserved_zip_component(name.path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      check_zip(rest, "");
      break;
    case 1:
      check_zip(rest, kOwner);
      break;
    default:
      check_manifest(rest);
      break;
  }
  return 0;
}
