#include "node/core/crypto_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "node/core/node_crypto.h"
#include "node/core/peer_directory.h"
#include "node/core/test_temp_dir.h"
#include "tests/support/time_scale.h"

namespace node {
namespace {

const std::string kPeer = "0123456789abcdef0123456789abcdef";
const std::string kLocal = "fedcba9876543210fedcba9876543210";

unsigned mode_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto perms = std::filesystem::status(path, ec).permissions();
  return ec ? 0u : static_cast<unsigned>(perms) & 0777u;
}

// `lead` and `i` in hex, 32 digits.
std::string numbered_id(char lead, int i) {
  char text[33];
  std::snprintf(text, sizeof text, "%c%031x", lead, i);
  return std::string(text);
}

// The "peer " lines of a state file.
std::size_t peer_lines(const std::string& file) {
  std::size_t lines = 0;
  for (std::size_t at = file.find("\npeer "); at != std::string::npos;
       at = file.find("\npeer ", at + 1)) {
    ++lines;
  }
  return lines;
}

class CryptoStateTest : public ::testing::Test {
 protected:
  CryptoStateOptions options(std::chrono::milliseconds batch_delay = kCryptoStateBatchDelay) {
    return CryptoStateOptions{dir_.path(), home_ / "cfg" / "user.key", [this] { return now_; },
                              batch_delay};
  }
  // The offers of `count` made-up ids, ten from each source address.
  void offer_from_strangers(CryptoState& state, PacketRecordGate& gate, int count) {
    for (int i = 0; i < count; ++i) {
      const CryptoState::OfferStep step =
          state.accept_offer(numbered_id('f', i), std::string(64, 'a'), kLocal, &gate,
                             "10.0.0." + std::to_string(i / 10));
      ASSERT_TRUE(step.ok && step.applied) << i;
    }
  }

  testing::TempDir dir_;
  testing::TempDir home_;
  std::int64_t now_ = 1700000000;
};

TEST_F(CryptoStateTest, UnknownPeerReadsDefaultAndIsNotAdded) {
  CryptoState state(options());
  const PeerCryptoState record = state.get_peer_state("0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(record.peer, kPeer);
  EXPECT_FALSE(record.outbound_strong);
  EXPECT_EQ(record.epoch, 0u);
  EXPECT_TRUE(state.snapshot_peers().empty());
  EXPECT_EQ(state.describe_peer(kPeer),
            "crypto peer=" + kPeer +
                " topsecure=off override=default epoch=0 outbound_epoch=0 inbound_epoch=0"
                " strong=no outbound_level=weak inbound_level=weak pending=no blocked_until=0");
  EXPECT_FALSE(dir_.exists("crypto_state.dat"));
}

// The reader without a copy finds the record under either case of the id,
// and gives an unknown peer the default record without adding it.
TEST_F(CryptoStateTest, ReadsARecordInPlaceUnderEitherCase) {
  CryptoState state(options());
  ASSERT_TRUE(state.set_shared_word(kPeer, "our word"));
  const std::string expected = state.get_peer_state(kPeer).inbound_word_hash;
  ASSERT_FALSE(expected.empty());
  for (const std::string_view name :
       {std::string_view(kPeer), std::string_view("0123456789ABCDEF0123456789abcdef")}) {
    std::string seen;
    state.read_peer_state(name, [&](const PeerCryptoState& r) { seen = r.inbound_word_hash; });
    EXPECT_EQ(seen, expected) << name;
  }
  bool strong = true;
  state.read_peer_state(kLocal,
                        [&](const PeerCryptoState& r) { strong = r.strong || r.inbound_strong; });
  EXPECT_FALSE(strong);
  EXPECT_EQ(state.snapshot_peers().size(), 1u);
}

TEST_F(CryptoStateTest, WritesReadsAndProtectsTheFile) {
  {
    CryptoState state(options());
    ASSERT_TRUE(state.set_global_topsecure(true));
    ASSERT_TRUE(state.set_shared_word(kPeer, "our word"));
    ASSERT_TRUE(state.block_peer(kPeer, 60));
    ASSERT_TRUE(state.prepare_strong_offer(kLocal, "offer word", kPeer));
    ASSERT_TRUE(state.set_peer_topsecure(kLocal, TopsecureOverride::off));
  }
  const std::string text = dir_.read("crypto_state.dat");
  EXPECT_EQ(text.rfind("version=2\nglobal_topsecure=on\npeer " + kPeer +
                           " topsecure=default "
                           "epoch=1 outbound_epoch=1 inbound_epoch=1 blocked_until=1700000060 "
                           "strong=on outbound_level=strong inbound_level=strong word_hash=",
                       0),
            0u)
      << text;
  // No secret in clear.
  const std::string hash = shared_word_hash("our word");
  EXPECT_EQ(text.find(hash), std::string::npos);
  EXPECT_EQ(text.find(secret_offer_hash("offer word", kPeer, kLocal)), std::string::npos);
  EXPECT_EQ(mode_of(dir_ / "crypto_state.dat"), 0600u);
  EXPECT_EQ(mode_of(home_ / "cfg" / "user.key"), 0600u);
  EXPECT_EQ(mode_of(home_ / "cfg"), 0700u);

  CryptoState again(options());
  EXPECT_TRUE(again.get_global_topsecure());
  const PeerCryptoState peer = again.get_peer_state(kPeer);
  EXPECT_EQ(peer.outbound_word_hash, hash);
  EXPECT_EQ(peer.inbound_word_hash, hash);
  EXPECT_EQ(peer.blocked_until, 1700000060u);
  EXPECT_EQ(again.get_peer_state(kLocal).pending_word_hash,
            secret_offer_hash("offer word", kPeer, kLocal));
  EXPECT_EQ(again.describe_peer(kLocal),
            "crypto peer=" + kLocal +
                " topsecure=on override=off epoch=0 outbound_epoch=0 inbound_epoch=0"
                " strong=no outbound_level=weak inbound_level=weak pending=yes blocked_until=0");

  // Another user's key opens nothing: the secrets read as empty, so weak.
  CryptoState stranger(CryptoStateOptions{dir_.path(), home_ / "other.key", {}});
  EXPECT_FALSE(stranger.get_peer_state(kPeer).outbound_strong);
  EXPECT_TRUE(stranger.get_peer_state(kPeer).outbound_word_hash.empty());
}

TEST_F(CryptoStateTest, LoadingRestoresInvariants) {
  const std::string plain(64, 'e');
  struct Case {
    const char* name;
    std::string line;
    bool present;
    bool outbound_strong;
    bool inbound_strong;
    bool strong;
    std::uint64_t inbound_epoch;
  };
  const Case cases[] = {
      {"31 digits", "peer " + kPeer.substr(1) + " epoch=1", false, false, false, false, 0},
      {"capitals", "peer 0123456789ABCDEF0123456789ABCDEF epoch=x", true, false, false, false, 0},
      {"strong without secret", "peer " + kPeer + " outbound_level=strong strong=on", true, false,
       false, false, 0},
      {"strong flag follows levels",
       "peer " + kPeer + " epoch=4 strong=off inbound_level=STRONG inbound_word_hash=" + plain,
       true, false, true, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("crypto_state.dat", "version=2\nglobal_topsecure=yes\n  " + c.line + "  \n");
    CryptoState state(options());
    EXPECT_FALSE(state.get_global_topsecure());
    ASSERT_EQ(state.snapshot_peers().size(), c.present ? 1u : 0u);
    if (!c.present) continue;
    const PeerCryptoState r = state.snapshot_peers().front();
    EXPECT_EQ(r.peer, kPeer);
    EXPECT_EQ(r.outbound_strong, c.outbound_strong);
    EXPECT_EQ(r.inbound_strong, c.inbound_strong);
    EXPECT_EQ(r.strong, c.strong);
    EXPECT_EQ(r.inbound_epoch, c.inbound_epoch);
  }
  // The plain secret of an older file is archived on loading.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "store_forward" / "keys" / kPeer));
}

TEST_F(CryptoStateTest, SameSharedWordTwiceLeavesTheFile) {
  CryptoState state(options());
  ASSERT_TRUE(state.set_shared_word(kPeer, "w"));
  const std::string first = dir_.read("crypto_state.dat");
  ASSERT_TRUE(state.set_shared_word(kPeer, "W"));
  EXPECT_NE(dir_.read("crypto_state.dat"), first);  // a new secret rewrites
  const std::string second = dir_.read("crypto_state.dat");
  ASSERT_TRUE(state.set_shared_word(kPeer, "W"));
  EXPECT_EQ(dir_.read("crypto_state.dat"), second);  // protected values would differ
}

TEST_F(CryptoStateTest, RefusesBadArguments) {
  CryptoState state(options());
  EXPECT_FALSE(state.block_peer(kPeer, 0));
  EXPECT_FALSE(state.block_peer(kPeer, UINT64_MAX - 10));
  EXPECT_FALSE(state.block_peer("xyz", 10));
  EXPECT_FALSE(state.set_shared_word(kPeer, ""));
  EXPECT_FALSE(state.prepare_strong_offer(kPeer, "", kLocal));
  // No identity.dat: no local id to bind the offer to.
  EXPECT_FALSE(state.prepare_strong_offer(kPeer, "w", ""));
  EXPECT_TRUE(state.get_peer_state(kPeer).pending_word_hash.empty());
}

TEST_F(CryptoStateTest, ArchivesEachInboundSecretOncePerEpoch) {
  CryptoState state(options());
  ASSERT_TRUE(state.set_shared_word(kPeer, "w"));
  const std::filesystem::path folder = dir_ / "store_forward" / "keys" / kPeer;
  const std::string content = "1\n" + shared_word_hash("w") + "\n";
  const std::filesystem::path file = folder / (sha256(content) + ".key");
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(mode_of(file), 0600u);
  UserSecretBox box(home_ / "cfg" / "user.key");
  std::ifstream in(file);
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(box.unprotect(stored), content);

  // The same secret at a new epoch gives a second file.
  ASSERT_TRUE(state.update_peer(kPeer, [](PeerCryptoState& r) {
    r.inbound_epoch = 2;
    return true;
  }));
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    files += entry.is_regular_file();
  EXPECT_EQ(files, 2u);
}

// Strangers' records live in memory (the file and the key archive
// untouched) until a record in use is written: that write, at once as
// before, takes their lines along and leaves their archive files to the
// batch, and a later start reads them all.
TEST_F(CryptoStateTest, StrangersRecordsWaitUntilARecordInUseIsWritten) {
  constexpr int kStrangers = 40;
  PeerDirectory directory;
  PacketRecordGate gate(&directory);
  std::vector<PeerCryptoState> held;
  {
    CryptoState state(options(std::chrono::hours(1)));
    offer_from_strangers(state, gate, kStrangers);
    EXPECT_EQ(state.snapshot_peers().size(), static_cast<std::size_t>(kStrangers));
    EXPECT_FALSE(dir_.exists("crypto_state.dat"));
    EXPECT_FALSE(dir_.exists(kSessionKeyFolder));

    // A peer in use: its record is written before the answer goes.
    directory.note_in_use(kPeer, "10.1.0.1");
    ASSERT_TRUE(state.accept_offer(kPeer, std::string(64, 'b'), kLocal, &gate, "10.1.0.1").ok);
    EXPECT_EQ(peer_lines(dir_.read("crypto_state.dat")), kStrangers + 1u);
    const auto archived = [this] {
      std::size_t folders = 0;
      for (const auto& folder : std::filesystem::directory_iterator(dir_ / kSessionKeyFolder)) {
        folders += folder.is_directory();
      }
      return folders;
    };
    EXPECT_EQ(archived(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / kSessionKeyFolder / kPeer));
    ASSERT_TRUE(state.flush());
    EXPECT_EQ(archived(), kStrangers + 1u);
    held = state.snapshot_peers();
  }
  CryptoState again(options());
  const std::vector<PeerCryptoState> read = again.snapshot_peers();
  ASSERT_EQ(read.size(), held.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].peer, held[i].peer);
    EXPECT_EQ(read[i].inbound_word_hash, held[i].inbound_word_hash);
    EXPECT_EQ(read[i].inbound_offer_nonce, held[i].inbound_offer_nonce);
    EXPECT_TRUE(read[i].inbound_strong);
  }
}

// Without a write that happens anyway, the batch writes strangers' records
// within its delay; the file then reads back as the state held them, and
// the stored lines of unchanged records are kept byte for byte.
TEST_F(CryptoStateTest, TheBatchWritesStrangersRecords) {
  constexpr int kStrangers = 30;
  PacketRecordGate gate;
  CryptoState state(options(std::chrono::milliseconds(20)));
  offer_from_strangers(state, gate, kStrangers);
  const auto deadline = std::chrono::steady_clock::now() + tests::scaled(std::chrono::seconds(10));
  while (peer_lines(dir_.read("crypto_state.dat")) < static_cast<std::size_t>(kStrangers) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string first = dir_.read("crypto_state.dat");
  ASSERT_EQ(peer_lines(first), static_cast<std::size_t>(kStrangers));
  CryptoState reader(options());
  EXPECT_EQ(reader.get_peer_state(numbered_id('f', 7)).inbound_word_hash,
            state.get_peer_state(numbered_id('f', 7)).inbound_word_hash);

  // The user's own change is written at once; the other lines stay.
  ASSERT_TRUE(state.set_peer_topsecure(numbered_id('f', 0), TopsecureOverride::on));
  const std::string second = dir_.read("crypto_state.dat");
  const std::size_t tail = first.find("\npeer " + numbered_id('f', 1));
  ASSERT_NE(tail, std::string::npos);
  EXPECT_EQ(second.substr(second.find("\npeer " + numbered_id('f', 1))), first.substr(tail));
  EXPECT_NE(second, first);
}

// The batch's promise: strangers' records reach the file within 2 s.
constexpr auto kBatchDelay = std::chrono::seconds(2);

// The records the state file of `dir` holds.
std::size_t file_records(const std::filesystem::path& dir) {
  std::ifstream in(dir / kCryptoStateFileName, std::ios::binary);
  return peer_lines({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
}

// The end of the batch's promise for changes made at `started`, with the
// writer's own work (a durable write) given the time scale.
std::chrono::steady_clock::time_point batch_deadline(
    std::chrono::steady_clock::time_point started) {
  return started + kBatchDelay + tests::scaled(std::chrono::seconds(2));
}

// Whether the file of `dir` holds `count` records by the batch's deadline.
bool batch_wrote(const std::filesystem::path& dir, std::size_t count,
                 std::chrono::steady_clock::time_point started) {
  while (file_records(dir) < count) {
    if (std::chrono::steady_clock::now() >= batch_deadline(started)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether, by the batch's deadline, the batch of `dir`'s state began
// writing the file (its temporary file is there) or wrote `count` records.
bool batch_began(const std::filesystem::path& dir, std::size_t count,
                 std::chrono::steady_clock::time_point started) {
  const std::filesystem::path temp = dir / (std::string(kCryptoStateFileName) + ".tmp");
  for (int round = 0;; ++round) {
    std::error_code ec;
    if (std::filesystem::exists(temp, ec)) return true;
    if (round % 64 == 0) {
      if (file_records(dir) >= count) return true;
      if (std::chrono::steady_clock::now() >= batch_deadline(started)) return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// Strangers `from` .. `to` - 1, ten from each address, block this node for
// a minute (a record without a session key) or offer it a secret.
enum class StrangersSend { block, offer };
bool from_strangers(CryptoState& state, PacketRecordGate& gate, StrangersSend what, int from,
                    int to) {
  for (int i = from; i < to; ++i) {
    const std::string peer = numbered_id('f', i);
    const std::string source = "10.0.0." + std::to_string(i / 10);
    const bool ok =
        what == StrangersSend::block
            ? state.block_peer(peer, 60, &gate, source)
            : state.accept_offer(peer, std::string(64, 'a'), kLocal, &gate, source).applied;
    if (!ok) return false;
  }
  return true;
}

// With the delay a state has unless told, strangers' records reach the
// file within the batch's promise and read back as the state holds them.
TEST_F(CryptoStateTest, TheBatchWritesWithinTheDefaultDelay) {
  constexpr int kStrangers = 3;
  PacketRecordGate gate;
  CryptoState state(
      CryptoStateOptions{dir_.path(), home_ / "cfg" / "user.key", [this] { return now_; }});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(from_strangers(state, gate, StrangersSend::block, 0, kStrangers));
  ASSERT_TRUE(batch_wrote(dir_.path(), kStrangers, started));
  CryptoState reader(options());
  EXPECT_EQ(reader.get_peer_state(numbered_id('f', 2)).blocked_until, 1700000060u);
}

// Strangers' records still waiting for the batch are written when their
// state goes, and when the process ends normally: the node directory's
// state is closed at exit, never destroyed, and writes then what came
// while its last batch was being written too. The key archive files of
// offers are written as well.
TEST_F(CryptoStateTest, WhatWaitsIsWrittenWhenTheStateOrTheProcessEnds) {
  constexpr int kBlocks = 2;
  constexpr int kStrangers = kBlocks + 1;  // the last one offers
  struct Case {
    const char* name;
    std::function<void(const testing::TempDir& dir)> sends_then_end;
  };
  const Case cases[] = {
      {"the state goes",
       [&](const testing::TempDir& dir) {
         PacketRecordGate gate;
         CryptoState state(
             CryptoStateOptions{dir.path(), home_ / "cfg" / "user.key", {}, std::chrono::hours(1)});
         ASSERT_TRUE(from_strangers(state, gate, StrangersSend::block, 0, kBlocks));
         ASSERT_TRUE(from_strangers(state, gate, StrangersSend::offer, kBlocks, kStrangers));
         EXPECT_FALSE(dir.exists(kCryptoStateFileName));
       }},
      {"the process exits while a batch is written",
       [&](const testing::TempDir& dir) {
         GTEST_FLAG_SET(death_test_style, "fast");
         enum Exit { kDone, kRefused, kBatchLate };
         // The offer comes while the batch of the blocks is being written
         // (or just after), long before the next batch.
         EXPECT_EXIT(
             {
               ::setenv("XDG_CONFIG_HOME", (home_ / "xdg").c_str(), 1);
               PacketRecordGate gate;
               CryptoState& state = get_crypto_state(dir.path());
               const auto started = std::chrono::steady_clock::now();
               if (!from_strangers(state, gate, StrangersSend::block, 0, kBlocks)) {
                 std::_Exit(kRefused);
               }
               if (!batch_began(dir.path(), kBlocks, started)) std::_Exit(kBatchLate);
               std::exit(from_strangers(state, gate, StrangersSend::offer, kBlocks, kStrangers)
                             ? kDone
                             : kRefused);
             },
             ::testing::ExitedWithCode(kDone), "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    c.sends_then_end(dir);
    EXPECT_EQ(file_records(dir.path()), static_cast<std::size_t>(kStrangers));
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_directory(
        dir / kSessionKeyFolder / numbered_id('f', kStrangers - 1), ec));
  }
}

// The user key file is read once: a key file that is damaged after the
// first use changes nothing for this state, whose values all open under
// the key it read.
TEST_F(CryptoStateTest, TheUserKeyFileIsReadOnce) {
  const std::filesystem::path key = home_ / "cfg" / "user.key";
  PacketRecordGate gate;
  {
    CryptoState state(options(std::chrono::hours(1)));
    ASSERT_TRUE(state.set_shared_word(kPeer, "our word"));
    const std::string kept = home_.read("cfg/user.key");
    home_.write("cfg/user.key", "not a key");
    offer_from_strangers(state, gate, 20);
    ASSERT_TRUE(state.prepare_strong_offer(kLocal, "offer word", kPeer));
    ASSERT_TRUE(state.flush());
    home_.write("cfg/user.key", kept);
  }
  CryptoState again(options());
  EXPECT_EQ(again.snapshot_peers().size(), 22u);
  EXPECT_EQ(again.get_peer_state(kPeer).outbound_word_hash, shared_word_hash("our word"));
  EXPECT_EQ(again.get_peer_state(kLocal).pending_word_hash,
            secret_offer_hash("offer word", kPeer, kLocal));
  EXPECT_EQ(again.get_peer_state(numbered_id('f', 19)).inbound_offer_hash, std::string(64, 'a'));
}

// A write that fails leaves the old file; a change written at once reports
// it, one that waits for the batch is written by the next write that works.
TEST_F(CryptoStateTest, AFailedWriteIsReportedAndTriedAgain) {
  PacketRecordGate gate;
  CryptoState state(options(std::chrono::hours(1)));
  ASSERT_TRUE(state.set_shared_word(kPeer, "w"));
  const std::string before = dir_.read("crypto_state.dat");
  // A folder where the temporary file goes: nothing can be written.
  std::filesystem::create_directories(dir_ / "crypto_state.dat.tmp" / "x");
  EXPECT_FALSE(state.set_peer_topsecure(kLocal, TopsecureOverride::off));
  offer_from_strangers(state, gate, 3);  // waits: true
  EXPECT_FALSE(state.flush());
  EXPECT_EQ(dir_.read("crypto_state.dat"), before);
  std::filesystem::remove_all(dir_ / "crypto_state.dat.tmp");
  ASSERT_TRUE(state.flush());
  EXPECT_EQ(peer_lines(dir_.read("crypto_state.dat")), 5u);
  EXPECT_NE(CryptoState(options()).describe_peer(kLocal).find(" override=off "), std::string::npos);
}

// Only a peer in use keeps what its standing buys: a packet's change of
// its record is written at once and the record stays in a full state. An
// id that answered, one whose live link is filed under it and one listed in
// the route files that never answered there are counted like strangers:
// their changes wait for the batch and their records give way.
TEST_F(CryptoStateTest, OnlyAPeerInUseKeepsItsRecordAndIsWrittenAtOnce) {
  struct Case {
    const char* name;
    std::function<void(PeerDirectory&, const std::string& peer)> stand;
    bool in_use;
  };
  const std::string host = "10.5.0.1";
  const Case cases[] = {
      {"stranger", [](PeerDirectory&, const std::string&) {}, false},
      {"answered", [&](PeerDirectory& d, const std::string& p) { d.note_answered(p, host); },
       false},
      {"answered with a link",
       [&](PeerDirectory& d, const std::string& p) {
         d.note_answered(p, host);
         d.note_runtime_peer(p, host, 40127, 7);
       },
       false},
      {"listed",
       [&](PeerDirectory& d, const std::string& p) {
         d.set_known_peers({{p, host, 40127}});
       },
       false},
      {"in use", [&](PeerDirectory& d, const std::string& p) { d.note_in_use(p, host); }, true},
      {"listed and answered there",
       [&](PeerDirectory& d, const std::string& p) {
         d.set_known_peers({{p, host, 40127}});
         d.note_answered(p, host);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    PeerDirectory directory;
    const std::string peer = numbered_id('c', 0);
    c.stand(directory, peer);
    PacketRecordGate gate(&directory);
    // A state at its cap; the peer's record is the oldest.
    std::string text = "version=2\nglobal_topsecure=off\npeer " + peer + "\n";
    for (std::size_t i = 1; i < kMaxPacketRecords; ++i) {
      text += "peer " + numbered_id('e', static_cast<int>(i)) + "\n";
    }
    dir.write("crypto_state.dat", text);
    CryptoState state(CryptoStateOptions{dir.path(), home_ / "cfg" / "user.key",
                                         [this] { return now_; }, std::chrono::hours(1)});
    ASSERT_TRUE(state.block_peer(peer, 60, &gate, "10.6.0.1"));
    EXPECT_EQ(dir.read("crypto_state.dat").find("blocked_until=" + std::to_string(now_ + 60)) !=
                  std::string::npos,
              c.in_use);
    ASSERT_TRUE(state.block_peer(numbered_id('9', 0), 60, &gate, "10.7.0.1"));
    const auto holds = [&state](const std::string& id) {
      bool found = false;
      state.read_peer_state(id, [&](const PeerCryptoState& r) { found = !r.peer.empty(); });
      return found;
    };
    EXPECT_EQ(state.snapshot_peers().size(), kMaxPacketRecords);
    EXPECT_EQ(holds(peer), c.in_use);
    EXPECT_EQ(holds(numbered_id('e', 1)), !c.in_use);
  }
}

// A peer in use gets its record when its address has spent its minute on
// made-up ids; a stranger there waits for the next minute.
TEST_F(CryptoStateTest, APeerInUseGetsItsRecordPastItsAddresssMinute) {
  PeerDirectory directory;
  PacketRecordGate gate(&directory);
  CryptoState state(options(std::chrono::hours(1)));
  const std::string host = "10.0.0.7";
  for (std::size_t i = 0; i < kPacketRecordsPerMinute; ++i) {
    ASSERT_TRUE(state.block_peer(numbered_id('f', static_cast<int>(i)), 60, &gate, host));
  }
  const std::string answered = numbered_id('a', 0);
  directory.note_answered(answered, host);
  EXPECT_FALSE(state.block_peer(answered, 60, &gate, host));
  directory.note_in_use(kPeer, host);
  EXPECT_TRUE(state.block_peer(kPeer, 60, &gate, host));
  EXPECT_EQ(state.get_peer_state(kPeer).blocked_until, static_cast<std::uint64_t>(now_ + 60));
}

// Only the user's own calls make a record the user's: a record that
// packets made is not, until the user touches it; a stored record is the
// user's when it holds the user's top-secure override.
TEST_F(CryptoStateTest, TheUserRecordsAreThoseTheUsersCallsMade) {
  PacketRecordGate gate;
  {
    CryptoState state(options(std::chrono::hours(1)));
    ASSERT_TRUE(state.set_shared_word(kPeer, "our word"));
    ASSERT_TRUE(state.block_peer(kLocal, 60, &gate, "10.0.0.1"));
    EXPECT_TRUE(state.is_user_record(kPeer));
    EXPECT_FALSE(state.is_user_record(kLocal));
    EXPECT_FALSE(state.is_user_record(numbered_id('f', 0)));
    ASSERT_TRUE(state.set_peer_topsecure(kLocal, TopsecureOverride::on));
    EXPECT_TRUE(state.is_user_record(kLocal));
  }
  CryptoState again(options());
  EXPECT_FALSE(again.is_user_record(kPeer));
  EXPECT_TRUE(again.is_user_record(kLocal));
}

TEST(PacketRecordGate, AdmitsAMinutesRecordsPerSourceAndReportsRefusalsOnceAMinute) {
  PacketRecordGate gate;
  const std::int64_t t0 = 1700000000;
  const std::string flood = "10.0.0.9";
  for (std::size_t i = 0; i < kPacketRecordsPerMinute; ++i) {
    EXPECT_TRUE(gate.admit(flood, kPeer, i, t0));
  }
  EXPECT_FALSE(gate.has_room(flood, kPeer, 16, t0 + 59));
  EXPECT_FALSE(gate.admit(flood, kLocal, 16, t0 + 59));
  // Another source has a minute of its own.
  EXPECT_TRUE(gate.admit("10.0.0.10", kPeer, 16, t0 + 59));
  const PacketRecordGate::Report first = gate.take_report(t0 + 59);
  EXPECT_EQ(first.refused, 2u);
  EXPECT_EQ(first.held, 16u);
  EXPECT_EQ(first.peer, kLocal);
  EXPECT_EQ(gate.take_report(t0 + 59).refused, 0u);  // nothing new

  // The minute has passed: room again. A full table whose records are all
  // in use refuses too, and is reported with the others.
  EXPECT_TRUE(gate.has_room(flood, kPeer, 17, t0 + 60));
  gate.note_full(kPeer, kMaxPacketRecords);
  EXPECT_EQ(gate.take_report(t0 + 60).refused, 0u);  // within a minute of the last report
  const PacketRecordGate::Report full = gate.take_report(t0 + 119);
  EXPECT_EQ(full.refused, 1u);
  EXPECT_EQ(full.held, kMaxPacketRecords);
  for (std::size_t i = 0; i < kPacketRecordsPerMinute; ++i) {
    EXPECT_TRUE(gate.admit(flood, kPeer, i, t0 + 120));
  }
  // A clock set back does not keep the gate shut.
  EXPECT_TRUE(gate.admit(flood, kPeer, 0, t0));
}

TEST(ApplyPeerSecret, MovesEpochsOnlyForNewSecrets) {
  PeerCryptoState r;
  r.pending_word_hash = "p";
  EXPECT_FALSE(apply_peer_secret(r, "", true, false));
  ASSERT_TRUE(apply_peer_secret(r, "s1", true, false));
  EXPECT_EQ(r.epoch, 1u);
  EXPECT_EQ(r.outbound_epoch, 1u);
  EXPECT_EQ(r.inbound_epoch, 0u);
  EXPECT_TRUE(r.outbound_strong);
  EXPECT_FALSE(r.inbound_strong);
  EXPECT_TRUE(r.pending_word_hash.empty());
  ASSERT_TRUE(apply_peer_secret(r, "s1", true, false));
  EXPECT_EQ(r.epoch, 1u);
  ASSERT_TRUE(apply_peer_secret(r, "s1", false, true));
  EXPECT_EQ(r.epoch, 2u);
  EXPECT_EQ(r.inbound_epoch, 1u);
}

TEST(UserSecretBox, RoundTripAndTamper) {
  testing::TempDir home;
  UserSecretBox box(home / "k" / "user.key");
  const std::string stored = box.protect("secret text");
  EXPECT_EQ(stored.find("secret"), std::string::npos);
  EXPECT_EQ(box.unprotect(stored), "secret text");
  EXPECT_NE(box.protect("secret text"), stored);
  std::string broken = stored;
  broken[5] = broken[5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(box.unprotect(broken).has_value());
  EXPECT_EQ(box.protect(""), "");
  // A second box on the same key file reads the first one's values.
  EXPECT_EQ(UserSecretBox(home / "k" / "user.key").unprotect(stored), "secret text");
}

TEST(UserKeyPath, FollowsXdgConfigHome) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string keep = saved != nullptr ? saved : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-test", 1);
  EXPECT_EQ(default_user_key_path(), std::filesystem::path("/tmp/xdg-test/rerur/user_data.key"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_NE(default_user_key_path().string().rfind("relative", 0), 0u);
  if (saved != nullptr) {
    ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace node
