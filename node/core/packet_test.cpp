#include "node/core/packet.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace node {
namespace {

Packet sample_packet() {
  Packet p;
  p.remote_host = "127.0.0.2";
  p.remote_port = 5555;
  p.id = "0123456789abcdef0123456789abcdef_77_3";
  p.from = "0123456789abcdef0123456789abcdef";
  p.to = "fedcba9876543210fedcba9876543210";
  p.category = "DATA";
  p.type = "CHAT";
  p.timestamp = 1700000000123;
  p.ttl = -3;
  p.hops = 2;
  p.listen_port = 40127;
  p.payload = std::string("bin\0ary\n\npayload:x", 18);
  p.reply_to = "r";
  p.relay_id = "rel";
  p.client_node_id = "c";
  p.exit_node_id = "e";
  p.hop_count = 4;
  p.direction = "up";
  p.session_id = "s";
  p.destination_host = "10.0.0.1";
  p.destination_port = 80;
  p.reason = "because";
  return p;
}

void expect_same_wire_fields(const Packet& a, const Packet& b) {
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.from, b.from);
  EXPECT_EQ(a.to, b.to);
  EXPECT_EQ(a.category, b.category);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.timestamp, b.timestamp);
  EXPECT_EQ(a.ttl, b.ttl);
  EXPECT_EQ(a.hops, b.hops);
  EXPECT_EQ(a.listen_port, b.listen_port);
  EXPECT_EQ(a.payload, b.payload);
  EXPECT_EQ(a.reply_to, b.reply_to);
  EXPECT_EQ(a.relay_id, b.relay_id);
  EXPECT_EQ(a.client_node_id, b.client_node_id);
  EXPECT_EQ(a.exit_node_id, b.exit_node_id);
  EXPECT_EQ(a.hop_count, b.hop_count);
  EXPECT_EQ(a.direction, b.direction);
  EXPECT_EQ(a.session_id, b.session_id);
  EXPECT_EQ(a.destination_host, b.destination_host);
  EXPECT_EQ(a.destination_port, b.destination_port);
  EXPECT_EQ(a.reason, b.reason);
}

TEST(PacketCodec, DefaultRecord) {
  const Packet p = init_packet();
  EXPECT_EQ(p.version, 2);
  EXPECT_EQ(p.ttl, 0);
  EXPECT_TRUE(p.id.empty());
  EXPECT_TRUE(p.payload.empty());
}

TEST(PacketCodec, WritesHeadersInFixedOrder) {
  Packet p;
  p.id = "i";
  p.payload = "xyz";
  p.payload_size = 99;  // ignored: the real length is written
  EXPECT_EQ(serialize_packet(p),
            "version:2\nid:i\nfrom:\nto:\ncategory:\ntype:\ntimestamp:0\nttl:0\nhops:0\n"
            "listen_port:0\nreply_to:\nrelay_id:\nclient_node_id:\nexit_node_id:\nhop_count:0\n"
            "direction:\nsession_id:\ndestination_host:\ndestination_port:0\nreason:\n"
            "payload_size:3\n\nxyz");
}

TEST(PacketCodec, RoundTripKeepsWireFields) {
  const Packet original = sample_packet();
  const Packet back = parse_packet(serialize_packet(original));
  expect_same_wire_fields(original, back);
  EXPECT_EQ(back.payload_size, static_cast<std::int32_t>(original.payload.size()));
  EXPECT_TRUE(back.remote_host.empty());
  EXPECT_EQ(back.remote_port, 0);
}

TEST(PacketCodec, TextsWithoutBlankLineGiveDefault) {
  for (std::string_view text :
       {std::string_view(""), std::string_view("\n"),
        std::string_view("version:2\r\nid:x\r\n\r\nbody"), std::string_view("version:2\nid:x\n")}) {
    const Packet p = parse_packet(text);
    EXPECT_EQ(p.version, 2);
    EXPECT_TRUE(p.id.empty());
  }
  EXPECT_EQ(parse_packet("\n\n").version, 0);  // split, but no version header
}

TEST(PacketCodec, ValuesAreReadAsTheHeaderReaderSays) {
  const Packet p = parse_packet(
      "version: 2\nid: x\ntimestamp:17a00\ntype:A\ntype:B\nttl:\r\nhops:-4junk\n"
      "from:a:b\nnot a header\nlisten_port:\t+9\n\n");
  EXPECT_EQ(p.version, 2);
  EXPECT_EQ(p.id, " x");
  EXPECT_EQ(p.timestamp, 1700);
  EXPECT_EQ(p.type, "B");
  EXPECT_EQ(p.ttl, 0);
  EXPECT_EQ(p.hops, -4);
  EXPECT_EQ(p.from, "a:b");
  EXPECT_EQ(p.listen_port, 9);
  EXPECT_EQ(parse_packet("type:x\r\n\n").type, "x\r");
}

TEST(PacketCodec, TimestampPastTheSignedRangeGivesNoPacket) {
  const std::string head = "version:2\nid:x\nfrom:a\ntimestamp:";
  const Packet largest = parse_packet(head + "9223372036854775807\n\n");
  EXPECT_EQ(largest.id, "x");
  EXPECT_EQ(largest.timestamp, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_packet(serialize_packet(largest)).timestamp, largest.timestamp);
  for (const char* value : {"9223372036854775808", "18446744073709551615", "99999999999999999999",
                            "-9223372036854775809"}) {
    const Packet p = parse_packet(head + value + "\n\n");
    EXPECT_TRUE(p.id.empty()) << value;
    EXPECT_TRUE(p.from.empty()) << value;
    EXPECT_EQ(p.timestamp, 0) << value;
  }
}

TEST(PacketCodec, PayloadSizeRules) {
  struct Case {
    const char* size_header;
    const char* body;
    const char* payload;
  } cases[] = {
      {"payload_size:10\n", "abc", "abc"},
      {"payload_size:2\n", "abcdef", "ab"},
      {"", "abc", ""},
      {"payload_size:0\n", "abc", ""},
      {"payload_size:-1\n", "abc", "a"},
      {"payload_size:4294967298\n", "abcdef", "ab"},
      {"payload_size:3\n", "a\n\nb", "a\n\n"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("version:2\n") + c.size_header + "\n" + c.body;
    EXPECT_EQ(parse_packet(text).payload, c.payload) << c.size_header;
  }
}

TEST(PacketCodec, AutoRelayReasonKeepsCircuitLines) {
  const std::string circuit =
      "circuit_id=c1\norigin=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\ntarget="
      "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n"
      "created_at=1700000000";
  Packet p;
  p.category = "ROUTING";
  p.type = "AUTO_RELAY_DATA";
  p.reason = circuit;
  p.payload = "data";
  const std::string wire = serialize_packet(p);
  const Packet back = parse_packet(wire);
  EXPECT_EQ(back.reason, circuit);
  EXPECT_EQ(back.payload, "data");
  EXPECT_EQ(back.payload_size, 4);

  p.type = "PEERS";
  EXPECT_EQ(parse_packet(serialize_packet(p)).reason, "circuit_id=c1");
  p.type = "AUTO_RELAY_OPEN_OK";
  p.reason = "no_circuit\norigin=x";
  EXPECT_EQ(parse_packet(serialize_packet(p)).reason, "no_circuit");
}

TEST(PacketCodec, ReasonContinuationEndsAtOtherLines) {
  const Packet p = parse_packet(
      "category:ROUTING\ntype:AUTO_RELAY_OPEN\nreason:circuit_id=z\norigin=o\njunk\n"
      "target=t\n\n");
  EXPECT_EQ(p.reason, "circuit_id=z\norigin=o");
}

TEST(PacketCodec, SurvivesTruncationAndNoise) {
  const std::string wire = serialize_packet(sample_packet());
  for (std::size_t n = 0; n <= wire.size(); ++n) {
    const Packet p = parse_packet(std::string_view(wire).substr(0, n));
    EXPECT_LE(p.payload.size(), n);
  }
  std::string noise;
  std::uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1103515245u + 12345u;
    noise.push_back("a:\n=-9\r"[(x >> 16) % 8]);
  }
  const Packet p = parse_packet(noise);
  EXPECT_LE(p.payload.size(), noise.size());
}

// The reader that keeps the text's buffer as the payload reads every text
// as the copying one does: each cut of a written packet, headers out of
// order and repeated, sizes that cut the body, no blank line, an
// overflowing timestamp.
TEST(PacketCodec, ReadingInPlaceMatchesTheCopyingReader) {
  const std::string wire = serialize_packet(sample_packet());
  std::vector<std::string> texts;
  for (std::size_t n = 0; n <= wire.size(); ++n) texts.push_back(wire.substr(0, n));
  texts.push_back("hops:3\nid:x\nversion:2\nid:y\npayload_size:2\nreason:r\n\nabcdef");
  texts.push_back("version:2\npayload_size:-1\n\nabc");
  texts.push_back("version:2\nid:x\n");
  texts.push_back("id:x\ntimestamp:9223372036854775808\n\nbody");
  for (const std::string& text : texts) {
    const Packet copied = parse_packet(text);
    const Packet kept = parse_packet_in_place(text);
    expect_same_wire_fields(copied, kept);
    EXPECT_EQ(kept.payload_size, copied.payload_size) << text;
  }
}

// A header line whose key differs from the expected one in any single byte
// (or that lacks its colon) counts as no header at all: the same record as
// the text without that line.
TEST(PacketCodec, KeysDifferingInOneByteAreNotTaken) {
  const std::string wire = serialize_packet(sample_packet());
  const std::size_t header_end = wire.find("\n\n") + 1;
  for (std::size_t start = 0; start < header_end;) {
    const std::size_t end = wire.find('\n', start) + 1;
    const std::size_t colon = wire.find(':', start);
    std::string without = wire;
    without.erase(start, end - start);
    const Packet expected = parse_packet(without);
    for (std::size_t at = start; at <= colon; ++at) {
      std::string changed = wire;
      changed[at] = at == colon ? ';' : static_cast<char>(changed[at] ^ 0x20);
      SCOPED_TRACE(changed.substr(start, end - start));
      expect_same_wire_fields(parse_packet(changed), expected);
    }
    start = end;
  }
}

TEST(PacketCodec, AppendsAfterWhatTheBufferHolds) {
  std::string text = "before";
  append_packet_text(text, sample_packet());
  EXPECT_EQ(text, "before" + serialize_packet(sample_packet()));
}

TEST(PacketIds, FormAndCounter) {
  const std::string a = new_packet_id("abc");
  const std::string b = new_packet_id("abc");
  ASSERT_TRUE(a.starts_with("abc_"));
  const std::size_t last = a.rfind('_');
  ASSERT_NE(last, 3u);
  const std::uint64_t first_counter = std::stoull(a.substr(last + 1));
  EXPECT_EQ(std::stoull(b.substr(b.rfind('_') + 1)), first_counter + 1);
  EXPECT_NE(a, b);
}

TEST(HeaderValue, FindsFirstLineOrUnknown) {
  const std::string text = "level:strong\nepoch:3\nepoch:4\nlevelx:no\n";
  EXPECT_EQ(header_value(text, "level"), "strong");
  EXPECT_EQ(header_value(text, "epoch"), "3");
  EXPECT_EQ(header_value("version:2\nid:x\n\nbody", "type"), "unknown");
  EXPECT_EQ(header_value("version:2\n\ntype:in-payload", "type"), "in-payload");
}

TEST(RecordBodies, KeyValueBody) {
  EXPECT_EQ(parse_key_value_body("a=1\\nb=2\nb=3", "b"), "2");
  EXPECT_EQ(parse_key_value_body("ab=1", "a"), "");
  EXPECT_EQ(parse_key_value_body("a=x=y", "a"), "x=y");
}

TEST(RecordBodies, RecordFields) {
  const auto fields = parse_record_fields("a=1\\nb=2\n=skip\nnoequals\na=3\n c = d ");
  EXPECT_EQ(fields.size(), 3u);
  EXPECT_EQ(get_record_field(fields, "a"), "1");
  EXPECT_EQ(get_record_field(fields, "b"), "2");
  EXPECT_EQ(get_record_field(fields, " c "), " d ");
  EXPECT_EQ(get_record_field(fields, "missing"), "");
}

TEST(RecordBodies, StrictIntegers) {
  EXPECT_EQ(parse_int_field("12"), 12);
  EXPECT_EQ(parse_int_field(" -7"), -7);
  EXPECT_EQ(parse_int_field("+7"), 7);
  EXPECT_EQ(parse_int_field("12 "), std::nullopt);
  EXPECT_EQ(parse_int_field("12x"), std::nullopt);
  EXPECT_EQ(parse_int_field(""), std::nullopt);
  EXPECT_EQ(parse_int_field("+-1"), std::nullopt);
  EXPECT_EQ(parse_int_field("2147483648"), std::nullopt);
  EXPECT_EQ(parse_int64_field("2147483648"), 2147483648LL);
  EXPECT_EQ(parse_int64_field("9223372036854775808"), std::nullopt);
}

}  // namespace
}  // namespace node
