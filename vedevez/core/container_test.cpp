#include "vedevez/core/container.h"

#include <gtest/gtest.h>

namespace vedevez {
namespace {

Container sample() {
  Container c;
  c.container_id = "ctr-00112233445566778899aabbccddeeff";
  c.type = "PING";
  c.from_node = "0123456789abcdef0123456789abcdef";
  c.to_node = "fedcba9876543210fedcba9876543210";
  c.created_at = 1700000000;
  return c;
}

constexpr char kHeader[] =
    "KIV-VEDEVEZ/1\n"
    "container_id=ctr-1\n"
    "type=PING\n"
    "from_node=a\n"
    "to_node=b\n";

TEST(ContainerText, WritesTheExactForm) {
  Container c = sample();
  c.fields["nonce"] = "ping-1";
  c.fields["memo"] = "a b%\xD0\x90=~";
  c.fields["empty"] = "";
  EXPECT_EQ(write_container(c),
            "KIV-VEDEVEZ/1\n"
            "container_id=ctr-00112233445566778899aabbccddeeff\n"
            "type=PING\n"
            "from_node=0123456789abcdef0123456789abcdef\n"
            "to_node=fedcba9876543210fedcba9876543210\n"
            "created_at=1700000000\n"
            "empty=\n"
            "memo=a%20b%25%D0%90%3D~\n"
            "nonce=ping-1\n");
  c.created_at = -5;
  EXPECT_NE(write_container(c).find("\ncreated_at=-5\n"), std::string::npos);
}

TEST(ContainerText, OrdersFieldsByteWise) {
  Container c = sample();
  for (const char* name : {"ab", "a_b", "a", "Aa", "aa"}) c.fields[name] = "v";
  const std::string text = write_container(c);
  const std::size_t body = text.find("created_at=");
  EXPECT_EQ(text.substr(text.find('\n', body) + 1), "Aa=v\na=v\na_b=v\naa=v\nab=v\n");
}

TEST(ContainerText, RoundTripsAnyFieldBytes) {
  Container c = sample();
  c.fields["lf"] = "a\nb";
  c.fields["cr"] = "a\r";
  c.fields["eq"] = "x=y==";
  c.fields["pct"] = "%41%";
  c.fields["bin"] = std::string("\0\xff\x80", 3);
  c.fields["empty"] = "";
  const auto parsed = parse_container(write_container(c));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, c);
}

TEST(ContainerText, AcceptsLenientForms) {
  const std::string crlf =
      "KIV-VEDEVEZ/1\nto_node=b\r\n\r\n\ntype=PING\r\ncreated_at= -5\r\nx=1=2\r\n"
      "from_node=a\ncontainer_id=ctr-1\nlow=%d0%b0\n\n";
  const auto c = parse_container(crlf);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->created_at, -5);
  EXPECT_EQ(c->fields.at("x"), "1=2");
  EXPECT_EQ(c->fields.at("low"), "\xD0\xB0");
  const auto trailing = parse_container(std::string(kHeader) + "created_at=1234567890abc\n");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->created_at, 1234567890);
}

TEST(ContainerText, RefusesEachMalformedForm) {
  const std::string ok = std::string(kHeader) + "created_at=1\n";
  ASSERT_TRUE(parse_container(ok));
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty text", ""},
      {"other tag", "KIV-VEDEVEZ/2\n" + ok.substr(14)},
      {"tag with CR", "KIV-VEDEVEZ/1\r\n" + ok.substr(14)},
      {"line without =", ok + "novalue\n"},
      {"empty name", ok + "=v\n"},
      {"type twice", ok + "type=PING\n"},
      {"created_at twice", ok + "created_at=2\n"},
      {"missing created_at", std::string(kHeader)},
      {"letters created_at", std::string(kHeader) + "created_at=abc\n"},
      {"created_at out of range", std::string(kHeader) + "created_at=9223372036854775808\n"},
      {"missing type", "KIV-VEDEVEZ/1\ncontainer_id=c\nfrom_node=a\nto_node=b\ncreated_at=1\n"},
      {"escaped header",
       "KIV-VEDEVEZ/1\ncontainer_id=c%41\ntype=PING\nfrom_node=a\nto_node=b\n"
       "created_at=1\n"},
      {"type of 41", "KIV-VEDEVEZ/1\ncontainer_id=c\ntype=" + std::string(41, 'T') +
                         "\nfrom_node=a\nto_node=b\ncreated_at=1\n"},
      {"id of 129", "KIV-VEDEVEZ/1\ncontainer_id=" + std::string(129, 'c') +
                        "\ntype=T\nfrom_node=a\nto_node=b\ncreated_at=1\n"},
      {"field name of 65", ok + std::string(65, 'f') + "=v\n"},
      {"field name with blank", ok + "a b=v\n"},
      {"lone percent", ok + "f=abc%\n"},
      {"percent and one digit", ok + "f=%4\n"},
      {"bad hex digit", ok + "f=%4G\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_container(c.text)) << c.what;
  EXPECT_TRUE(parse_container(ok + std::string(64, 'f') + "=v\n"));
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(ContainerFields, RequiredAndIntegerFields) {
  Container c = sample();
  c.fields = {{"empty", ""},
              {"max", "9223372036854775807"},
              {"over", "9223372036854775808"},
              {"neg", " -12"},
              {"plus", "+3"},
              {"frac", "1.5"},
              {"exp", "1e3"},
              {"tail", "12 "},
              {"name", "x"}};
  EXPECT_EQ(required_field(c, "name"), "x");
  EXPECT_EQ(error_of([&] { required_field(c, "empty"); }), "missing field: empty");
  EXPECT_EQ(error_of([&] { required_field(c, "absent"); }), "missing field: absent");
  EXPECT_EQ(integer_field(c, "max"), INT64_MAX);
  EXPECT_EQ(integer_field(c, "neg"), -12);
  EXPECT_EQ(integer_field(c, "plus"), 3);
  for (const char* bad : {"over", "empty", "frac", "exp", "tail", "absent", "name"}) {
    EXPECT_EQ(error_of([&] { integer_field(c, bad); }), std::string("invalid number: ") + bad);
  }
}

}  // namespace
}  // namespace vedevez
