// Fuzz target: the check of a backup ZIP before anything unpacks it, the
// unpacking of an archive that passes and the reading of its members
// straight from it (as the restore reads them), and the manifest fields
// read after it. The first byte picks backup mode, log mode (the logs of one node) or
// a manifest.json text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/support/fuzz_scratch.h"
#include "vedevez/backup/archive_tools.h"
#include "vedevez/backup/backup_format.h"
#include "vedevez/backup/backup_zip_reader.h"
#include "vedevez/core/json_field.h"

namespace {

constexpr std::string_view kOwner = "0123456789abcdef0123456789abcdef";

// Unpacks as the restore and the log import do: backups keep only their
// layout's members.
void check_zip(std::string_view bytes, std::string_view log_prefix) {
  const std::string path = testing_support::write_fuzz_file("input.zip", bytes).string();
  const std::filesystem::path out = testing_support::fuzz_scratch_folder() / "out";
  std::filesystem::remove_all(out);
  vedevez::ZipMemberFilter keep;
  if (log_prefix.empty()) {
    keep = [](const std::string& name) { return vedevez::is_backup_layout_member(name, kOwner); };
  }
  try {
    vedevez::extract_checked_zip(path, out.string(), log_prefix, keep);
  } catch (const std::runtime_error&) {
  }
  if (!log_prefix.empty()) return;
  try {
    const std::vector<vedevez::CheckedZipMember> members = vedevez::read_backup_zip(path, "");
    for (const vedevez::CheckedZipMember& member : members) {
      try {
        (void)vedevez::read_zip_member(path, members,
                                       vedevez::normalize_zip_name(member.stored_name).path);
      } catch (const std::runtime_error&) {
      }
    }
  } catch (const std::runtime_error&) {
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
