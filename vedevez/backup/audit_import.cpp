// Audit log import at a holder.

#include "vedevez/backup/audit_import.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "vedevez/backup/backup_format.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sealed_file.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;

// One line of an opened audit file, sealed again under `own_key`: an
// envelope another key cannot open stays as it is.
std::string reseal_line(VedevezEngine& engine, std::string_view line, const std::string& own_key,
                        std::int64_t now) {
  const std::optional<Envelope> envelope = parse_envelope(line);
  if (!envelope) return wrap_envelope(engine.node_id(), now, line, own_key);
  for (const std::string& key :
       candidate_node_keys(engine, envelope->node_id, envelope->stamp, "external")) {
    if (const std::optional<std::string> opened = open_envelope(*envelope, key)) {
      return wrap_envelope(engine.node_id(), now, *opened, own_key);
    }
  }
  return std::string(line);
}

}  // namespace

void import_audit_logs(VedevezEngine& engine, std::string_view owner, std::string_view backup_id,
                       const std::string& extraction_folder) {
  const fs::path destination = engine.node_directory() / "Backup" / "audit" /
                               std::string(owner) / std::string(backup_id);
  const fs::path source = fs::path(extraction_folder) / kAuditFolder;
  if (!fs::exists(source)) return;
  const std::string own_key = ensure_external_key(engine);
  const std::int64_t now = now_seconds();
  const std::vector<std::string> owner_keys = candidate_node_keys(engine, owner, now, "external");

  for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
    if (!fs::is_regular_file(entry.symlink_status()) || entry.path().extension() != kAuditSuffix) {
      continue;
    }
    const std::string bytes = read_whole_file(entry.path().string());
    const std::string stem = entry.path().stem().string();
    std::optional<std::string> plain;
    for (const std::string& key : owner_keys) {
      plain = open_sealed_backup(bytes, key, audit_label(stem));
      if (plain) break;
    }
    if (!plain || own_key.empty()) {
      write_whole_file((destination / entry.path().filename()).string(), bytes);
      continue;
    }
    std::string output;
    std::string_view rest(*plain);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      output += reseal_line(engine, rest.substr(0, end), own_key, now);
      if (end == std::string_view::npos) break;
      output += '\n';
      rest = rest.substr(end + 1);
    }
    write_whole_file((destination / (stem + ".kiv")).string(), output);
  }
}

}  // namespace vedevez
