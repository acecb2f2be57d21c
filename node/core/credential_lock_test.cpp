#include "node/core/credential_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/encoding.h"
#include "node/core/test_temp_dir.h"
#include "node/core/text_util.h"
#include "platform/proc/proc.h"
#include "tests/support/lock_holder.h"

namespace node {
namespace {

// A cheap stand-in for the 600000-round derivation, for tests of the states.
Bytes quick_verifier(std::string_view node_id, std::string_view credential, ByteView salt) {
  std::string material = std::string(node_id) + '\0' + std::string(credential) + '\0';
  material.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  return *base::from_hex(sha256(material));
}

class CredentialLockTest : public ::testing::Test {
 protected:
  CredentialLockTest() : env_{dir_.path(), [this] { return now_; }, quick_verifier} {}

  int start() { return check_local_credential_at_start(state_, env_); }
  LocalCredential record() const { return load_local_credential(dir_.path()); }

  testing::TempDir dir_;
  std::int64_t now_ = 1700000000;
  CredentialEnv env_;
  LocalCredentialState state_;
};

TEST_F(CredentialLockTest, FirstStartCreatesUnprotectedRecord) {
  env_.derive = nullptr;  // the real 600000-round derivation
  EXPECT_EQ(start(), kCredentialUnprotected);
  EXPECT_TRUE(is_node_unlocked(state_));
  const std::string identity = dir_.read("identity.dat");
  ASSERT_EQ(identity.size(), 32u + 21u);
  const std::string id = identity.substr(0, 32);
  EXPECT_TRUE(is_node_id(id));
  EXPECT_EQ(identity.substr(32), "\nlocal_credential=v2\n");
  EXPECT_EQ(state_.node_id, id);
  EXPECT_TRUE(is_identity_protected(dir_.path()));

  const std::string json = dir_.read("local_credential.json");
  const LocalCredential stored = record();
  EXPECT_EQ(json,
            "{\"version\":2,\"algorithm\":\"PBKDF2-SHA256\",\"iterations\":600000,"
            "\"node_id\":\"" +
                id + "\",\"salt\":\"" + credential_base64_encode(stored.salt) +
                "\",\"verifier\":\"" + credential_base64_encode(stored.verifier) +
                "\",\"failed_attempts\":0,\"retry_after\":0}");
  EXPECT_EQ(credential_base64_encode(stored.salt).size(), 24u);
  EXPECT_EQ(credential_base64_encode(stored.verifier).size(), 44u);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "local_credential.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(start(), kCredentialUnprotected);      // a second start keeps it
  EXPECT_EQ(dir_.read("identity.dat"), identity);  // the mark is not added twice
}

TEST_F(CredentialLockTest, OneFileWithoutTheOtherIsDamaged) {
  ASSERT_EQ(start(), kCredentialUnprotected);
  std::filesystem::remove(dir_ / "local_credential.json");
  EXPECT_EQ(start(), kCredentialDamaged);
  EXPECT_FALSE(is_node_unlocked(state_));
  EXPECT_EQ(unlock_node(state_, env_, "").message, "local credential storage is damaged");

  testing::TempDir other;
  LocalCredentialState state;
  const CredentialEnv other_env{other.path(), {}, quick_verifier};
  ASSERT_EQ(check_local_credential_at_start(state, other_env), kCredentialUnprotected);
  std::filesystem::remove(other / "identity.dat");
  EXPECT_EQ(check_local_credential_at_start(state, other_env), kCredentialDamaged);
}

// A first start writes the id alone, then the record, then the mark. What
// it leaves when stopped from outside before the end is finished by the
// next start; what a finished start leaves with its record gone, or an
// identity written any other way, is damage, and nothing is written.
TEST_F(CredentialLockTest, AFirstStartStoppedHalfwayIsFinishedByTheNextOne) {
  ASSERT_EQ(start(), kCredentialUnprotected);
  const std::string marked = dir_.read("identity.dat");
  const std::string id = marked.substr(0, 32);
  const std::string written = dir_.read("local_credential.json");
  const struct {
    const char* left;
    std::optional<std::string> identity;  // nullopt: no file
    std::optional<std::string> record;
    int state;
  } cases[] = {
      {"the id alone", id, std::nullopt, kCredentialUnprotected},
      {"an empty identity.dat", "", std::nullopt, kCredentialUnprotected},
      {"the id and its record, no mark", id, written, kCredentialUnprotected},
      {"a marked identity without its record", marked, std::nullopt, kCredentialDamaged},
      {"the id with a line end, no record", id + "\n", std::nullopt, kCredentialDamaged},
      {"the id in capitals, no record", "0123456789ABCDEF0123456789ABCDEF", std::nullopt,
       kCredentialDamaged},
      {"no id, no record", "short", std::nullopt, kCredentialDamaged},
      {"a record alone", std::nullopt, written, kCredentialDamaged},
  };
  for (const auto& c : cases) {
    for (const char* name : {"identity.dat", "local_credential.json"}) {
      std::filesystem::remove(dir_ / name);
    }
    if (c.identity) dir_.write("identity.dat", *c.identity);
    if (c.record) dir_.write("local_credential.json", *c.record);
    EXPECT_EQ(is_first_start_pending(dir_.path()), !c.record && c.state == kCredentialUnprotected)
        << c.left;
    state_ = LocalCredentialState{};
    EXPECT_EQ(start(), c.state) << c.left;
    if (c.state == kCredentialDamaged) {
      // Written as it was found: no record beside a damaged identity.
      EXPECT_EQ(std::filesystem::exists(dir_ / "local_credential.json"), c.record.has_value())
          << c.left;
      if (c.identity) {
        EXPECT_EQ(dir_.read("identity.dat"), *c.identity) << c.left;
      }
      continue;
    }
    // The id that was there is kept (an empty file gets a new one), marked,
    // with a record for it; the next start finds a finished one.
    const std::string now = dir_.read("identity.dat");
    ASSERT_EQ(now.size(), 32u + 21u) << c.left;
    if (!c.identity->empty()) {
      EXPECT_EQ(now.substr(0, 32), id) << c.left;
    }
    EXPECT_EQ(now.substr(32), "\nlocal_credential=v2\n") << c.left;
    EXPECT_EQ(record().node_id, now.substr(0, 32)) << c.left;
    EXPECT_FALSE(is_first_start_pending(dir_.path())) << c.left;
    EXPECT_TRUE(is_credential_storage_complete(dir_.path())) << c.left;
    EXPECT_EQ(start(), kCredentialUnprotected) << c.left;
  }
}

TEST_F(CredentialLockTest, RecordOfAnotherNodeIsDamaged) {
  ASSERT_EQ(start(), kCredentialUnprotected);
  LocalCredential stored = record();
  stored.node_id = std::string(32, 'f');
  save_local_credential(dir_.path(), stored);
  EXPECT_EQ(start(), kCredentialDamaged);
}

TEST_F(CredentialLockTest, DamagedRecordsAreRefused) {
  ASSERT_EQ(start(), kCredentialUnprotected);
  const std::string good = dir_.read("local_credential.json");
  auto replaced = [&good](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string salt = credential_base64_encode(record().salt);
  const std::string damaged[] = {
      replaced("600000", "100000"),
      replaced("\"version\":2", "\"version\":3"),
      replaced("PBKDF2-SHA256", "PBKDF2-SHA1"),
      replaced(salt, "A*" + salt.substr(2)),
      replaced(salt, salt.substr(4)),
      replaced("\"failed_attempts\":0", "\"failed_attempts\":x"),
      replaced("\"failed_attempts\":0", "\"failed_attempts\":4294967296"),
      replaced(",\"retry_after\":0", ""),
      "",
  };
  for (const std::string& text : damaged) {
    EXPECT_THROW(parse_local_credential(text), std::runtime_error) << text;
    dir_.write("local_credential.json", text);
    EXPECT_EQ(start(), kCredentialDamaged) << text;
  }
}

TEST_F(CredentialLockTest, SetUnlockAndWaits) {
  ASSERT_EQ(start(), kCredentialUnprotected);
  CredentialResult result = set_local_credential(state_, env_, "ignored", "secret");
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.message, "local credential saved");
  EXPECT_EQ(state_.state, kCredentialUnlocked);

  // A new process starts locked.
  LocalCredentialState fresh;
  ASSERT_EQ(check_local_credential_at_start(fresh, env_), kCredentialLocked);
  EXPECT_FALSE(is_node_unlocked(fresh));
  EXPECT_EQ(set_local_credential(fresh, env_, "secret", "x").message, "node is locked");

  const std::int64_t waits[] = {2, 4, 8};
  for (std::int64_t wait : waits) {
    result = unlock_node(fresh, env_, "wrong");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "invalid credential");
    EXPECT_EQ(result.retry_wait, wait);
    EXPECT_EQ(record().retry_after, now_ + wait);
    EXPECT_EQ(get_credential_retry_wait(env_), wait);
    now_ += wait;
  }
  EXPECT_EQ(record().failed_attempts, 3u);

  // During a wait even the right credential is not checked.
  ASSERT_FALSE(unlock_node(fresh, env_, "wrong").ok);  // 4th failure: 16 s
  now_ += 15;
  result = unlock_node(fresh, env_, "secret");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "try again later");
  EXPECT_EQ(result.retry_wait, 1);
  EXPECT_EQ(record().failed_attempts, 4u);

  now_ += 1;
  result = unlock_node(fresh, env_, "secret");
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.message, "node unlocked");
  EXPECT_EQ(fresh.state, kCredentialUnlocked);
  EXPECT_EQ(record().failed_attempts, 0u);
  EXPECT_EQ(record().retry_after, 0);
  EXPECT_NE(dir_.read("local_credential.json").find("\"failed_attempts\":0,\"retry_after\":0}"),
            std::string::npos);
}

TEST_F(CredentialLockTest, ChangeNeedsTheCurrentCredential) {
  ASSERT_EQ(start(), kCredentialUnprotected);
  ASSERT_TRUE(set_local_credential(state_, env_, "", "one").ok);
  CredentialResult result = set_local_credential(state_, env_, "bad", "two");
  EXPECT_EQ(result.message, "current credential is invalid");
  EXPECT_EQ(result.retry_wait, 2);
  EXPECT_EQ(state_.state, kCredentialUnlocked);
  EXPECT_EQ(set_local_credential(state_, env_, "one", "two").message, "try again later");
  now_ += 2;
  result = set_local_credential(state_, env_, "one", "");
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.message, "local protection disabled");
  EXPECT_EQ(state_.state, kCredentialUnprotected);
  LocalCredentialState fresh;
  EXPECT_EQ(check_local_credential_at_start(fresh, env_), kCredentialUnprotected);
}

TEST_F(CredentialLockTest, FailedSaveKeepsTheOldRecord) {
  ASSERT_EQ(start(), kCredentialUnprotected);
  ASSERT_TRUE(set_local_credential(state_, env_, "", "secret").ok);
  const std::string before = dir_.read("local_credential.json");
  std::filesystem::create_directory(dir_ / "local_credential.json.tmp");  // blocks the write
  CredentialResult result = set_local_credential(state_, env_, "secret", "other");
  EXPECT_EQ(result.message, "cannot save local credential");
  EXPECT_EQ(state_.state, kCredentialUnlocked);
  result = unlock_node(state_, env_, "wrong");
  EXPECT_EQ(result.message, "local credential storage is damaged");
  EXPECT_EQ(state_.state, kCredentialDamaged);
  EXPECT_EQ(dir_.read("local_credential.json"), before);
}

TEST(CredentialWaits, CapAtTwoToTheThirty) {
  testing::TempDir dir;
  std::int64_t now = 1000;
  const CredentialEnv env{dir.path(), [&now] { return now; }, quick_verifier};
  LocalCredentialState state;
  ASSERT_EQ(check_local_credential_at_start(state, env), kCredentialUnprotected);
  LocalCredential stored = load_local_credential(dir.path());
  stored.failed_attempts = 4294967295u;
  save_local_credential(dir.path(), stored);
  const CredentialResult result = unlock_node(state, env, "wrong");
  EXPECT_EQ(result.retry_wait, 1073741824);
  EXPECT_EQ(load_local_credential(dir.path()).failed_attempts, 4294967295u);
  EXPECT_EQ(state.state, kCredentialLocked);
}

TEST(CredentialBase64, StrictDecoder) {
  EXPECT_EQ(credential_base64_decode("AQI="), Bytes({1, 2}));
  EXPECT_EQ(credential_base64_decode("AQID"), Bytes({1, 2, 3}));
  EXPECT_EQ(credential_base64_decode("AQ==junk*"), Bytes({1}));
  EXPECT_THROW(credential_base64_decode("AQ\nID"), std::runtime_error);
  EXPECT_THROW(credential_base64_decode("A-=="), std::runtime_error);
}

TEST(CredentialVerifier, FixedLabelNodeIdAndCredential) {
  // Stored records depend on the label: this value must never change.
  const Bytes salt(16, 7);
  EXPECT_EQ(base::to_hex(derive_credential_verifier(std::string(32, 'a'), "pw", salt)),
            "5d3da0b0c843b76dcd87e19a7f824dcf29b07811b3e3a3c6b1a5267dec769914");
}

TEST(CredentialWriter, AnotherHolderOfTheNodeLockWritesUntilTheFilesAreComplete) {
  // The three files of a finished first start, then each stage before it.
  testing::TempDir made;
  LocalCredentialState made_state;
  ASSERT_EQ(check_local_credential_at_start(made_state, {made.path(), {}, quick_verifier}),
            kCredentialUnprotected);
  const std::string identity = made.read("identity.dat");
  const std::string record = made.read("local_credential.json");
  const std::string bare_identity = identity.substr(0, 32) + "\n";
  const struct {
    const char* stage;
    std::string identity;  // empty: no file
    std::string record;
    bool is_written;
  } stages[] = {
      {"nothing yet", "", "", true},
      {"identity alone", bare_identity, "", true},
      {"record without the mark", bare_identity, record, true},
      {"record alone", "", record, true},
      {"complete", identity, record, false},
  };
  testing::TempDir dir;
  ::tests::LockHolder holder(dir / "node.lock");
  ASSERT_TRUE(holder.is_held());
  const std::string busy = "another node is running in this directory (cat, process " +
                           std::to_string(holder.pid()) + ")";
  for (const auto& stage : stages) {
    for (const char* name : {"identity.dat", "local_credential.json"}) {
      std::filesystem::remove(dir / name);
    }
    if (!stage.identity.empty()) dir.write("identity.dat", stage.identity);
    if (!stage.record.empty()) dir.write("local_credential.json", stage.record);
    EXPECT_EQ(credential_writer(dir.path()),
              stage.is_written ? std::optional<std::string>(busy) : std::nullopt)
        << stage.stage;
  }
  // Once the holder has gone, what it left is for the start check to judge.
  holder.release();
  std::filesystem::remove(dir / "local_credential.json");
  EXPECT_EQ(credential_writer(dir.path()), std::nullopt);
}

TEST(CredentialWriter, NoneWithoutAnotherHolder) {
  testing::TempDir dir;
  dir.write("identity.dat", std::string(32, 'a') + "\n");  // damaged, and nobody writes it
  EXPECT_EQ(credential_writer(dir.path()), std::nullopt);
  std::optional<platform::proc::LockFile> own =
      platform::proc::LockFile::try_lock((dir / "node.lock").string());
  ASSERT_TRUE(own);
  EXPECT_EQ(credential_writer(dir.path()), std::nullopt);  // this process's own start
}

TEST(CredentialIdentity, ReadNodeIdentityLowercasesAndChecks) {
  testing::TempDir dir;
  dir.write("identity.dat", "0123456789ABCDEF0123456789ABCDEF\n");
  EXPECT_EQ(read_node_identity(dir.path()), "0123456789abcdef0123456789abcdef");
  dir.write("identity.dat", "short\n");
  EXPECT_THROW(read_node_identity(dir.path()), std::runtime_error);
  dir.write("identity.dat", "x\n  local_credential=v2 \r\n");
  EXPECT_TRUE(is_identity_protected(dir.path()));
}

}  // namespace
}  // namespace node
