#include "vedevez/core/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vedevez {
namespace {

constexpr char kNode[] = "0123456789abcdef0123456789abcdef";
constexpr char kUpperNode[] = "0123456789ABCDEF0123456789abcdef";

TEST(Envelope, WrapsParsesAndOpens) {
  const std::string text = wrap_envelope(kNode, 1700000000, "hello", "key");
  EXPECT_EQ(text.substr(0, 35), std::string("kiv") + kNode);
  EXPECT_EQ(text.substr(text.size() - 13), "1700000000vik");
  const std::optional<Envelope> envelope = parse_envelope(text + "\r\n\r\n");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->node_id, kNode);
  EXPECT_EQ(envelope_node_id(text + "\r\n\r\n"), kNode);
  EXPECT_EQ(envelope->stamp, 1700000000);
  EXPECT_EQ(envelope->text, text);
  EXPECT_EQ(envelope->payload, text.substr(35, text.size() - 48));
  EXPECT_EQ(open_envelope(*envelope, "key"), "hello");
  EXPECT_EQ(open_envelope(*envelope, "other"), std::nullopt);
}

TEST(Envelope, StampIsPaddedAndBound) {
  const std::string text = wrap_envelope(kNode, 42, "x", "k");
  EXPECT_EQ(text.substr(text.size() - 13), "0000000042vik");
  std::string changed = text;
  changed[changed.size() - 4] = '3';
  const std::optional<Envelope> envelope = parse_envelope(changed);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->stamp, 43);
  EXPECT_EQ(open_envelope(*envelope, "k"), std::nullopt);
}

TEST(Envelope, UpperCaseNodeIdKeepsItsCase) {
  const std::string text = wrap_envelope(kUpperNode, 1, "x", "k");
  const std::optional<Envelope> envelope = parse_envelope(text);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->node_id, kUpperNode);
  EXPECT_EQ(open_envelope(*envelope, "k"), "x");
  // The associated data is the id as written: another case does not open.
  std::string lowered = text;
  lowered.replace(3, 32, kNode);
  EXPECT_EQ(open_envelope(*parse_envelope(lowered), "k"), std::nullopt);
}

TEST(Envelope, RefusesMalformedTexts) {
  const std::string good = wrap_envelope(kNode, 1700000000, "hello", "key");
  std::string bad_hex = good;
  bad_hex[10] = 'g';
  std::string bad_stamp = good;
  bad_stamp[good.size() - 5] = 'x';
  const std::string texts[] = {
      " " + good,
      good + " ",
      std::string("kiv") + kNode + "0000000001vik",  // exactly 48
      bad_hex,
      bad_stamp,
      "KIV" + good.substr(3),
      good.substr(0, good.size() - 3) + "VIK",
      "",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(parse_envelope(text), std::nullopt) << text;
    EXPECT_EQ(envelope_node_id(text), std::nullopt) << text;
  }
  // One payload character is enough to parse, though it cannot open.
  const std::optional<Envelope> tiny =
      parse_envelope(std::string("kiv") + kNode + "A1234567890vik");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(open_envelope(*tiny, "k"), std::nullopt);
  EXPECT_THROW(wrap_envelope("abc", 1, "x", "k"), std::runtime_error);
  EXPECT_THROW(wrap_envelope(std::string(kNode) + "0", 1, "x", "k"), std::runtime_error);
}

std::vector<std::string> texts_of(const std::vector<Envelope>& envelopes) {
  std::vector<std::string> texts;
  for (const Envelope& envelope : envelopes) texts.push_back(envelope.text);
  return texts;
}

TEST(Envelope, FindsEnclosedEnvelopes) {
  const std::string a = wrap_envelope(kNode, 1, "first", "k");
  const std::string b = wrap_envelope(kUpperNode, 2, "second", "k");
  using Texts = std::vector<std::string>;
  EXPECT_EQ(texts_of(find_enclosed_envelopes(a + b)), (Texts{a, b}));
  EXPECT_EQ(texts_of(find_enclosed_envelopes("Dear friend, " + a + ". Yours, kiv and vik")),
            Texts{a});
  // A "kiv" from which fewer than 51 characters remain is no start, though
  // the text alone parses.
  const std::string short_tail = "kiv" + std::string(kNode) + "AB1234567890vik";
  ASSERT_EQ(short_tail.size(), 50u);
  EXPECT_TRUE(parse_envelope(short_tail));
  EXPECT_EQ(find_enclosed_envelopes(short_tail).size(), 0u);
  EXPECT_EQ(texts_of(find_enclosed_envelopes("kivkiv" + a)), Texts{a});
  EXPECT_EQ(find_enclosed_envelopes("").size(), 0u);
}

TEST(Envelope, FindsEnvelopeWhosePayloadHoldsTheClosingMark) {
  // A payload with "vik" inside, followed by no stamp: the scan goes on to
  // the next closing mark.
  const std::string text = std::string("kiv") + kNode + "QUFBvikQUFB" + "1234567890vik";
  const std::vector<Envelope> found = find_enclosed_envelopes("see " + text);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].payload, "QUFBvikQUFB");
  EXPECT_EQ(found[0].stamp, 1234567890);
}

TEST(Envelope, FindingIsLinearOnHostileText) {
  // Many openings with a valid id and many closing marks without a stamp.
  std::string text;
  for (int i = 0; i < 20000; ++i) text += std::string("kiv") + kNode + "vik";
  EXPECT_EQ(find_enclosed_envelopes(text).size(), 0u);
}

}  // namespace
}  // namespace vedevez
