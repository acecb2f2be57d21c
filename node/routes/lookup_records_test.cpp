#include "node/routes/lookup_records.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace node {
namespace {

const std::string kA(32, 'a');
const std::string kB(32, 'B');
const std::string kQuery = "query-id-000001";  // 15 characters; one more makes 16

LookupRequest sample_request() {
  return LookupRequest{kQuery + "x", kA, kB, "mail", 1, 5, 1'700'000'000};
}

// The body with one line replaced (or dropped when `value` is null).
std::string with_line(std::string body, const std::string& key, const char* value) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(start, end - start);
    if (line.rfind(key + "=", 0) == 0) {
      if (value != nullptr) lines.push_back(key + "=" + value);
    } else {
      lines.push_back(line);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

TEST(LookupRecords, LookupRequestRoundTripsWithoutTrailingLineFeed) {
  const std::string body = format_lookup_request(sample_request());
  EXPECT_EQ(body, "query_id=" + kQuery + "x\norigin=" + kA + "\ntarget=" + kB +
                      "\npurpose=mail\nforwarded=1\nforward_limit=5\ncreated_at=1700000000");
  LookupRequest back;
  ASSERT_TRUE(parse_lookup_request(body, back));
  EXPECT_EQ(back.query_id, kQuery + "x");
  EXPECT_EQ(back.forwarded, 1);
  EXPECT_EQ(back.created_at, 1'700'000'000u);
}

TEST(LookupRecords, LookupRequestBoundaries) {
  const std::string body = format_lookup_request(sample_request());
  const std::string q160(160, 'q');
  const std::string q161(161, 'q');
  const std::string p64(64, 'p');
  const std::string p65(65, 'p');
  const std::string t31(31, 'a');
  const std::string g32 = std::string(31, 'a') + "g";
  const std::vector<std::tuple<std::string, const char*, bool>> cases = {
      {"query_id", kQuery.c_str(), false},  // 15
      {"query_id", q160.c_str(), true},
      {"query_id", q161.c_str(), false},
      {"origin", t31.c_str(), false},
      {"target", g32.c_str(), false},
      {"purpose", "", false},
      {"purpose", p64.c_str(), true},
      {"purpose", p65.c_str(), false},
      {"forwarded", "8", true},
      {"forwarded", "9", false},
      {"forwarded", "-1", false},
      {"forward_limit", "0", true},
      {"forward_limit", "x", false},
      {"created_at", "0", false},
      {"created_at", nullptr, false},
  };
  for (const auto& [key, value, ok] : cases) {
    LookupRequest r;
    EXPECT_EQ(parse_lookup_request(with_line(body, key, value), r), ok)
        << key << "=" << (value ? value : "(missing)");
  }
}

TEST(LookupRecords, NotFoundResponseWritesPlaceholdersAndNeedsNoEndpoint) {
  LookupResponse none{kQuery + "x", kA, kB, kB, false, "10.0.0.1", 7, 0, false, "none"};
  const std::string body = format_lookup_response(none);
  EXPECT_NE(body.find("\nfound=0\nip=-\nport=0\n"), std::string::npos);
  EXPECT_EQ(body.substr(body.size() - 12), "\nsource=none");
  LookupResponse back;
  ASSERT_TRUE(parse_lookup_response(body, back));
  EXPECT_FALSE(back.found);
  EXPECT_EQ(back.ip, "");
  EXPECT_EQ(back.port, 0);

  LookupResponse found = none;
  found.found = true;
  found.source = "peer";
  ASSERT_TRUE(parse_lookup_response(format_lookup_response(found), back));
  EXPECT_EQ(back.ip, "10.0.0.1");
  EXPECT_EQ(back.port, 7);
  const std::string found_body = format_lookup_response(found);
  for (const auto& [key, value] : std::vector<std::pair<std::string, const char*>>{
           {"ip", "host.example"}, {"port", "0"}, {"port", "65536"}, {"live", "2"},
           {"source", ""}, {"observer", "-"}}) {
    EXPECT_FALSE(parse_lookup_response(with_line(found_body, key, value), back)) << key;
  }
}

TEST(LookupRecords, ResolveRecords) {
  ResolveRequest request{kQuery + "r", kQuery + "q", kA, kB, kA, "::1", 40127, "bootstrap", 5};
  ResolveRequest back;
  const std::string body = format_resolve_request(request);
  ASSERT_TRUE(parse_resolve_request(body, back));
  EXPECT_EQ(back.ip, "::1");
  EXPECT_FALSE(parse_resolve_request(with_line(body, "source", "soft"), back));
  EXPECT_FALSE(parse_resolve_request(with_line(body, "created_at", "0"), back));

  ResolveResponse response{kQuery + "r", kA, kB, true, "ok"};
  const std::string rbody = format_resolve_response(response);
  EXPECT_EQ(rbody, "resolve_id=" + kQuery + "r\norigin=" + kA + "\ntarget=" + kB +
                       "\nsuccess=1\nreason=ok");
  ResolveResponse rback;
  EXPECT_TRUE(parse_resolve_response(rbody, rback));
  EXPECT_FALSE(parse_resolve_response(with_line(rbody, "success", "2"), rback));
  EXPECT_FALSE(parse_resolve_response(with_line(rbody, "success", nullptr), rback));
  EXPECT_TRUE(parse_resolve_response(with_line(rbody, "reason", std::string(96, 'r').c_str()),
                                     rback));
  EXPECT_FALSE(parse_resolve_response(with_line(rbody, "reason", std::string(97, 'r').c_str()),
                                      rback));
}

TEST(LookupRecords, ServiceLookupRecords) {
  ServiceLookupRequest request{kQuery + "s", kA, "chess-arbiter/v1", 9};
  const std::string body = format_service_lookup_request(request);
  EXPECT_EQ(body, "query_id=" + kQuery + "s\norigin=" + kA +
                      "\ncapability=chess-arbiter/v1\ncreated_at=9");
  ServiceLookupRequest back;
  EXPECT_TRUE(parse_service_lookup_request(body, back));
  EXPECT_FALSE(parse_service_lookup_request(with_line(body, "capability", "a b"), back));
  EXPECT_FALSE(
      parse_service_lookup_request(with_line(body, "capability", std::string(65, 'c').c_str()),
                                   back));

  ServiceLookupResponse found{kQuery + "s", kA, kB, "chess-arbiter/v1", true, kB,
                              "10.0.0.2", 40127, 9};
  const std::string fbody = format_service_lookup_response(found);
  ServiceLookupResponse fback;
  EXPECT_TRUE(parse_service_lookup_response(fbody, fback));
  EXPECT_FALSE(parse_service_lookup_response(with_line(fbody, "last_seen", "0"), fback));
  EXPECT_FALSE(parse_service_lookup_response(with_line(fbody, "provider", "-"), fback));
  ServiceLookupResponse none = found;
  none.found = false;
  const std::string nbody = format_service_lookup_response(none);
  EXPECT_NE(nbody.find("found=0\nprovider=-\nip=-\nport=0\n"), std::string::npos);
  EXPECT_TRUE(parse_service_lookup_response(with_line(nbody, "last_seen", "0"), fback));
}

TEST(LookupRecords, SourceRankAndPathKey) {
  LookupResponse a;
  a.source = "soft";
  EXPECT_EQ(route_source_rank(a), 99);
  a.live = true;
  EXPECT_EQ(route_source_rank(a), 1);
  a.live = false;
  a.source = "bootstrap";
  EXPECT_EQ(route_source_rank(a), 2);
  a.source = "peer";
  EXPECT_EQ(route_source_rank(a), 3);
  EXPECT_EQ(lookup_path_key("q", "o", "1.2.3.4", 5, "peer"), "q\no\n1.2.3.4\n5\npeer");
}

}  // namespace
}  // namespace node
