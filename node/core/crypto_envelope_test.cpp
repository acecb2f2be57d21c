#include "node/core/crypto_envelope.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "node/core/crypto_state.h"
#include "node/core/test_temp_dir.h"
#include "platform/crypto/crypto.h"

namespace node {
namespace {

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kC = "cccccccccccccccccccccccccccccccc";

Packet chat(const std::string& from, const std::string& to) {
  Packet p = init_packet();
  p.id = from + "_1_1";
  p.from = from;
  p.to = to;
  p.category = "DATA";
  p.type = "CHAT";
  p.timestamp = 1700000000;
  p.ttl = 5;
  p.hops = 0;
  p.listen_port = 40127;
  p.payload = "hello there";
  p.payload_size = static_cast<std::int32_t>(p.payload.size());
  return p;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Two nodes' crypto states, each in its own folder, with one user key.
class EnvelopeTest : public ::testing::Test {
 protected:
  CryptoState& state_a() { return a_; }
  CryptoState& state_b() { return b_; }

  testing::TempDir dir_a_;
  testing::TempDir dir_b_;
  testing::TempDir home_;
  CryptoState a_{CryptoStateOptions{dir_a_.path(), home_ / "user.key", {}}};
  CryptoState b_{CryptoStateOptions{dir_b_.path(), home_ / "user.key", {}}};
  std::vector<std::string> events_;
  EventSink sink_ = [this](std::string_view kind, std::string_view text) {
    events_.push_back(std::string(kind) + " " + std::string(text));
  };
};

TEST_F(EnvelopeTest, SealsAndOpensAtBothLevels) {
  struct Case {
    const char* name;
    bool strong;
  };
  for (const Case& c : {Case{"weak", false}, Case{"strong", true}}) {
    SCOPED_TRACE(c.name);
    if (c.strong) {
      ASSERT_TRUE(state_a().set_shared_word(kB, "shared word"));
      ASSERT_TRUE(state_b().set_shared_word(kA, "shared word"));
    }
    const Packet inner = chat(kA, kB);
    const std::optional<Packet> sealed = seal_packet(state_a(), inner, sink_);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->version, kEnvelopePacketVersion);
    EXPECT_EQ(sealed->category, "CRYPTO");
    EXPECT_EQ(sealed->type, "ENVELOPE");
    EXPECT_EQ(sealed->id, inner.id);
    EXPECT_EQ(sealed->ttl, inner.ttl);
    EXPECT_EQ(sealed->payload_size, static_cast<std::int32_t>(sealed->payload.size()));
    EXPECT_EQ(sealed->payload.find("hello there"), std::string::npos);

    const std::vector<std::string> lines = lines_of(sealed->payload);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "crypto:v0.1");
    EXPECT_EQ(lines[1], "alg:AES-256-GCM-HKDF-SHA256");
    EXPECT_EQ(lines[2], c.strong ? "level:strong" : "level:weak");
    EXPECT_EQ(lines[3], c.strong ? "epoch:1" : "epoch:0");
    EXPECT_EQ(decode_base64(envelope_field(sealed->payload, "nonce")).size(), 12u);
    EXPECT_EQ(decode_base64(envelope_field(sealed->payload, "tag")).size(), 16u);
    EXPECT_EQ(sealed->payload.back(), '\n');

    // Travel as wire text, as a link would carry it.
    const OpenedEnvelope opened =
        open_crypto_envelope(state_b(), parse_packet(serialize_packet(*sealed)), kB);
    EXPECT_FALSE(opened.strong_failed);
    EXPECT_EQ(serialize_packet(opened.packet), serialize_packet(inner));
  }
}

TEST_F(EnvelopeTest, PassesIneligiblePacketsThrough) {
  const Packet self = chat(kA, kA);
  Packet short_id = chat(kA, kB);
  short_id.to = kB.substr(1);
  const Packet envelope = *seal_packet(state_a(), chat(kA, kB), sink_);
  for (const Packet& p : {self, short_id, envelope}) {
    const std::optional<Packet> out = seal_packet(state_a(), p, sink_);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(serialize_packet(*out), serialize_packet(p));
  }
}

TEST_F(EnvelopeTest, WeakSealIgnoresStrongSessionAndStillOpensThere) {
  ASSERT_TRUE(state_a().set_shared_word(kB, "w"));
  ASSERT_TRUE(state_b().set_shared_word(kA, "w"));
  const Packet sealed = *seal_packet_weak(state_a(), chat(kA, kB), sink_);
  EXPECT_EQ(envelope_field(sealed.payload, "level"), "weak");
  EXPECT_EQ(envelope_field(sealed.payload, "epoch"), "0");
  // B expects strong from A; the weak second try opens it.
  const OpenedEnvelope opened = open_crypto_envelope(state_b(), sealed, kB);
  EXPECT_EQ(opened.packet.type, "CHAT");
}

TEST_F(EnvelopeTest, StrongOutboundWithoutSecretSealsWeak) {
  ASSERT_TRUE(state_a().update_peer(kB, [](PeerCryptoState& r) {
    r.outbound_strong = true;  // no outbound_word_hash
    return true;
  }));
  EXPECT_EQ(envelope_field(seal_packet(state_a(), chat(kA, kB), sink_)->payload, "level"), "weak");
}

TEST_F(EnvelopeTest, FailedSealSendsNothingAndLogs) {
  const NonceSource broken = [](std::size_t) -> Bytes {
    throw std::runtime_error("random failed");
  };
  EXPECT_FALSE(seal_packet(state_a(), chat(kA, kB), sink_, broken).has_value());
  const NonceSource short_nonce = [](std::size_t) { return Bytes(3, 0); };
  EXPECT_FALSE(seal_packet_weak(state_a(), chat(kA, kB), sink_, short_nonce).has_value());
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].rfind("CRYPTO_SEAL_ERROR id=", 0), 0u) << events_[0];
  EXPECT_NE(events_[0].find("error=random failed"), std::string::npos);
}

TEST_F(EnvelopeTest, DamagedEnvelopesStayClosed) {
  ASSERT_TRUE(state_a().set_shared_word(kB, "w"));
  ASSERT_TRUE(state_b().set_shared_word(kA, "w"));
  const Packet sealed = *seal_packet(state_a(), chat(kA, kB), sink_);
  const Packet weak = *seal_packet_weak(state_a(), chat(kA, kB), sink_);
  struct Case {
    const char* name;
    Packet packet;
    bool strong_failed;
  };
  Packet ttl = sealed;
  ttl.ttl -= 1;
  Packet hops = weak;
  hops.hops += 1;
  Packet no_tag = sealed;
  no_tag.payload = no_tag.payload.substr(0, no_tag.payload.find("tag:"));
  Packet bad_b64 = weak;
  bad_b64.payload.replace(bad_b64.payload.find("ciphertext:") + 11, 4, "!!!!");
  for (const Case& c : {Case{"ttl", ttl, true}, Case{"hops", hops, false},
                        Case{"no tag", no_tag, true}, Case{"base64", bad_b64, false}}) {
    SCOPED_TRACE(c.name);
    const OpenedEnvelope opened = open_crypto_envelope(state_b(), c.packet, kB);
    EXPECT_TRUE(is_crypto_envelope(opened.packet));
    EXPECT_EQ(opened.strong_failed, c.strong_failed);
  }
}

// The nonce and tag lines count by what they decode to: a tail after the
// padding or a stray byte changes nothing, one more Base64 group does.
TEST_F(EnvelopeTest, NonceAndTagLinesReadAsTheDecoderSays) {
  const Packet sealed = *seal_packet(state_a(), chat(kA, kB), sink_);
  const auto with_tail = [&](std::string_view key, std::string_view tail) {
    Packet p = sealed;
    const std::size_t line = p.payload.find(std::string(key) + ":");
    p.payload.insert(p.payload.find('\n', line), tail);
    return p;
  };
  struct Case {
    const char* name;
    Packet packet;
    bool opens;
  };
  for (const Case& c : {Case{"tag tail after padding", with_tail("tag", "QUJD"), true},
                        Case{"nonce tail after a stray byte", with_tail("nonce", "=QUJD"), true},
                        Case{"nonce tail of another group", with_tail("nonce", "QUJD"), false}}) {
    SCOPED_TRACE(c.name);
    const OpenedEnvelope opened = open_crypto_envelope(state_b(), c.packet, kB);
    EXPECT_EQ(!is_crypto_envelope(opened.packet), c.opens);
    EXPECT_FALSE(opened.strong_failed);
  }
  Packet short_nonce = sealed;
  short_nonce.payload.erase(short_nonce.payload.find("nonce:") + 6, 4);
  EXPECT_TRUE(is_crypto_envelope(open_crypto_envelope(state_b(), short_nonce, kB).packet));
}

TEST_F(EnvelopeTest, BrokenStrongEnvelopeAsksForRecovery) {
  ASSERT_TRUE(state_a().set_shared_word(kB, "one word"));
  ASSERT_TRUE(state_b().set_shared_word(kA, "another word"));
  const Packet sealed = *seal_packet(state_a(), chat(kA, kB), sink_);
  const OpenedEnvelope opened = open_crypto_envelope(state_b(), sealed, kB);
  ASSERT_TRUE(opened.strong_failed);
  EXPECT_EQ(decrypt_fail_text(sealed, true), "from=" + kA + " level=strong epoch=1 recovery=1");

  const Packet reply = build_ack_recovery_required(sealed, kB, 40128, 1700000000123);
  EXPECT_EQ(reply.category, "CONTROL");
  EXPECT_EQ(reply.type, "ACK_RECOVERY_REQUIRED");
  EXPECT_EQ(reply.from, kB);
  EXPECT_EQ(reply.to, kA);
  EXPECT_EQ(reply.ttl, 1);
  EXPECT_EQ(reply.payload, "weak_after_strong");
  EXPECT_EQ(reply.listen_port, 40128);
  EXPECT_EQ(reply.id.rfind(kB + "_1700000000123_", 0), 0u);
  const int random = std::stoi(reply.id.substr(reply.id.rfind('_') + 1));
  EXPECT_GE(random, 100000);
  EXPECT_LE(random, 999999);
  // Without a usable identity the envelope's own address answers.
  EXPECT_EQ(build_ack_recovery_required(sealed, "", 0, 1).from, kB);
}

TEST_F(EnvelopeTest, EnvelopesForAnotherNodeOpenOnlyWhenWeak) {
  // A seals toward C; B is a node on the way.
  ASSERT_TRUE(state_a().set_shared_word(kC, "w"));
  const Packet strong = *seal_packet(state_a(), chat(kA, kC), sink_);
  const Packet weak = *seal_packet_weak(state_a(), chat(kA, kC), sink_);
  EXPECT_TRUE(is_misdirected_strong_envelope(strong, kB));
  EXPECT_FALSE(is_misdirected_strong_envelope(weak, kB));
  EXPECT_FALSE(is_misdirected_strong_envelope(strong, kC));

  const OpenedEnvelope passing = open_crypto_envelope(state_b(), weak, kB);
  EXPECT_EQ(passing.packet.to, kC);
  EXPECT_EQ(passing.packet.type, "CHAT");
  const OpenedEnvelope closed = open_crypto_envelope(state_b(), strong, kB);
  EXPECT_TRUE(is_crypto_envelope(closed.packet));
  EXPECT_FALSE(closed.strong_failed);
}

TEST_F(EnvelopeTest, OpenedPacketTakesMissingHeadersFromEnvelope) {
  // An envelope whose inner packet lacks id, timestamp and port.
  Packet inner = chat(kA, kB);
  inner.id.clear();
  inner.timestamp = 0;
  inner.listen_port = 0;
  Packet envelope = *seal_packet(state_a(), chat(kA, kB), sink_);
  const Bytes nonce(12, 9);
  const Bytes key = derive_envelope_key(kA, kB, nonce, SealingView{});
  const std::string plain = serialize_packet(inner);
  const std::string aad = envelope_associated_data(envelope);
  const EnvelopeCipherText sealed =
      envelope_aes_gcm_encrypt(key, nonce, text_bytes(plain), text_bytes(aad));
  envelope.payload = format_crypto_envelope("weak", 0, nonce, sealed.ciphertext, sealed.tag);
  const OpenedEnvelope opened = open_crypto_envelope(state_b(), envelope, kB);
  EXPECT_EQ(opened.packet.id, envelope.id);
  EXPECT_EQ(opened.packet.timestamp, envelope.timestamp);
  EXPECT_EQ(opened.packet.listen_port, 40127);
  EXPECT_EQ(opened.packet.payload, "hello there");
}

TEST(EnvelopeKeys, DirectionEpochAndNonceChangeTheKey) {
  const Bytes nonce(12, 7);
  const SealingView weak;
  const SealingView strong1{true, std::string(64, 'a'), 1};
  const SealingView strong2{true, std::string(64, 'a'), 2};
  const Bytes ab = derive_envelope_key(kA, kB, nonce, weak);
  EXPECT_EQ(ab.size(), 32u);
  EXPECT_EQ(ab, derive_envelope_key(kA, kB, nonce, weak));
  EXPECT_NE(ab, derive_envelope_key(kB, kA, nonce, weak));
  EXPECT_NE(ab, derive_envelope_key(kA, kB, Bytes(12, 8), weak));
  EXPECT_NE(ab, derive_envelope_key(kA, kB, nonce, strong1));
  EXPECT_NE(derive_envelope_key(kA, kB, nonce, strong1),
            derive_envelope_key(kA, kB, nonce, strong2));
}

TEST(EnvelopeText, FieldsAndAssociatedData) {
  EXPECT_EQ(envelope_field("a:1\nb:2\nb:3", "b"), "2");
  EXPECT_EQ(envelope_field("ab:1\n", "a"), "");
  EXPECT_EQ(envelope_field("a:\n", "a"), "");
  Packet p = chat(kA, kB);
  p.ttl = -1;
  p.hops = 2;
  EXPECT_EQ(envelope_associated_data(p),
            kA + "|" + kB + "|" + p.id + "|1700000000|-1|2|" + std::string(kEnvelopeAadLabel));
  EXPECT_THROW(envelope_aes_gcm_decrypt(Bytes(32, 1), Bytes(12, 1), Bytes(4, 1), {}, Bytes(16, 1)),
               std::runtime_error);
}

// Envelopes of fixed packets, views and nonces, byte for byte as every
// node has sealed them: the key as hex and the SHA-256 of the payload text.
TEST(EnvelopeBytes, FixedInputsSealAsBefore) {
  const std::string from = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string to = "0123456789abcdef0123456789ABCDEF";
  const std::string word = "5d41402abc4b2a76b9719d911017c5927e3e1b2e3f4a5b6c7d8e9f0a1b2c3d4e";
  const struct {
    std::size_t size;
    bool strong;
    std::uint64_t epoch;
    std::string key, payload_sha256;
  } cases[] = {
      {11, false, 0, "e6194ed55c9208a67653ed31aa1c4c5eed1602af76b5b85ccd55a1938bb48a1f",
       "c8685ba31eb60bcb4b3f723f6cf203e45c666c5e68abc32eb6919ddcf0dbf556"},
      {1024, false, 0, "e6194ed55c9208a67653ed31aa1c4c5eed1602af76b5b85ccd55a1938bb48a1f",
       "fdfab91fba70a32de4d8297615469180815c1b535f10e0fd04d8e3fcfad47997"},
      {1024, true, 3, "fc21508147c63c847e5c50f1ea939d15b888734aad8a908ce22a4445fcc07350",
       "ced5dfe55e68f564c6cb7cf97a223a261429ac852fd0f2e14a25c29f249a4960"},
      {65536, false, 0, "e6194ed55c9208a67653ed31aa1c4c5eed1602af76b5b85ccd55a1938bb48a1f",
       "0bfb4ab516532ff3580aec69ae106ab64e724d19fbb3f831a9d853076e7dbdc6"},
      {65536, true, 1, "faa858ebd4a576bcbc8ac0da2a533bd580b3f4fa36c11deafde2d6e52040b3a6",
       "e65f3a91c97bde88dce16c277503a72965e968f32d58ecb3f817fee2ae108bc6"},
      {300, true, 18446744073709551615u,
       "5252cb765f0283e50fbb1cc199c243194c538b9c9cda7b6dc541ce91efc5b628",
       "be39e7b379db000e1f9d810b0f52db97b09059cff7e6a57460a6d001882b0b12"},
  };
  Bytes nonce(12);
  for (int i = 0; i < 12; ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      // chat() but for the header values the envelope covers.
      Packet p = chat(from, to);
      p.id = from + "_1700000000123_424242";
      p.ttl = 7;
      p.hops = 2;
      p.listen_port = 40128;
      p.payload.resize(c.size);
      for (std::size_t i = 0; i < c.size; ++i)
        p.payload[i] = static_cast<char>((i * 37 + 11) & 0xff);
      p.payload_size = static_cast<std::int32_t>(c.size);
      SealingView view;
      if (c.strong) view = {true, word, c.epoch};
      EXPECT_EQ(base::to_hex(derive_envelope_key(from, to, nonce, view)), c.key) << c.size;
      const Packet sealed = seal_packet_with_view(p, view, [&](std::size_t) { return nonce; });
      EXPECT_EQ(sha256(sealed.payload), c.payload_sha256) << c.size << " " << c.strong;
    }
  }
}

// The envelope as sealed before the pair keys were kept: each key derived
// anew, the cipher over a copy, every field formatted on its own.
namespace reference {

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

Bytes derive_key(std::string_view from, std::string_view to, ByteView nonce,
                 const SealingView& view) {
  Bytes ikm;
  append(ikm, from);
  ikm.push_back(0);
  append(ikm, to);
  Bytes info;
  append(info, kEnvelopePairPrefix);
  append(info, from);
  append(info, kEnvelopePairSeparator);
  append(info, to);
  const Bytes base = hkdf_sha256(text_bytes(kEnvelopeInitialLabel), ikm, info, 32);
  Bytes strong;
  if (view.strong && !view.word_hash.empty()) {
    Bytes strong_info;
    append(strong_info, kEnvelopeStrongLabel);
    strong_info.push_back(0);
    append(strong_info, from);
    strong_info.push_back(0);
    append(strong_info, to);
    strong_info.push_back(0);
    append(strong_info, std::to_string(view.epoch));
    strong = hkdf_sha256(base, text_bytes(view.word_hash), strong_info, 32);
  }
  Bytes session_info;
  append(session_info, kEnvelopeSessionLabel);
  session_info.push_back(0);
  append(session_info, from);
  session_info.push_back(0);
  append(session_info, to);
  session_info.push_back(0);
  append(session_info, kEnvelopeSessionWord);
  return hkdf_sha256(strong.empty() ? ByteView(base) : ByteView(strong), nonce, session_info, 32);
}

std::string seal_payload(const Packet& packet, const Packet& envelope, const SealingView& view,
                         const Bytes& nonce) {
  const Bytes key = derive_key(packet.from, packet.to, nonce, view);
  const std::string plain = serialize_packet(packet);
  const std::string aad = envelope_associated_data(envelope);
  const platform::crypto::GcmSealed sealed =
      platform::crypto::aes256_gcm_encrypt(key, nonce, text_bytes(plain), text_bytes(aad));
  std::string text =
      std::string(kEnvelopeFormatTag) + "\n" + std::string(kEnvelopeAlgorithmTag) + "\n";
  text += "level:" + std::string(view.strong ? kLevelStrong : kLevelWeak) + "\n";
  text += "epoch:" + std::to_string(view.strong ? view.epoch : 0) + "\n";
  text += "nonce:" + encode_base64(nonce) + "\n";
  text += "ciphertext:" + encode_base64(sealed.ciphertext) + "\n";
  text += "tag:" + encode_base64(sealed.tag) + "\n";
  return text;
}

}  // namespace reference

// Random packets under weak and strong views whose epochs and words change
// as they go (so kept pair keys must follow): every envelope is byte for
// byte the reference one, and opens to the packet it sealed.
TEST_F(EnvelopeTest, RandomPacketsSealAsTheReferenceAndOpenAgain) {
  std::mt19937 random(20261215);
  const std::string ids[] = {kA, kB, kC};
  const std::string words[] = {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')};
  for (int i = 0; i < 10000; ++i) {
    Packet p = init_packet();
    p.from = ids[random() % 3];
    do {
      p.to = ids[random() % 3];
    } while (p.to == p.from);
    p.id = p.from + "_" + std::to_string(random()) + "_" + std::to_string(i);
    if (i % 97 == 0) p.id += std::string(1500, 'x');  // associated data past the kept buffer
    p.category = i % 2 == 0 ? "DATA" : "MAIL";
    p.type = "T" + std::to_string(random() % 50);
    p.timestamp = 1700000000 + static_cast<std::int64_t>(random() % 100000);
    p.ttl = static_cast<int>(random() % 12);
    p.hops = static_cast<int>(random() % 5);
    p.listen_port = static_cast<int>(random() % 65536);
    p.payload.resize(random() % (i % 100 == 0 ? 70000 : 600));
    for (char& c : p.payload) c = static_cast<char>(random());
    p.payload_size = static_cast<std::int32_t>(p.payload.size());
    SealingView view;
    if (random() % 2 == 0) view = {true, words[random() % 3], 1 + random() % 3};
    Bytes nonce(12);
    for (auto& b : nonce) b = static_cast<std::uint8_t>(random());
    const Packet sealed = seal_packet_with_view(p, view, [&](std::size_t) { return nonce; });
    ASSERT_EQ(sealed.payload, reference::seal_payload(p, sealed, view, nonce)) << i;
    if (!view.strong) {
      const OpenedEnvelope opened = open_crypto_envelope(state_b(), sealed, p.to);
      ASSERT_EQ(serialize_packet(opened.packet), serialize_packet(p)) << i;
    }
  }
}

}  // namespace
}  // namespace node
