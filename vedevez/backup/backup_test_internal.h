#pragma once
// Tests of vedevez/backup only: engines with every folder's tables, items
// with pictures, and archives unpacked, edited and packed again as a hostile
// or older writer would have made them.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/archive/archive.h"
#include "vedevez/backup/archive_tools.h"
#include "vedevez/backup/backup_format.h"
#include "vedevez/backup/backup_schema.h"
#include "vedevez/commerce/commerce_startup.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sealed_file.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"
#include "vedevez/information/information_startup.h"
#include "vedevez/ledger/ledger_startup.h"
#include "vedevez/test_support/test_node.h"

namespace vedevez::backup_test {

namespace fs = std::filesystem;

inline EngineStartup full_startup() {
  EngineStartup startup;
  add_ledger_startup(startup);
  add_commerce_startup(startup);
  add_backup_startup(startup);
  add_information_startup(startup);
  return startup;
}

// An engine of `node` with every folder's tables, and `internal_key` as the
// node's internal key unless empty.
inline std::unique_ptr<VedevezEngine> start_node(const test_support::TestNode& node,
                                                 const std::string& internal_key = {}) {
  auto engine = node.start_without_mail(full_startup());
  if (!internal_key.empty()) set_node_key(*engine, "internal", internal_key);
  return engine;
}

// A shop item of shop "s1" (made when missing) whose picture path is
// `picture`.
inline void add_item(VedevezEngine& engine, const std::string& item_id,
                     const std::string& picture) {
  exec_sql(engine.db(),
           "INSERT OR IGNORE INTO shops(shop_id,owner_node_id,name,created_at,updated_at) "
           "VALUES('s1','" +
               engine.node_id() + "','Shop',1,1);");
  Statement insert(engine.db(),
                   "INSERT INTO shop_items(item_id,shop_id,sku,name,price_minor,"
                   "price_issuer_node_id,quantity_on_hand,thumbnail_image_path,created_at,"
                   "updated_at) VALUES(?,'s1',?,'Item',100,?,1,?,1,1);");
  insert.bind_text(1, item_id);
  insert.bind_text(2, item_id);
  insert.bind_text(3, engine.node_id());
  insert.bind_text(4, picture);
  insert.step_done();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  write_whole_file(path.string(), bytes);
}

// Unpacks every member of `zip` into `folder`.
inline void unpack(const std::string& zip, const fs::path& folder) {
  std::string error;
  ASSERT_TRUE(platform::archive::extract_zip(zip, folder.string(), 1 << 30, &error)) << error;
}

// The context label of a sealed member of a backup tree, by its path
// relative to the tree.
inline std::string label_of_member(const std::string& relative) {
  const fs::path path(relative);
  std::string name = path.filename().string();
  if (relative.starts_with("audit/")) {
    return audit_label(name.substr(0, name.size() - kAuditSuffix.size()));
  }
  name = name.substr(0, name.size() - kSealedSuffix.size());
  if (relative.starts_with("recovery/IMG/")) return picture_label(name);
  if (name == kRecoveryDatabase) return recovery_database_label();
  return node_file_label(name);
}

// Every sealed member of an unpacked backup tree, by relative path.
inline std::vector<std::string> sealed_members(const fs::path& tree) {
  std::vector<std::string> members;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    const std::string relative = entry.path().lexically_relative(tree).generic_string();
    if (entry.is_regular_file() && relative != kManifestFile) members.push_back(relative);
  }
  std::sort(members.begin(), members.end());
  return members;
}

inline std::string open_member(const fs::path& tree, const std::string& relative,
                               const std::string& key) {
  auto plain = open_sealed_backup(read_whole_file((tree / relative).string()), key,
                                  label_of_member(relative));
  EXPECT_TRUE(plain) << relative;
  return plain.value_or("");
}

// Changes a backup's plaintext: `database` gets the recovery copy opened,
// `member` the plaintext of the member at `member_path`.
struct ArchiveEdit {
  std::string old_key{};
  std::string new_key{};
  std::function<void(std::string& manifest)> manifest{};
  std::function<void(sqlite3* recovery_copy)> database{};
  std::string member_path{};
  std::function<void(std::string& plain)> member{};
};

// Unpacks `zip`, opens every member with the old key, applies the edit,
// seals again with the new key and packs the tree as `out_zip`.
inline void edit_archive(const std::string& zip, const std::string& out_zip,
                         const fs::path& scratch, const ArchiveEdit& edit) {
  const fs::path tree = scratch / "tree";
  fs::remove_all(tree);
  unpack(zip, tree);
  for (const std::string& relative : sealed_members(tree)) {
    const bool is_database = relative == "recovery/" + std::string(kRecoveryDatabase) + ".crypt";
    // Each key derivation costs; members that stay as they are are copied.
    const bool is_edited = (is_database && edit.database) || relative == edit.member_path;
    if (edit.old_key == edit.new_key && !is_edited) continue;
    std::string plain = open_member(tree, relative, edit.old_key);
    if (is_database && edit.database) {
      const std::string db_path = (scratch / "copy.sqlite").string();
      fs::remove(db_path);
      write_file(db_path, plain);
      {
        Database db;
        open_database(db, db_path);
        edit.database(db.get());
      }
      plain = read_whole_file(db_path);
    }
    if (relative == edit.member_path) edit.member(plain);
    write_file(tree / relative, seal_backup(plain, edit.new_key, label_of_member(relative)));
  }
  std::string manifest = read_whole_file((tree / kManifestFile).string());
  if (edit.manifest) edit.manifest(manifest);
  write_file(tree / kManifestFile, manifest);
  fs::remove(out_zip);
  pack_folder_zip(tree.string(), out_zip);
}

inline void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The names of the entries of `folder` that begin with `prefix`.
inline std::vector<std::string> entries_starting(const fs::path& folder,
                                                 const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

}  // namespace vedevez::backup_test
