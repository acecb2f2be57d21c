// Codecs of the punch datagram, the punch request and ready bodies and the
// circuit record.

#include "node/routes/punch_records.h"

#include <charconv>
#include <utility>

#include "node/core/packet.h"
#include "node/core/text_util.h"
#include "node/routes/record_lines.h"

namespace node {
namespace {

// "name=value" lines split at "\n", each handed to `take` as views in the
// order they come: lines without "=" or starting with "=" are skipped,
// nothing is trimmed.
template <typename Take>
void for_each_plain_line(std::string_view text, Take&& take) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos && eq != 0) take(line.substr(0, eq), line.substr(eq + 1));
    start = end + 1;
  }
}

// The lines as fields: the first value of a name wins.
PunchFields parse_plain_lines(std::string_view text) {
  PunchFields fields;
  for_each_plain_line(text, [&](std::string_view name, std::string_view value) {
    if (fields.find(name) == fields.end()) fields.emplace(name, value);
  });
  return fields;
}

// The header's lines after the tag line; nullopt when the tag line is not
// the tag exactly.
std::optional<std::string_view> punch_header_lines(std::string_view header) {
  const std::size_t first_end = header.find('\n');
  if (first_end == std::string_view::npos || header.substr(0, first_end) != kPunchTag) {
    return std::nullopt;
  }
  return header.substr(first_end + 1);
}

// Digits only (an optional "-" first when `allow_sign`), the whole text.
template <typename Int>
std::optional<Int> read_whole_decimal(std::string_view text, bool allow_sign) {
  if (text.empty() || (!allow_sign && text.front() == '-')) return std::nullopt;
  Int value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string format_punch_record(const PunchRecord& r, std::string_view side) {
  const std::string s(side);
  return join_record_lines({{"punch_id=", r.punch_id},
                     {"origin=", r.origin},
                     {"target=", r.target},
                     {s + "_ip=", r.host},
                     {s + "_port=", std::to_string(r.port)},
                     {s + "_ticket=", r.ticket},
                     {"created_at=", std::to_string(r.created_at)}});
}

bool parse_punch_record(std::string_view body, std::string_view side, PunchRecord& out) {
  const std::map<std::string, std::string> f = parse_record_fields(body);
  const std::string s(side);
  PunchRecord r;
  r.punch_id = get_record_field(f, "punch_id");
  r.origin = get_record_field(f, "origin");
  r.target = get_record_field(f, "target");
  r.host = get_record_field(f, s + "_ip");
  r.ticket = get_record_field(f, s + "_ticket");
  const std::optional<std::int32_t> port = parse_port_text(get_record_field(f, s + "_port"));
  const std::optional<std::int64_t> created = parse_int64_field(get_record_field(f, "created_at"));
  if (!is_record_id(r.punch_id) || !is_node_id(r.origin) || !is_node_id(r.target) ||
      !is_ip_literal(r.host) || !is_record_id(r.ticket) || !port || !created || *created == 0) {
    return false;
  }
  r.port = *port;
  r.created_at = *created;
  out = std::move(r);
  return true;
}

}  // namespace

std::string format_punch_datagram(const PunchFields& fields, std::string_view payload) {
  std::string out(kPunchTag);
  out += '\n';
  for (const auto& [name, value] : fields) {
    if (name == "payload_size") continue;
    out.append(name).append("=").append(value).append("\n");
  }
  out.append("payload_size=").append(std::to_string(payload.size())).append("\n\n");
  out.append(payload);
  return out;
}

PunchFields parse_punch_datagram(std::string_view header) {
  const std::optional<std::string_view> lines = punch_header_lines(header);
  return lines ? parse_plain_lines(*lines) : PunchFields{};
}

std::string get_punch_field(const PunchFields& fields, std::string_view name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

std::string_view PunchDatagramView::field(std::string_view name) const {
  for (const auto& [n, value] : fields) {
    if (n == name) return value;
  }
  return {};
}

bool read_punch_datagram_view(std::string_view data, PunchDatagramView& out) {
  out.fields.clear();
  out.payload = {};
  if (data.size() < 2) return false;
  const std::size_t end = data.find("\n\n");
  if (end == std::string_view::npos) return false;
  const std::optional<std::string_view> lines = punch_header_lines(data.substr(0, end));
  if (!lines) return false;
  for_each_plain_line(*lines, [&](std::string_view name, std::string_view value) {
    out.fields.emplace_back(name, value);
  });
  if (out.fields.empty()) return false;
  const std::optional<std::uint64_t> size =
      read_whole_decimal<std::uint64_t>(out.field("payload_size"), false);
  const std::string_view rest = data.substr(end + 2);
  if (!size || *size != rest.size()) {
    out.fields.clear();
    return false;
  }
  out.payload = rest;
  return true;
}

std::optional<PunchDatagram> read_punch_datagram(std::string_view data) {
  PunchDatagramView view;
  if (!read_punch_datagram_view(data, view)) return std::nullopt;
  PunchDatagram datagram;
  // The first value of a name wins.
  for (const auto& [name, value] : view.fields) datagram.fields.emplace(name, value);
  datagram.payload = std::string(view.payload);
  return datagram;
}

std::optional<std::int32_t> parse_port_text(std::string_view text) {
  const std::optional<std::int32_t> port = read_whole_decimal<std::int32_t>(text, false);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return port;
}

std::string format_punch_request(const PunchRecord& request) {
  return format_punch_record(request, "origin");
}

std::string format_punch_ready(const PunchRecord& ready) {
  return format_punch_record(ready, "target");
}

bool parse_punch_request(std::string_view body, PunchRecord& request) {
  return parse_punch_record(body, "origin", request);
}

bool parse_punch_ready(std::string_view body, PunchRecord& ready) {
  return parse_punch_record(body, "target", ready);
}

std::string format_circuit_record(const CircuitRecord& r) {
  return "circuit_id=" + r.circuit_id + "\norigin=" + r.origin + "\ntarget=" + r.target +
         "\ncreated_at=" + std::to_string(r.created_at);
}

bool parse_circuit_record(std::string_view text, CircuitRecord& record) {
  const PunchFields f = parse_plain_lines(text);
  CircuitRecord r;
  r.circuit_id = get_punch_field(f, "circuit_id");
  r.origin = get_punch_field(f, "origin");
  r.target = get_punch_field(f, "target");
  const std::optional<std::int64_t> created =
      read_whole_decimal<std::int64_t>(get_punch_field(f, "created_at"), true);
  if (!is_record_id(r.circuit_id) || !is_node_id(r.origin) || !is_node_id(r.target) || !created ||
      *created == 0) {
    return false;
  }
  r.created_at = *created;
  record = std::move(r);
  return true;
}

}  // namespace node
