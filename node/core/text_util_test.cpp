#include "node/core/text_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace node {
namespace {

TEST(TextRepair, ValidUtf8AndEmptyComeBackUnchanged) {
  for (const std::string& text : {std::string(), std::string("plain ascii"),
                                  std::string("Привет, мир!"), std::string("\xE0\x80\x80")}) {
    EXPECT_EQ(repair_text_encoding(text), text);
  }
}

TEST(TextRepair, RepairsGreetingInEitherCodePage) {
  const std::string cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0!";
  const std::string cp866 = "\x8F\xE0\xA8\xA2\xA5\xE2, \xAC\xA8\xE0!";
  EXPECT_EQ(repair_text_encoding(cp1251), "Привет, мир!");
  EXPECT_EQ(repair_text_encoding(cp866), "Привет, мир!");
}

TEST(TextRepair, SingleFfByteIsSmallYa) {
  EXPECT_EQ(score_cyrillic_text(decode_code_page("\xFF", 1251)), 4);
  EXPECT_EQ(score_cyrillic_text(decode_code_page("\xFF", 866)), -1);
  EXPECT_EQ(repair_text_encoding("\xFF"), "я");
}

TEST(TextRepair, TrailingLeadByteIsRepaired) {
  // "ab" then 0xD0: not UTF-8; 1251 reads 0xD0 as "Р", 866 as a box glyph.
  EXPECT_EQ(repair_text_encoding("ab\xD0"), "abР");
}

TEST(TextRepair, TieTakesCodePage866) {
  // 0xE0 is "р" in 866 and "а" in 1251: equal scores.
  EXPECT_EQ(repair_text_encoding("\xE0"), "р");
}

TEST(TextRepair, ScoresByTable) {
  struct Case {
    std::u16string text;
    std::int64_t score;
  } cases[] = {
      {u"Аяё", 12},       {u"\u0402", 1}, {u"\u0530", -1}, {u"aZ", 4},      {u" !,.?", 10},
      {u"\x01\x1f", -12}, {u"7", -1},     {u"\u007f", -1}, {u"\u03ff", -1}, {u"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(score_cyrillic_text(c.text), c.score);
}

TEST(Identifiers, NodeIdCheck) {
  EXPECT_TRUE(is_node_id("0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_TRUE(is_node_id("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_node_id(std::string(31, 'a')));
  EXPECT_FALSE(is_node_id(std::string(33, 'a')));
  EXPECT_FALSE(is_node_id(std::string(31, 'a') + "g"));
  EXPECT_FALSE(is_node_id(""));
  // Every byte value, first and last: only the 22 hex digits pass.
  const std::string_view digits = "0123456789abcdefABCDEF";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool is_digit = digits.find(c) != std::string_view::npos;
    EXPECT_EQ(is_node_id(std::string(1, c) + std::string(31, 'a')), is_digit) << b;
    EXPECT_EQ(is_node_id(std::string(31, 'a') + std::string(1, c)), is_digit) << b;
  }
}

TEST(Identifiers, IpLiterals) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"01.2.3.4", false},
      {"1.2.3.4 ", false},
      {"localhost", false},
      {"", false},
      {"::1", true},
      {"::", true},
      {"fe80::1:2", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1::2::3", false},
      {":::", false},
      {":1::", false},
      {"::ffff:1.2.3.4", true},
      {"1.2.3.4::", false},
      {"12345::", false},
      {"fe80::1%lo", false},
      {"1:2:3:4:5:6:7::", true},
      {"1:2:3:4:5:6:7:8::", false},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"g::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_ip_literal(c.text), c.ok) << c.text;
}

TEST(Identifiers, PeerEndpoint) {
  const std::string id(32, 'c');
  EXPECT_TRUE(is_valid_peer_endpoint({id, "127.0.0.1", 40127}));
  EXPECT_TRUE(is_valid_peer_endpoint({id, "::1", 1}));
  EXPECT_TRUE(is_valid_peer_endpoint({id, "10.0.0.1", 65535}));
  EXPECT_FALSE(is_valid_peer_endpoint({id, "example.org", 40127}));
  EXPECT_FALSE(is_valid_peer_endpoint({id, "127.0.0.1", 0}));
  EXPECT_FALSE(is_valid_peer_endpoint({id, "127.0.0.1", 65536}));
  EXPECT_FALSE(is_valid_peer_endpoint({"abc", "127.0.0.1", 40127}));
}

TEST(RandomHex, LengthAndAlphabet) {
  EXPECT_EQ(make_random_hex(0), "");
  const std::string hex = make_random_hex(16);
  ASSERT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(make_random_hex(16), hex);
}

TEST(HeaderNumbers, LenientInt) {
  struct Case {
    const char* text;
    std::int32_t value;
  } cases[] = {
      {" \t-42x", -42},
      {"+", 0},
      {"abc", 0},
      {"", 0},
      {" \r\n", 0},
      {"+7", 7},
      {"2 3", 2},
      {"-", 0},
      {"99999999999", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"-99999999999", -2147483647 - 1},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_header_int(c.text), c.value) << c.text;
}

TEST(HeaderNumbers, DigitsOnlyU64) {
  EXPECT_EQ(parse_header_u64("17a00"), 1700u);
  EXPECT_EQ(parse_header_u64("-5"), 5u);
  EXPECT_EQ(parse_header_u64(""), 0u);
  EXPECT_EQ(parse_header_u64("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(parse_header_u64("99999999999999999999"), 18446744073709551615u);
}

TEST(Paths, ParentPath) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {
      {"a/b/c", "a/b"}, {"a\\b", "a"},     {"a//b", "a"}, {"/x", "/"},     {"/", "/"},
      {"C:\\", "C:\\"}, {"C:\\x", "C:\\"}, {"x", ""},     {"a/b/", "a/b"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(get_parent_path(c.path), c.parent) << c.path;
}

TEST(Paths, CreateDirectoriesOrThrow) {
  char pattern[] = "/tmp/text_util_testXXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  create_directories_or_throw(root / "a" / "b");
  EXPECT_TRUE(std::filesystem::is_directory(root / "a" / "b"));
  create_directories_or_throw(root / "a" / "b");  // existing is fine
  {
    std::FILE* f = std::fopen((root / "file").c_str(), "w");
    std::fclose(f);
  }
  try {
    create_directories_or_throw(root / "file" / "x");
    ADD_FAILURE() << "no throw";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("create_directories"), std::string::npos);
  }
  std::filesystem::remove_all(root);
}

struct FakeEndpoint {
  std::string node_id;
  std::string host;
  int port = 0;
};
struct FakePeerRecord {
  FakeEndpoint endpoint;
  std::uint64_t last_success = 0, successes = 0, failures = 0, last_failure = 0, last_seen = 0,
                seen_count = 0;
  std::vector<std::string> reported_by;
  int tag = 0;
};

TEST(Orderings, PeerRecordsSortAndKeepBestPerNode) {
  std::vector<FakePeerRecord> records = {
      {{"b", "", 0}, 10, 1, 0, 0, 0, 0, {}, 1}, {{"a", "", 0}, 5, 1, 0, 0, 0, 0, {}, 2},
      {{"b", "", 0}, 20, 1, 0, 0, 0, 0, {}, 3}, {{"a", "", 0}, 5, 2, 0, 0, 0, 0, {}, 4},
      {{"a", "", 0}, 5, 2, 1, 0, 0, 0, {}, 5},
  };
  sort_and_dedupe_peer_records(records);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].tag, 4);
  EXPECT_EQ(records[1].tag, 3);
}

TEST(Orderings, SoftPeersLoadWriteAndRefresh) {
  std::vector<FakePeerRecord> records = {
      {{"a", "2.2.2.2", 1}, 0, 0, 0, 0, 5, 1, {}, 1},
      {{"a", "1.1.1.1", 2}, 0, 0, 0, 0, 5, 1, {}, 2},
      {{"a", "1.1.1.1", 1}, 0, 0, 0, 0, 9, 1, {"x"}, 3},
  };
  auto loaded = records;
  std::stable_sort(loaded.begin(), loaded.end(), soft_peer_load_before<FakePeerRecord>);
  EXPECT_EQ(loaded[0].tag, 3);
  EXPECT_EQ(loaded[1].tag, 1);  // equal keys keep file order
  EXPECT_EQ(loaded[2].tag, 2);
  auto written = records;
  std::sort(written.begin(), written.end(), soft_peer_write_before<FakePeerRecord>);
  EXPECT_EQ(written[0].tag, 3);
  EXPECT_EQ(written[1].tag, 2);
  EXPECT_EQ(written[2].tag, 1);
  EXPECT_TRUE(soft_peer_refresh_before(records[2], records[0]));
  records[0].seen_count = 2;
  EXPECT_TRUE(soft_peer_refresh_before(records[0], records[2]));
}

TEST(Orderings, LookupAnswers) {
  struct Answer {
    int rank;
    std::uint64_t last_seen;
  };
  auto rank = [](const Answer& a) { return a.rank; };
  EXPECT_TRUE(lookup_answer_before(Answer{1, 0}, Answer{2, 9}, rank));
  EXPECT_TRUE(lookup_answer_before(Answer{2, 9}, Answer{2, 1}, rank));
  EXPECT_FALSE(lookup_answer_before(Answer{2, 1}, Answer{2, 1}, rank));
}

TEST(Orderings, TransactionBacklog) {
  struct FakePacket {
    std::string id;
  };
  struct Txn {
    bool priority;
    std::string coalescing_key;
    std::int64_t created_at;
    std::int64_t next_attempt;
    FakePacket packet;
  };
  const Txn high_old{true, "", 10, 50, {"a"}};
  const Txn high_new{true, "", 20, 40, {"b"}};
  const Txn high_keyed{true, "k", 5, 0, {"c"}};
  const Txn low_soon{false, "", 30, 1, {"d"}};
  const Txn low_late{false, "", 1, 2, {"e"}};
  EXPECT_TRUE(transaction_backlog_before(high_keyed, low_soon, false));
  EXPECT_TRUE(transaction_backlog_before(high_old, high_keyed, false));
  EXPECT_TRUE(transaction_backlog_before(high_new, high_old, false));
  EXPECT_TRUE(transaction_backlog_before(high_old, high_new, true));
  EXPECT_TRUE(transaction_backlog_before(Txn{true, "", 10, 0, {"b"}}, high_old, false));
  EXPECT_TRUE(transaction_backlog_before(high_old, Txn{true, "", 10, 0, {"b"}}, true));
  EXPECT_TRUE(transaction_backlog_before(low_soon, low_late, true));
  EXPECT_TRUE(transaction_backlog_before(Txn{true, "", 10, 1, {"a"}}, high_old, true));
  EXPECT_FALSE(transaction_backlog_before(high_old, high_old, true));
}

TEST(Orderings, SpoolFoldersByNotBeforeStable) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> names = {"c", "a", "b", "d"};
  sort_spool_folders(names, {{"c", t0 + std::chrono::seconds(5)}, {"a", t0}});
  EXPECT_EQ(names, (std::vector<std::string>{"b", "d", "a", "c"}));
}

}  // namespace
}  // namespace node
