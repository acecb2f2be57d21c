#pragma once
// One string field out of a small flat JSON text (mail files, manifests).

#include <optional>
#include <string>
#include <string_view>

namespace vedevez {

// The decoded string after the first `"name"` anywhere in the text, its
// next ":" and the next double quote. Escapes \" \/ \\ \b \f \n \r \t are
// decoded; any other escape (\u included) or a missing closing quote gives
// nullopt. Never throws.
std::optional<std::string> json_string_field(std::string_view json, std::string_view name);

}  // namespace vedevez
