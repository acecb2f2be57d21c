#pragma once
// Finance containers and their one text form "KIV-VEDEVEZ/1": a tag line,
// the header lines container_id, type, from_node, to_node and created_at
// (values written raw), then one "name=value" line per field in byte-wise
// name order with the value percent-encoded. Every line ends with LF.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace vedevez {

inline constexpr std::string_view kContainerTag = "KIV-VEDEVEZ/1";
inline constexpr std::size_t kMaxContainerTypeLength = 40;
inline constexpr std::size_t kMaxFieldNameLength = 64;

struct Container {
  std::string container_id;
  std::string type;
  std::string from_node;
  std::string to_node;
  std::int64_t created_at = 0;
  std::map<std::string, std::string> fields;  // values are any bytes

  bool operator==(const Container&) const = default;
};

// Unreserved bytes (letters, digits, - . _ ~) stay, the rest become "%XX";
// decoding fails on a "%" without two hexadecimal digits and leaves "+".
using base::percent_decode;
using base::percent_encode;

// Never fails and checks nothing: a container whose header values are not
// identifiers, or whose fields repeat a header name, writes a text that
// parse_container refuses.
std::string write_container(const Container& container);
// nullopt for any text that is not a well-formed container.
std::optional<Container> parse_container(std::string_view text);

// The field's value; throws std::runtime_error "missing field: " + name when
// it is absent or empty.
const std::string& required_field(const Container& container, const std::string& name);
// The field as a whole signed 64-bit decimal number (leading white space and
// sign allowed); throws std::runtime_error "invalid number: " + name.
std::int64_t integer_field(const Container& container, const std::string& name);

}  // namespace vedevez
