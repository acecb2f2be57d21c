// Fuzz target: a peer's uploaded backup as its holder stores it. The
// holder's engine (holder mode, its external key made) takes kOwner's
// BACKUP_BEGIN for the input's archive, finds the archive and
// "stream.ready" in the transfer folder as its node's stream spool leaves
// them, and takes BACKUP_COMMIT, which checks, unpacks and keeps the
// archive and imports its audit logs. The first byte is a mode: bit 0 set,
// an earlier held archive of kOwner is there before. The rest is the
// archive. The holder keeps, for an archive it takes, exactly these:
// Backup/held/<owner>.zip, a holder archive that opens back to the bytes
// uploaded (the earlier one moved to <owner>.previous.zip), an inventory
// row naming that file, the transfer complete and its folder gone; and,
// unless the manifest seals the audit copies with the internal key (as a
// reading of its own of the manifest's fields tells), one output in
// Backup/audit/<owner>/<backup id> for each audit copy the layout takes:
// the copy itself where the owner's key does not open it, else one line
// per line of what it opens to, with a line feed exactly where the line
// had one, each sealed again under the holder's key (an envelope that
// opens with its writer's key to its text, any other text to itself) but
// envelopes that do not open, which stay as they were. A refused archive
// leaves none of these, and the earlier held archive as it was. Nothing
// else in the node directory changes. What an input left is removed after
// it: held, audit and transfer folders and the rows it wrote.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "tests/support/fuzz_scratch.h"
#include "vedevez/backup/archive_tools.h"
#include "vedevez/backup/backup_exchange.h"
#include "vedevez/backup/backup_format.h"
#include "vedevez/backup/backup_schema.h"
#include "vedevez/backup/backup_stream.h"
#include "vedevez/backup/backup_zip_reader.h"
#include "vedevez/backup/holder_archive.h"
#include "vedevez/commerce/commerce_startup.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/sealed_file.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/information/information_startup.h"
#include "vedevez/ledger/ledger_startup.h"
#include "vedevez/test_support/test_node.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOwner = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kHolder = "fedcba9876543210fedcba9876543210";
constexpr std::string_view kEarlierHeld = "an earlier held archive of the owner";

[[noreturn]] void differ(const std::string& what) {
  std::fprintf(stderr, "held archive: %s\n", what.c_str());
  std::abort();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Holder {
  Holder() : node(kHolder) {
    vedevez::EngineStartup startup;
    vedevez::add_ledger_startup(startup);
    vedevez::add_commerce_startup(startup);
    vedevez::add_backup_startup(startup);
    vedevez::add_information_startup(startup);
    engine = node.start_without_mail(startup);
    std::ofstream(node.path() / "vedevez_master.flag") << "Kiv Vedevez backup holder\n";
    own_key = vedevez::ensure_external_key(*engine);
  }
  fs::path dir() const { return node.path(); }
  fs::path held() const { return dir() / "Backup" / "held" / (std::string(kOwner) + ".zip"); }
  fs::path previous() const {
    return dir() / "Backup" / "held" / (std::string(kOwner) + ".previous.zip");
  }
  fs::path audit_dir(const std::string& backup_id) const {
    return dir() / "Backup" / "audit" / std::string(kOwner) / backup_id;
  }
  // The node directory but what an input may change: the databases, the
  // operation log and the Backup folder.
  std::map<std::string, std::string> others() const {
    std::map<std::string, std::string> files = testing_support::folder_snapshot(dir());
    const std::string operations = fs::path(vedevez::operation_log_path(*engine)).filename();
    std::erase_if(files, [&operations](const auto& file) {
      return file.first.starts_with("Backup/") || file.first.find(".sqlite") != std::string::npos ||
             file.first == operations;
    });
    return files;
  }
  void run(const char* sql) { vedevez::exec_sql(engine->db(), sql); }
  std::string query(const std::string& sql, const std::string& value) {
    vedevez::Statement statement(engine->db(), sql);
    statement.bind_text(1, value);
    return statement.step_row() ? statement.column_text(0) : std::string("-");
  }

  const vedevez::test_support::TestNode node;
  std::unique_ptr<vedevez::VedevezEngine> engine;
  std::string own_key;
  std::uint64_t inputs = 0;
};

// The decoded string after the first "name", its ":" and the next quote,
// as small flat JSON texts are read here; nothing for a broken one.
std::optional<std::string> string_field(std::string_view json, std::string_view name) {
  std::size_t at = json.find("\"" + std::string(name) + "\"");
  if (at == std::string_view::npos) return std::nullopt;
  at = json.find(':', at + name.size() + 2);
  if (at == std::string_view::npos) return std::nullopt;
  at = json.find('"', at + 1);
  if (at == std::string_view::npos) return std::nullopt;
  std::string value;
  constexpr std::string_view kEscaped = "\"/\\bfnrt";
  constexpr std::string_view kMeant = "\"/\\\b\f\n\r\t";
  for (++at; at < json.size(); ++at) {
    if (json[at] == '"') return value;
    if (json[at] != '\\') {
      value += json[at];
      continue;
    }
    const std::size_t escape = ++at < json.size() ? kEscaped.find(json[at]) : std::string::npos;
    if (escape == std::string::npos) return std::nullopt;
    value += kMeant[escape];
  }
  return std::nullopt;
}

// Lines at line feeds; a final piece without one is a line too.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// An audit copy opened with the owner's key. Each opening costs a key
// derivation (slow under the sanitizers), and mutated archives mostly
// carry the copies of the input they came from: the last copy of each of
// the two log names is remembered.
std::optional<std::string> opened_copy(const std::string& stem, const std::string& copy) {
  struct Opened {
    std::string copy;
    std::optional<std::string> plain;
  };
  static std::map<std::string, Opened>* last = new std::map<std::string, Opened>();
  Opened& slot = (*last)[stem];
  if (slot.copy != copy || slot.copy.empty()) {
    slot.plain = vedevez::open_sealed_backup(copy, kOwner, vedevez::audit_label(stem));
    slot.copy = copy;
  }
  return slot.plain;
}

// What the holder wrote for one audit copy, against the copy; the name of
// the output. The holder knows no key of the owner or of other writers but
// their node ids, and its own key for its own envelopes.
std::string check_audit_output(const Holder& h, const fs::path& dest, const std::string& name,
                               const std::string& copy) {
  const std::string stem = name.substr(0, name.size() - vedevez::kAuditSuffix.size());
  const std::optional<std::string> plain = opened_copy(stem, copy);
  if (!plain) {
    if (read_file(dest / name) != copy) differ("an audit copy no key opens was not kept as it is");
    return name;
  }
  const std::string output = read_file(dest / (stem + ".kiv"));
  const std::vector<std::string_view> in = lines_of(*plain);
  const std::vector<std::string_view> out = lines_of(output);
  if (in.size() != out.size() || plain->ends_with('\n') != output.ends_with('\n')) {
    differ("the imported audit log has other lines than the copy: " + name);
  }
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::optional<std::string> meant(in[i]);
    if (const std::optional<vedevez::Envelope> envelope = vedevez::parse_envelope(in[i])) {
      meant = vedevez::open_envelope(*envelope, envelope->node_id);
      if (!meant && envelope->node_id == kHolder) meant = vedevez::open_envelope(*envelope, h.own_key);
      if (!meant) {
        if (out[i] != in[i]) differ("an envelope that does not open was changed");
        continue;
      }
    }
    const std::optional<vedevez::Envelope> sealed = vedevez::parse_envelope(out[i]);
    if (!sealed || sealed->node_id != kHolder ||
        vedevez::open_envelope(*sealed, h.own_key) != meant) {
      differ("an imported line does not open with the holder's key to its text");
    }
  }
  return stem + ".kiv";
}

// The audit outputs against the archive's audit copies that the layout takes.
void check_audit(const Holder& h, const std::string& zip, const std::string& backup_id,
                 bool is_imported) {
  const fs::path dest = h.audit_dir(backup_id);
  std::vector<std::string> expected;
  if (is_imported) {
    const std::vector<vedevez::CheckedZipMember> members = vedevez::read_backup_zip(zip, "");
    for (const vedevez::CheckedZipMember& member : members) {
      const vedevez::ZipPath path = vedevez::normalize_zip_name(member.stored_name);
      const std::string folder = std::string(vedevez::kAuditFolder) + "/";
      if (path.is_directory || !path.path.starts_with(folder) ||
          !path.path.ends_with(vedevez::kAuditSuffix) ||
          !vedevez::is_backup_layout_member(member.stored_name, kOwner)) {
        continue;
      }
      const std::string name = path.path.substr(folder.size());
      const std::string copy = vedevez::read_zip_member(zip, members, path.path);
      expected.push_back(check_audit_output(h, dest, name, copy));
    }
  }
  std::vector<std::string> written;
  for (const auto& [file, bytes] : testing_support::folder_snapshot(dest)) written.push_back(file);
  std::sort(expected.begin(), expected.end());
  if (written != expected) differ("the audit folder holds other files than the copies' outputs");
  if (!is_imported && fs::exists(h.dir() / "Backup" / "audit")) differ("an audit folder appeared");
}

vedevez::Container container(const std::string& type, const std::string& backup_id) {
  vedevez::Container c{"ctr-" + backup_id + "-" + type, type, std::string(kOwner),
                       std::string(kHolder), vedevez::now_seconds(), {{"backup_id", backup_id}}};
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static Holder* h = new Holder();  // lives until the process ends
  const bool had_earlier = (data[0] & 1) != 0;
  const std::string archive(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string backup_id = "upload-" + std::to_string(++h->inputs);
  if (had_earlier) {
    fs::create_directories(h->held().parent_path());
    std::ofstream(h->held(), std::ios::binary) << kEarlierHeld;
  }
  const std::map<std::string, std::string> before = h->others();

  vedevez::Container begin = container("BACKUP_BEGIN", backup_id);
  begin.fields.insert({{"transport", "stream"},
                       {"owner", std::string(kOwner)},
                       {"purpose", "upload"},
                       {"sha256", base::sha256_hex(archive)},
                       {"bytes", std::to_string(archive.size())},
                       {"chunks", "1"}});
  vedevez::handle_backup_container(*h->engine, begin, std::string(kOwner));
  const fs::path folder = vedevez::backup_stream_dir(h->dir().string(), backup_id);
  const fs::path uploaded = folder / vedevez::kStreamArchive;
  std::ofstream(uploaded, std::ios::binary) << archive;
  std::ofstream(folder / vedevez::kStreamReady, std::ios::binary) << "ready\r\n";
  bool is_kept = true;
  try {
    vedevez::handle_backup_container(*h->engine, container("BACKUP_COMMIT", backup_id),
                                     std::string(kOwner));
  } catch (const std::runtime_error&) {
    is_kept = false;  // a refusal; what it was is not the holder's promise
  }

  if (h->others() != before) differ("files outside the backup folders changed");
  const std::string state = h->query("SELECT state FROM backup_sessions WHERE id=?;", backup_id);
  if (!is_kept) {
    if (state != "active") differ("a refused archive's transfer is " + state);
    if (had_earlier ? read_file(h->held()) != kEarlierHeld : fs::exists(h->held())) {
      differ("a refused archive changed the held one");
    }
    if (fs::exists(h->previous())) differ("a refused archive moved the held one");
    if (h->query("SELECT session FROM backup_inventory WHERE owner=?;", std::string(kOwner)) !=
        "-") {
      differ("a refused archive is in the inventory");
    }
    check_audit(*h, uploaded.string(), backup_id, false);
  } else {
    if (state != "complete" || fs::exists(folder)) differ("a kept archive's transfer is open");
    if (had_earlier != fs::exists(h->previous()) ||
        (had_earlier && read_file(h->previous()) != kEarlierHeld)) {
      differ("the earlier held archive is not the previous one");
    }
    const std::string held = read_file(h->held());
    if (h->query("SELECT session||' '||hash||' '||bytes FROM backup_inventory WHERE owner=?;",
                 std::string(kOwner)) !=
        backup_id + " " + base::sha256_hex(held) + " " + std::to_string(held.size())) {
      differ("the inventory row does not name the held archive");
    }
    const vedevez::PlainBackup inside = vedevez::unwrap_holder_archive(
        *h->engine, h->held().string(),
        (testing_support::fuzz_scratch_folder() / "unwrapped").string(), kOwner, false);
    if (read_file(inside.zip) != archive) differ("the held archive does not open to the upload");
    // The manifest as this target reads it: the owner's, in the owner format.
    if (string_field(inside.manifest, "format") != vedevez::kBackupFormat ||
        string_field(inside.manifest, "node_id") != kOwner) {
      differ("an archive whose manifest is not the owner's backup was kept");
    }
    check_audit(*h, inside.zip,
                backup_id, string_field(inside.manifest, "audit_encryption") !=
                               vedevez::kInternalEncryption);
  }

  std::error_code ignored;
  for (const char* name : {"held", "audit", "network"}) {
    fs::remove_all(h->dir() / "Backup" / name, ignored);
  }
  fs::remove_all(testing_support::fuzz_scratch_folder() / "unwrapped", ignored);
  fs::remove(vedevez::operation_log_path(*h->engine), ignored);
  h->run("DELETE FROM backup_sessions; DELETE FROM backup_inventory; DELETE FROM containers; "
         "DELETE FROM vedevez_events; DELETE FROM operations;");
  vedevez::exec_sql(h->engine->bus(), "DELETE FROM bus_messages;");
  return 0;
}
