// Fuzz target: the check of a backup ZIP before anything unpacks it, and
// the two readers that then take the archive the check passed: the
// extractor (as the restore and the log import unpack) and the member
// reader (as the restore reads small members straight from the archive).
// They must agree with the check and with each other: every member the
// extraction keeps is a regular file of exactly its checked size, nothing
// else is written, and the member reader gives the same bytes, or one of
// them refuses. The first byte picks backup mode, log mode (the logs of
// one node) or a manifest.json text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
