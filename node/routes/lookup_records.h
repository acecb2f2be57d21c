#pragma once
// The bodies of the overlay's routing messages: ROUTING/LOOKUP_REQUEST and
// LOOKUP_RESPONSE, ROUTING/RESOLVE_REQUEST and RESOLVE_RESPONSE, and
// CONTROL/SERVICE_LOOKUP_REQUEST and SERVICE_LOOKUP_RESPONSE. Each body is
// "key=value" lines in a fixed order joined by "\n", none after the last.
// Parsers read the lines with the record-field codec and never throw: they
// return false when any rule of the record fails.

#include <cstdint>
#include <string>
#include <string_view>

namespace node {

// Query and resolve ids: 16..160 characters.
inline constexpr std::size_t kMinQueryIdLength = 16;
inline constexpr std::size_t kMaxQueryIdLength = 160;
inline constexpr std::size_t kMaxLookupPurposeLength = 64;
inline constexpr std::int32_t kMaxLookupForwardLimit = 8;
inline constexpr std::size_t kMaxLookupSourceLength = 32;
inline constexpr std::size_t kMaxResolveReasonLength = 96;

struct LookupRequest {
  std::string query_id;
  std::string origin;
  std::string target;
  std::string purpose;
  std::int32_t forwarded = 0;
  std::int32_t forward_limit = 5;
  std::uint64_t created_at = 0;
};

struct LookupResponse {
  std::string query_id;
  std::string origin;
  std::string target;
  std::string observer;
  bool found = false;
  std::string ip;
  std::int32_t port = 0;
  std::uint64_t last_seen = 0;
  bool live = false;
  std::string source;  // "runtime", "bootstrap", "peer", "soft" or "none"
};

// A lookup response as the starting node keeps it.
struct LookupAnswer : LookupResponse {
  std::string received_via;  // the neighbour it came from; own id for local ones
};

struct ResolveRequest {
  std::string resolve_id;
  std::string query_id;
  std::string origin;
  std::string target;
  std::string observer;
  std::string ip;
  std::int32_t port = 0;
  std::string source;  // "runtime", "bootstrap" or "peer"
  std::int64_t created_at = 0;
};

struct ResolveResponse {
  std::string resolve_id;
  std::string origin;
  std::string target;
  bool success = false;
  std::string reason;  // at most 96 characters
};

struct ServiceLookupRequest {
  std::string query_id;
  std::string origin;
  std::string capability;
  std::uint64_t created_at = 0;
};

struct ServiceLookupResponse {
  std::string query_id;
  std::string origin;
  std::string observer;
  std::string capability;
  bool found = false;
  std::string provider;
  std::string ip;
  std::int32_t port = 0;
  std::uint64_t last_seen = 0;
};

std::string format_lookup_request(const LookupRequest& request);
[[nodiscard]] bool parse_lookup_request(std::string_view payload, LookupRequest& request);
// A not-found response is written with ip "-" and port 0.
std::string format_lookup_response(const LookupResponse& response);
// When not found, ip and port are not read (they stay empty and 0).
[[nodiscard]] bool parse_lookup_response(std::string_view payload, LookupResponse& response);

std::string format_resolve_request(const ResolveRequest& request);
[[nodiscard]] bool parse_resolve_request(std::string_view payload, ResolveRequest& request);
std::string format_resolve_response(const ResolveResponse& response);
[[nodiscard]] bool parse_resolve_response(std::string_view payload, ResolveResponse& response);

std::string format_service_lookup_request(const ServiceLookupRequest& request);
[[nodiscard]] bool parse_service_lookup_request(std::string_view payload,
                                                ServiceLookupRequest& request);
// A not-found response is written with provider and ip "-" and port 0.
std::string format_service_lookup_response(const ServiceLookupResponse& response);
[[nodiscard]] bool parse_service_lookup_response(std::string_view payload,
                                                 ServiceLookupResponse& response);

// The key under which a path node remembers where a lookup answer came
// from: query id, observer, ip, decimal port and source joined by "\n".
std::string lookup_path_key(std::string_view query_id, std::string_view observer,
                            std::string_view ip, std::int32_t port, std::string_view source);

// 1 for a live answer, else 2 for "bootstrap", 3 for "peer", 99 otherwise.
int route_source_rank(const LookupResponse& answer);

}  // namespace node
