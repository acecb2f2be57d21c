#include "node/core/node_backup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "node/core/credential_lock.h"
#include "node/core/node_crypto.h"
#include "node/core/test_temp_dir.h"
#include "platform/archive/archive.h"

namespace node {
namespace {

namespace fs = std::filesystem;

const std::string kId = "0123456789abcdef0123456789abcdef";

std::string credential_for(const std::string& id) {
  LocalCredential record;
  record.node_id = id;
  record.salt = Bytes(16, 7);
  record.verifier = Bytes(32, 9);
  return serialize_local_credential(record);
}

// Every file below `dir` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_symlink()) {
      files[fs::relative(entry.path(), dir).string()] = "-> " + fs::read_symlink(entry).string();
    } else if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      files[fs::relative(entry.path(), dir).string()] = {std::istreambuf_iterator<char>(in), {}};
    }
  }
  return files;
}

class NodeBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.write("identity.dat", kId + "\nlocal_credential=v2\n");
    node_.write("local_credential.json", credential_for(kId));
    node_.write("peers.dat", "peer line\r\n");
    node_.write(kId + ".log", "log\r\n");
    node_.write(kId + ".log.old", "rotated\r\n");
    node_.write("other.txt", "not backed up");
    fs::create_directories(node_ / "mail" / "inbox" / "deep");
    node_.write("mail/inbox/m1.json", "{\"a\":1}");
    node_.write("mail/inbox/deep/file.bin", std::string("\0\1\2", 3));
  }

  // A ZIP of the given members, for archives made by hand.
  std::string make_zip(const std::map<std::string, std::string>& members) {
    std::vector<platform::archive::ZipInput> inputs;
    int n = 0;
    for (const auto& [name, bytes] : members) {
      const std::string source = (work_ / ("m" + std::to_string(n++))).string();
      work_.write(fs::path(source).filename().string(), bytes);
      inputs.push_back({name, source});
    }
    const std::string zip = (work_ / ("hand" + std::to_string(zips_++) + ".7v7backup")).string();
    EXPECT_TRUE(platform::archive::create_zip(zip, inputs));
    return zip;
  }

  // The members of a sound backup of kId, as a map to edit.
  std::map<std::string, std::string> sound_members() {
    const std::string identity = kId;
    const std::string credential = credential_for(kId);
    BackupManifest manifest{kBackupFormat, kBackupVersion, kId, 1700000000, {}};
    manifest.files.push_back({"identity.dat", identity.size(), sha256(identity)});
    manifest.files.push_back({"local_credential.json", credential.size(), sha256(credential)});
    manifest.files.push_back({"mail/inbox/new.json", 2, sha256("{}")});
    return {{kBackupManifestName, serialize_backup_manifest(manifest)},
            {"data/identity.dat", identity},
            {"data/local_credential.json", credential},
            {"data/mail/inbox/new.json", "{}"}};
  }

  testing::TempDir node_;
  testing::TempDir work_;
  int zips_ = 0;
};

TEST_F(NodeBackupTest, CreateThenRestoreBringsTheFilesBack) {
  const fs::path archive = work_ / "node.7v7backup";
  const BackupResult made = create_node_backup(node_.path(), archive, 1700000000);
  ASSERT_TRUE(made.success) << made.message;
  EXPECT_EQ(made.message, archive.string());
  EXPECT_EQ(made.node_id, kId);
  EXPECT_FALSE(fs::exists(archive.string() + ".creating.zip"));

  const auto members = platform::archive::list_zip(archive.string());
  ASSERT_TRUE(members);
  std::vector<std::string> names;
  for (const auto& m : *members) {
    if (!m.is_directory) names.push_back(m.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{kBackupManifestName, "data/" + kId + ".log",
                                             "data/identity.dat", "data/local_credential.json",
                                             "data/mail/inbox/deep/file.bin",
                                             "data/mail/inbox/m1.json", "data/peers.dat"}));

  testing::TempDir target;
  target.write("identity.dat", "ffffffffffffffffffffffffffffffff");
  target.write("keep.txt", "stays");
  const BackupResult restored = restore_node_backup(target.path(), archive);
  ASSERT_TRUE(restored.success) << restored.message;
  EXPECT_EQ(restored.message, "Node data restored");
  EXPECT_EQ(restored.node_id, kId);
  EXPECT_EQ(target.read("identity.dat"), kId);  // the mark line is not carried
  EXPECT_EQ(target.read("keep.txt"), "stays");
  EXPECT_EQ(target.read("mail/inbox/deep/file.bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(target.read("peers.dat"), "peer line\r\n");
  EXPECT_FALSE(target.exists(kId + ".log.old"));
  EXPECT_FALSE(target.exists("other.txt"));
}

TEST_F(NodeBackupTest, ANodeWithoutAMailFolderIsBackedUp) {
  fs::remove_all(node_ / "mail");
  const fs::path archive = work_ / "nomail.7v7backup";
  const BackupResult made = create_node_backup(node_.path(), archive, 1700000000);
  ASSERT_TRUE(made.success) << made.message;
  const auto members = platform::archive::list_zip(archive.string());
  ASSERT_TRUE(members);
  std::size_t files = 0;
  for (const auto& m : *members) files += m.is_directory ? 0 : 1;
  EXPECT_EQ(files, 5u);  // manifest, log, identity, credential, peers
}

TEST_F(NodeBackupTest, CreateRefusesMissingOrForeignCredentialAndOutsideSources) {
  const fs::path archive = work_ / "x.7v7backup";
  node_.write("local_credential.json", credential_for("ffffffffffffffffffffffffffffffff"));
  EXPECT_EQ(create_node_backup(node_.path(), archive, 1).message,
            "Local credential does not match identity");
  fs::remove(node_ / "local_credential.json");
  EXPECT_EQ(create_node_backup(node_.path(), archive, 1).message,
            "Identity or local credential is missing");
  node_.write("local_credential.json", credential_for(kId));
  work_.write("secret.txt", "outside");
  fs::create_symlink(work_ / "secret.txt", node_ / "mail" / "link.txt");
  const BackupResult outside = create_node_backup(node_.path(), archive, 1);
  EXPECT_FALSE(outside.success);
  EXPECT_EQ(outside.message, "Backup source is outside node root");
  EXPECT_TRUE(outside.node_id.empty());
  EXPECT_FALSE(fs::exists(archive));
}

TEST_F(NodeBackupTest, CredentialRecordIsJudgedByVersionAlgorithmIdSaltAndVerifier) {
  const std::string sound = credential_for(kId);
  auto with = [&sound](const std::string& from, const std::string& to) {
    std::string text = sound;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string record;
    bool backed_up;
  };
  const std::vector<Case> cases = {
      {sound, true},
      {with("\"iterations\":600000", "\"iterations\":100000"), true},  // the lock's concern
      {with("\"version\":2", "\"version\":3"), false},
      {with("PBKDF2-SHA256", "PBKDF2-SHA1"), false},
      {with(sound.substr(sound.find("\"salt\":\""), 32), "\"salt\":\""), false},  // empty salt
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    node_.write("local_credential.json", c.record);
    const fs::path archive = work_ / ("c" + std::to_string(n++) + ".7v7backup");
    const BackupResult made = create_node_backup(node_.path(), archive, 1700000000);
    EXPECT_EQ(made.success, c.backed_up) << made.message;
    if (!c.backed_up) {
      EXPECT_EQ(made.message, "Local credential does not match identity");
      continue;
    }
    testing::TempDir target;
    const BackupResult restored = restore_node_backup(target.path(), archive);
    EXPECT_TRUE(restored.success) << restored.message;
    EXPECT_EQ(target.read("local_credential.json"), c.record);
  }
}

TEST_F(NodeBackupTest, RestoreRefusalsLeaveTheNodeDirectoryUnchanged) {
  const auto with_manifest = [this](const std::function<void(BackupManifest&)>& edit) {
    auto members = sound_members();
    BackupManifest manifest = parse_backup_manifest(members[kBackupManifestName]);
    edit(manifest);
    members[kBackupManifestName] = serialize_backup_manifest(manifest);
    return members;
  };
  struct Case {
    const char* what;
    std::map<std::string, std::string> members;
    const char* message;
  };
  auto tampered = sound_members();
  tampered["data/mail/inbox/new.json"] = "{!";
  auto no_manifest = sound_members();
  no_manifest.erase(kBackupManifestName);
  auto missing = sound_members();
  missing.erase("data/mail/inbox/new.json");
  auto wrong_identity = sound_members();
  wrong_identity["data/identity.dat"] = "ffffffffffffffffffffffffffffffff";
  auto wrong_identity_manifest = with_manifest([](BackupManifest& m) {
    m.files[0].sha256 = sha256("ffffffffffffffffffffffffffffffff");
  });
  wrong_identity_manifest["data/identity.dat"] = "ffffffffffffffffffffffffffffffff";

  const std::vector<Case> cases = {
      {"dot-dot", with_manifest([](BackupManifest& m) { m.files[2].path = "mail/../../evil"; }),
       "Unsafe backup path"},
      {"empty segment", with_manifest([](BackupManifest& m) { m.files[2].path = "mail//x"; }),
       "Unsafe backup path"},
      {"tampered file", tampered, "Backup checksum failed"},
      {"no manifest", no_manifest, "Unsupported backup"},
      {"other format", with_manifest([](BackupManifest& m) { m.format = "zip"; }),
       "Unsupported backup"},
      {"short node id", with_manifest([](BackupManifest& m) { m.node_id = "abc"; }),
       "Unsupported backup"},
      {"missing member", missing, "Unsafe or missing backup entry"},
      {"no credential", with_manifest([](BackupManifest& m) { m.files.erase(m.files.begin() + 1); }),
       "Backup identity is incomplete"},
      {"foreign identity", wrong_identity_manifest,
       "Local credential does not match backup identity"},
  };
  const auto before = snapshot(node_.path());
  for (const Case& c : cases) {
    const BackupResult result = restore_node_backup(node_.path(), make_zip(c.members));
    EXPECT_FALSE(result.success) << c.what;
    EXPECT_EQ(result.message, c.message) << c.what;
    EXPECT_TRUE(result.node_id.empty()) << c.what;
    EXPECT_EQ(snapshot(node_.path()), before) << c.what;
  }
  // The sound archive is taken.
  EXPECT_TRUE(restore_node_backup(node_.path(), make_zip(sound_members())).success);
  EXPECT_EQ(node_.read("mail/inbox/new.json"), "{}");
}

TEST_F(NodeBackupTest, RestoreRefusesATargetThatLinksOutOfTheNodeDirectory) {
  testing::TempDir outside;
  fs::remove_all(node_ / "mail");
  fs::create_directory_symlink(outside.path(), node_ / "mail");
  const auto before = snapshot(node_.path());
  const BackupResult result = restore_node_backup(node_.path(), make_zip(sound_members()));
  EXPECT_EQ(result.message, "Unsafe backup path");
  EXPECT_EQ(snapshot(node_.path()), before);
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(BackupPaths, SafePathCheck) {
  EXPECT_EQ(safe_backup_path("mail\\inbox\\a.json"), "mail/inbox/a.json");
  EXPECT_EQ(safe_backup_path("/peers.dat"), "peers.dat");
  for (const char* bad : {"", "/", "a/../b", "./a", "a/", "a//b", ".."}) {
    EXPECT_EQ(safe_backup_path(bad), "") << bad;
  }
}

TEST(BackupManifestCodec, RoundTripsAndRefusesOtherText) {
  BackupManifest m{kBackupFormat, 1, kId, 17, {{"mail/a \"b\".json", 3, "ab"}}};
  const std::string text = serialize_backup_manifest(m);
  EXPECT_EQ(text, "{\"format\":\"7v7-node-backup\",\"version\":1,\"node_id\":\"" + kId +
                      "\",\"created\":17,\"files\":[{\"path\":\"mail/a \\\"b\\\".json\",\"size\":3,"
                      "\"sha256\":\"ab\"}]}");
  const BackupManifest back = parse_backup_manifest(text);
  EXPECT_EQ(back.node_id, kId);
  ASSERT_EQ(back.files.size(), 1u);
  EXPECT_EQ(back.files[0].path, "mail/a \"b\".json");
  EXPECT_EQ(parse_backup_manifest("{\"format\":1}").format, "");
  EXPECT_EQ(parse_backup_manifest("[[[[[[[[[[[[[[").format, "");
}

}  // namespace
}  // namespace node
