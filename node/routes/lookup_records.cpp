// Codecs of the lookup, resolve and service lookup bodies.

#include "node/routes/lookup_records.h"

#include <initializer_list>
#include <map>
#include <optional>
#include <utility>

#include "node/core/packet.h"
#include "node/core/packet_dispatcher.h"
#include "node/core/text_util.h"
#include "node/routes/record_lines.h"

namespace node {
namespace {

using Fields = std::map<std::string, std::string>;

std::string flag(bool on) { return on ? "1" : "0"; }

std::optional<bool> read_flag(const Fields& fields, std::string_view key) {
  const std::string value = get_record_field(fields, key);
  if (value == "1") return true;
  if (value == "0") return false;
  return std::nullopt;
}

// A non-negative 64-bit decimal.
std::optional<std::uint64_t> read_unsigned(const Fields& fields, std::string_view key) {
  const std::optional<std::int64_t> value = parse_int64_field(get_record_field(fields, key));
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

bool is_port(std::int32_t port) { return port >= 1 && port <= 65535; }

}  // namespace

std::string format_lookup_request(const LookupRequest& r) {
  return join_record_lines({{"query_id=", r.query_id},
                     {"origin=", r.origin},
                     {"target=", r.target},
                     {"purpose=", r.purpose},
                     {"forwarded=", std::to_string(r.forwarded)},
                     {"forward_limit=", std::to_string(r.forward_limit)},
                     {"created_at=", std::to_string(r.created_at)}});
}

bool parse_lookup_request(std::string_view payload, LookupRequest& request) {
  const Fields f = parse_record_fields(payload);
  LookupRequest r;
  r.query_id = get_record_field(f, "query_id");
  r.origin = get_record_field(f, "origin");
  r.target = get_record_field(f, "target");
  r.purpose = get_record_field(f, "purpose");
  const std::optional<std::int32_t> forwarded = parse_int_field(get_record_field(f, "forwarded"));
  const std::optional<std::int32_t> limit = parse_int_field(get_record_field(f, "forward_limit"));
  const std::optional<std::uint64_t> created = read_unsigned(f, "created_at");
  if (!is_record_id(r.query_id) || !is_node_id(r.origin) || !is_node_id(r.target) ||
      r.purpose.empty() || r.purpose.size() > kMaxLookupPurposeLength) {
    return false;
  }
  const auto in_range = [](const std::optional<std::int32_t>& v) {
    return v && *v >= 0 && *v <= kMaxLookupForwardLimit;
  };
  if (!in_range(forwarded) || !in_range(limit) || !created || *created == 0) return false;
  r.forwarded = *forwarded;
  r.forward_limit = *limit;
  r.created_at = *created;
  request = std::move(r);
  return true;
}

std::string format_lookup_response(const LookupResponse& r) {
  return join_record_lines({{"query_id=", r.query_id},
                     {"origin=", r.origin},
                     {"target=", r.target},
                     {"observer=", r.observer},
                     {"found=", flag(r.found)},
                     {"ip=", r.found ? r.ip : "-"},
                     {"port=", std::to_string(r.found ? r.port : 0)},
                     {"last_seen=", std::to_string(r.last_seen)},
                     {"live=", flag(r.live)},
                     {"source=", r.source}});
}

bool parse_lookup_response(std::string_view payload, LookupResponse& response) {
  const Fields f = parse_record_fields(payload);
  LookupResponse r;
  r.query_id = get_record_field(f, "query_id");
  r.origin = get_record_field(f, "origin");
  r.target = get_record_field(f, "target");
  r.observer = get_record_field(f, "observer");
  r.source = get_record_field(f, "source");
  const std::optional<bool> found = read_flag(f, "found");
  const std::optional<bool> live = read_flag(f, "live");
  const std::optional<std::uint64_t> last_seen = read_unsigned(f, "last_seen");
  if (!is_record_id(r.query_id) || !is_node_id(r.origin) || !is_node_id(r.target) ||
      !is_node_id(r.observer) || !found || !live || !last_seen || r.source.empty() ||
      r.source.size() > kMaxLookupSourceLength) {
    return false;
  }
  r.found = *found;
  r.live = *live;
  r.last_seen = *last_seen;
  if (r.found) {
    r.ip = get_record_field(f, "ip");
    const std::optional<std::int32_t> port = parse_int_field(get_record_field(f, "port"));
    if (!is_ip_literal(r.ip) || !port || !is_port(*port)) return false;
    r.port = *port;
  }
  response = std::move(r);
  return true;
}

std::string format_resolve_request(const ResolveRequest& r) {
  return join_record_lines({{"resolve_id=", r.resolve_id},
                     {"query_id=", r.query_id},
                     {"origin=", r.origin},
                     {"target=", r.target},
                     {"observer=", r.observer},
                     {"ip=", r.ip},
                     {"port=", std::to_string(r.port)},
                     {"source=", r.source},
                     {"created_at=", std::to_string(r.created_at)}});
}

bool parse_resolve_request(std::string_view payload, ResolveRequest& request) {
  const Fields f = parse_record_fields(payload);
  ResolveRequest r;
  r.resolve_id = get_record_field(f, "resolve_id");
  r.query_id = get_record_field(f, "query_id");
  r.origin = get_record_field(f, "origin");
  r.target = get_record_field(f, "target");
  r.observer = get_record_field(f, "observer");
  r.ip = get_record_field(f, "ip");
  r.source = get_record_field(f, "source");
  const std::optional<std::int32_t> port = parse_int_field(get_record_field(f, "port"));
  const std::optional<std::int64_t> created = parse_int64_field(get_record_field(f, "created_at"));
  if (!is_record_id(r.resolve_id) || !is_record_id(r.query_id) || !is_node_id(r.origin) ||
      !is_node_id(r.target) || !is_node_id(r.observer) || !is_ip_literal(r.ip) || !port ||
      !is_port(*port) ||
      (r.source != "runtime" && r.source != "bootstrap" && r.source != "peer") || !created ||
      *created == 0) {
    return false;
  }
  r.port = *port;
  r.created_at = *created;
  request = std::move(r);
  return true;
}

std::string format_resolve_response(const ResolveResponse& r) {
  return join_record_lines({{"resolve_id=", r.resolve_id},
                     {"origin=", r.origin},
                     {"target=", r.target},
                     {"success=", flag(r.success)},
                     {"reason=", r.reason}});
}

bool parse_resolve_response(std::string_view payload, ResolveResponse& response) {
  const Fields f = parse_record_fields(payload);
  ResolveResponse r;
  r.resolve_id = get_record_field(f, "resolve_id");
  r.origin = get_record_field(f, "origin");
  r.target = get_record_field(f, "target");
  r.reason = get_record_field(f, "reason");
  const std::optional<bool> success = read_flag(f, "success");
  if (!is_record_id(r.resolve_id) || !is_node_id(r.origin) || !is_node_id(r.target) || !success ||
      r.reason.size() > kMaxResolveReasonLength) {
    return false;
  }
  r.success = *success;
  response = std::move(r);
  return true;
}

std::string format_service_lookup_request(const ServiceLookupRequest& r) {
  return join_record_lines({{"query_id=", r.query_id},
                     {"origin=", r.origin},
                     {"capability=", r.capability},
                     {"created_at=", std::to_string(r.created_at)}});
}

bool parse_service_lookup_request(std::string_view payload, ServiceLookupRequest& request) {
  const Fields f = parse_record_fields(payload);
  ServiceLookupRequest r;
  r.query_id = get_record_field(f, "query_id");
  r.origin = get_record_field(f, "origin");
  r.capability = get_record_field(f, "capability");
  const std::optional<std::uint64_t> created = read_unsigned(f, "created_at");
  if (!is_record_id(r.query_id) || !is_node_id(r.origin) || !is_capability_name(r.capability) ||
      !created || *created == 0) {
    return false;
  }
  r.created_at = *created;
  request = std::move(r);
  return true;
}

std::string format_service_lookup_response(const ServiceLookupResponse& r) {
  return join_record_lines({{"query_id=", r.query_id},
                     {"origin=", r.origin},
                     {"observer=", r.observer},
                     {"capability=", r.capability},
                     {"found=", flag(r.found)},
                     {"provider=", r.found ? r.provider : "-"},
                     {"ip=", r.found ? r.ip : "-"},
                     {"port=", std::to_string(r.found ? r.port : 0)},
                     {"last_seen=", std::to_string(r.last_seen)}});
}

bool parse_service_lookup_response(std::string_view payload, ServiceLookupResponse& response) {
  const Fields f = parse_record_fields(payload);
  ServiceLookupResponse r;
  r.query_id = get_record_field(f, "query_id");
  r.origin = get_record_field(f, "origin");
  r.observer = get_record_field(f, "observer");
  r.capability = get_record_field(f, "capability");
  const std::optional<bool> found = read_flag(f, "found");
  const std::optional<std::uint64_t> last_seen = read_unsigned(f, "last_seen");
  if (!is_record_id(r.query_id) || !is_node_id(r.origin) || !is_node_id(r.observer) ||
      !is_capability_name(r.capability) || !found || !last_seen) {
    return false;
  }
  r.found = *found;
  r.last_seen = *last_seen;
  if (r.found) {
    r.provider = get_record_field(f, "provider");
    r.ip = get_record_field(f, "ip");
    const std::optional<std::int32_t> port = parse_int_field(get_record_field(f, "port"));
    if (!is_node_id(r.provider) || !is_ip_literal(r.ip) || !port || !is_port(*port) ||
        r.last_seen == 0) {
      return false;
    }
    r.port = *port;
  }
  response = std::move(r);
  return true;
}

std::string lookup_path_key(std::string_view query_id, std::string_view observer,
                            std::string_view ip, std::int32_t port, std::string_view source) {
  std::string key(query_id);
  key.append("\n").append(observer).append("\n").append(ip).append("\n");
  key.append(std::to_string(port)).append("\n").append(source);
  return key;
}

int route_source_rank(const LookupResponse& answer) {
  if (answer.live) return 1;
  if (answer.source == "bootstrap") return 2;
  if (answer.source == "peer") return 3;
  return 99;
}

}  // namespace node
