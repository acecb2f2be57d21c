#include "node/routes/punch_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace node {
namespace {

const std::string kA(32, 'a');
const std::string kB(32, 'b');

TEST(PunchDatagram, WrittenFormReadsBack) {
  const std::string text =
      format_punch_datagram({{"kind", "DATA"}, {"punch_id", "p-1"}, {"from", kA}}, "hello");
  EXPECT_EQ(text, "7V7-PUNCH/1\nfrom=" + kA + "\nkind=DATA\npunch_id=p-1\npayload_size=5\n\nhello");
  const std::optional<PunchDatagram> read = read_punch_datagram(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(get_punch_field(read->fields, "kind"), "DATA");
  EXPECT_EQ(get_punch_field(read->fields, "payload_size"), "5");
  EXPECT_EQ(get_punch_field(read->fields, "absent"), "");
  EXPECT_EQ(read->payload, "hello");
  // An empty DATA passes the format checks.
  const std::optional<PunchDatagram> empty =
      read_punch_datagram(format_punch_datagram({{"kind", "DATA"}}, ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payload, "");
}

TEST(PunchDatagram, DatagramsThatFailTheRulesAreDropped) {
  const std::vector<std::string> dropped = {
      "",
      "\n",
      "7V7-PUNCH/1\nkind=PROBE\npayload_size=0",           // no empty line
      "7V7-PUNCH/1\r\nkind=PROBE\npayload_size=0\n\n",     // tag with a carriage return
      "7V7-PUNCH/2\nkind=PROBE\npayload_size=0\n\n",
      "7V7-PUNCH/1\n\n",                                   // tag only: no field
      "7V7-PUNCH/1\nkind=DATA\npayload_size=5\n\nabcd",    // one byte short
      "7V7-PUNCH/1\nkind=DATA\npayload_size=5\n\nabcdef",  // one byte over
      "7V7-PUNCH/1\nkind=DATA\npayload_size=-1\n\n",
      "7V7-PUNCH/1\nkind=DATA\npayload_size=0x\n\n",
      "7V7-PUNCH/1\nkind=DATA\npayload_size= 0\n\n",
      "7V7-PUNCH/1\nkind=DATA\n\n",                        // no payload_size
  };
  PunchDatagramView view;
  for (const std::string& d : dropped) {
    EXPECT_FALSE(read_punch_datagram(d)) << d;
    EXPECT_FALSE(read_punch_datagram_view(d, view)) << d;
    EXPECT_TRUE(view.fields.empty()) << d;
  }
}

// Read in place, a name's first value wins as in the fields read apart.
TEST(PunchDatagram, ViewReadsTheSameFieldsInPlace) {
  const std::string text = "7V7-PUNCH/1\nkind=DATA\nx==y\n=skipped\nkind=B\npayload_size=2\n\nab";
  PunchDatagramView view;
  ASSERT_TRUE(read_punch_datagram_view(text, view));
  EXPECT_EQ(view.field("kind"), "DATA");
  EXPECT_EQ(view.field("x"), "=y");
  EXPECT_EQ(view.field("absent"), "");
  EXPECT_EQ(view.payload, "ab");
  const std::optional<PunchDatagram> read = read_punch_datagram(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->fields, (PunchFields{{"kind", "DATA"}, {"x", "=y"}, {"payload_size", "2"}}));
}

TEST(PunchDatagram, HeaderLinesFollowTheFieldRules) {
  const PunchFields f =
      parse_punch_datagram("7V7-PUNCH/1\nx==y\n=skipped\nnoequals\n\nkind=A\nkind=B");
  EXPECT_EQ(get_punch_field(f, "x"), "=y");
  EXPECT_EQ(get_punch_field(f, "kind"), "A");
  EXPECT_EQ(f.size(), 2u);
  EXPECT_TRUE(parse_punch_datagram("7V7-PUNCH/1").empty());
  EXPECT_TRUE(parse_punch_datagram("7V7-PUNCH/1 \nkind=A").empty());
}

TEST(PunchDatagram, PortTextIsAWholeDecimalInRange) {
  EXPECT_EQ(parse_port_text("1"), 1);
  EXPECT_EQ(parse_port_text("65535"), 65535);
  for (const char* bad : {"0", "65536", "", "-5", "80x", " 80", "+80"}) {
    EXPECT_FALSE(parse_port_text(bad)) << bad;
  }
}

PunchRecord sample_punch() {
  return PunchRecord{"punch-0000000001", kA, kB, "198.51.100.7", std::string(64, 'c'), 40127,
                     1'700'000'000};
}

TEST(PunchRecords, RequestAndReadyRoundTripWithTheirKeys) {
  const PunchRecord r = sample_punch();
  const std::string request = format_punch_request(r);
  EXPECT_EQ(request, "punch_id=punch-0000000001\norigin=" + kA + "\ntarget=" + kB +
                         "\norigin_ip=198.51.100.7\norigin_port=40127\norigin_ticket=" +
                         std::string(64, 'c') + "\ncreated_at=1700000000");
  PunchRecord back;
  ASSERT_TRUE(parse_punch_request(request, back));
  EXPECT_EQ(back.host, r.host);
  EXPECT_EQ(back.port, 40127);
  EXPECT_EQ(back.ticket, r.ticket);
  EXPECT_EQ(back.created_at, r.created_at);
  // A request body is no ready body (its endpoint keys differ).
  EXPECT_FALSE(parse_punch_ready(request, back));
  ASSERT_TRUE(parse_punch_ready(format_punch_ready(r), back));
  EXPECT_EQ(back.punch_id, r.punch_id);
}

TEST(PunchRecords, EachRuleRefusesTheBody) {
  struct Case {
    const char* name;
    void (*spoil)(PunchRecord&);
  };
  const std::vector<Case> cases = {
      {"short id", [](PunchRecord& r) { r.punch_id = "p-000000000001"; }},
      {"long id", [](PunchRecord& r) { r.punch_id = std::string(161, 'p'); }},
      {"origin", [](PunchRecord& r) { r.origin = std::string(31, 'a'); }},
      {"target", [](PunchRecord& r) { r.target = std::string(32, 'g'); }},
      {"host", [](PunchRecord& r) { r.host = "node.example"; }},
      {"ticket", [](PunchRecord& r) { r.ticket = "short"; }},
      {"port", [](PunchRecord& r) { r.port = 0; }},
      {"port high", [](PunchRecord& r) { r.port = 65536; }},
      {"created", [](PunchRecord& r) { r.created_at = 0; }},
  };
  for (const Case& c : cases) {
    PunchRecord r = sample_punch();
    c.spoil(r);
    PunchRecord out;
    EXPECT_FALSE(parse_punch_request(format_punch_request(r), out)) << c.name;
  }
  PunchRecord v6 = sample_punch();
  v6.host = "2001:db8::1";
  PunchRecord out;
  EXPECT_TRUE(parse_punch_request(format_punch_request(v6), out));
}

TEST(CircuitRecords, RoundTripAndRules) {
  const CircuitRecord r{"circuit-00000001", kA, kB, 1'700'000'000};
  const std::string text = format_circuit_record(r);
  EXPECT_EQ(text, "circuit_id=circuit-00000001\norigin=" + kA + "\ntarget=" + kB +
                      "\ncreated_at=1700000000");
  CircuitRecord back;
  ASSERT_TRUE(parse_circuit_record(text, back));
  EXPECT_EQ(back.circuit_id, r.circuit_id);
  EXPECT_EQ(back.created_at, r.created_at);
  // The first occurrence of a key wins; nothing is trimmed.
  ASSERT_TRUE(parse_circuit_record(text + "\ncreated_at=5", back));
  EXPECT_EQ(back.created_at, 1'700'000'000);
  for (const std::string& bad :
       {std::string("circuit_id=short\norigin=") + kA + "\ntarget=" + kB + "\ncreated_at=1",
        "circuit_id=circuit-00000001\norigin=" + kA + "\ntarget=" + kB + "\ncreated_at=0",
        "circuit_id=circuit-00000001\norigin=" + kA + "\ntarget=" + kB + "\ncreated_at= 1",
        "circuit_id=circuit-00000001\norigin=" + kA + " \ntarget=" + kB + "\ncreated_at=1",
        "circuit_id=circuit-00000001\norigin=" + kA + "\ncreated_at=1"}) {
    EXPECT_FALSE(parse_circuit_record(bad, back)) << bad;
  }
}

}  // namespace
}  // namespace node
