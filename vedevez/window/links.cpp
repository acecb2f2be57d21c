// The "kiv://" link grammar. A pay link takes five optional keys in any
// order (and a short form "kiv://pay=AMOUNT"); buy, chat and mail take
// exactly their two keys. Keys and values are '+'- and percent-decoded.

#include "vedevez/window/links.h"

#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/window/gui_text.h"

namespace vedevez {
namespace {

constexpr std::string_view kScheme = "kiv://";

using Query = std::map<std::string, std::string>;

// Splits at '&' and decodes each key=value; a repeated key, a part without
// '=' or a trailing '&' is invalid.
Query parse_query(std::string_view query) {
  Query result;
  if (query.empty()) return result;
  if (query.back() == '&') throw make_invalid_link_error();
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view part = query.substr(start, end - start);
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos) throw make_invalid_link_error();
    std::string key = decode_link_value(part.substr(0, equals));
    std::string value = decode_link_value(part.substr(equals + 1));
    if (!result.emplace(std::move(key), std::move(value)).second) throw make_invalid_link_error();
    start = end + 1;
  }
  return result;
}

std::string value_of(const Query& query, const std::string& key) {
  const auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

}  // namespace

std::string decode_link_value(std::string_view text) {
  std::string plus(text);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  std::optional<std::string> decoded = base::percent_decode(plus);
  if (!decoded || !is_valid_utf8(*decoded)) throw make_invalid_link_error();
  for (const char c : *decoded) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F) {
      throw make_invalid_link_error();
    }
  }
  return std::move(*decoded);
}

std::optional<VedevezLink> parse_pay_link(std::string_view text) {
  if (!text.starts_with(kScheme)) return std::nullopt;
  const std::string_view body = text.substr(kScheme.size());
  std::string query;
  if (body == "pay" || body == "pay/") {
  } else if (body.starts_with("pay=")) {
    query = "amount=" + std::string(body.substr(4));
  } else if (body.starts_with("pay?")) {
    query = std::string(body.substr(4));
  } else if (body.starts_with("pay/?")) {
    query = std::string(body.substr(5));
  } else {
    return std::nullopt;
  }
  static const std::map<std::string, std::size_t> kLimits = {
      {"amount", 128}, {"currency", 128}, {"receiver", 128}, {"good", 2048}, {"quantity", 256}};
  const Query values = parse_query(query);
  for (const auto& [key, value] : values) {
    const auto limit = kLimits.find(key);
    if (limit == kLimits.end() || value.size() > limit->second) throw make_invalid_link_error();
  }
  VedevezLink link;
  link.kind = "pay";
  link.amount = value_of(values, "amount");
  link.currency = value_of(values, "currency");
  link.receiver = value_of(values, "receiver");
  link.good = value_of(values, "good");
  link.quantity_text = value_of(values, "quantity");
  return link;
}

VedevezLink open_link(std::string_view text) {
  if (text.size() > kMaxLinkBytes || text.size() < kScheme.size() || !text.starts_with(kScheme) ||
      text.find('#') != std::string_view::npos) {
    throw make_invalid_link_error();
  }
  if (std::optional<VedevezLink> pay = parse_pay_link(text)) return std::move(*pay);
  const std::size_t question = text.find('?', kScheme.size());
  if (question == std::string_view::npos) throw make_invalid_link_error();
  std::string_view command = text.substr(kScheme.size(), question - kScheme.size());
  if (command.ends_with('/')) command.remove_suffix(1);
  if (command != "buy" && command != "chat" && command != "mail") {
    throw std::runtime_error(std::string(kUnsupportedLinkText));
  }
  const Query values = parse_query(text.substr(question + 1));
  if (values.size() != 2) throw make_invalid_link_error();
  VedevezLink link;
  link.kind = std::string(command);
  if (command == "buy") {
    if (!values.contains("good") || !values.contains("quantity")) throw make_invalid_link_error();
    link.good = values.at("good");
    if (!is_identifier(link.good, 128)) throw make_invalid_link_error();
    link.quantity = parse_positive_count(values.at("quantity"));
  } else {
    if (!values.contains("node_id") || !values.contains("message")) {
      throw make_invalid_link_error();
    }
    link.node_id = values.at("node_id");
    link.message = values.at("message");
    if (!is_hex_node_id(link.node_id) || link.message.size() > kMaxLinkMessageBytes) {
      throw make_invalid_link_error();
    }
  }
  return link;
}

std::string pay_link_memo(const VedevezLink& link) {
  std::string memo;
  if (!link.good.empty()) memo = "good=" + link.good;
  if (!link.quantity_text.empty()) {
    if (!memo.empty()) memo += "\n";
    memo += "quantity=" + link.quantity_text;
  }
  return memo;
}

}  // namespace vedevez
