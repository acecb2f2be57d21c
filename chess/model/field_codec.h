#pragma once
// The field codec every chess message shares: fields cut at "|", "%XX"
// escapes of LF, CR, "%" and "|" in free text, "0"/"1" flags, whole-field
// decimal numbers and lowercase hexadecimal text fields.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chess {

inline constexpr char kFieldSeparator = '|';

// Number of fields `text` cuts into: one more than its "|" count.
std::size_t count_fields(std::string_view text);
// The fields of `text`, empty ones kept (at either end too). The views
// point into `text`. Callers check count_fields first to bound the work.
std::vector<std::string_view> split_fields(std::string_view text);
// `text` without one carriage return at its very end.
std::string_view drop_final_cr(std::string_view text);
// Joins `fields` with "|", none at either end.
std::string join_fields(const std::vector<std::string>& fields);

// LF, CR, "%" and "|" become "%0A", "%0D", "%25", "%7C"; other bytes stay.
std::string escape_field(std::string_view bytes);
// "%" and two hexadecimal digits of either case stand for that byte; any
// other "%" makes the field invalid (nullopt).
std::optional<std::string> unescape_field(std::string_view field);

// Exactly "0" or "1".
std::optional<bool> parse_flag(std::string_view field);
std::string_view flag_text(bool value);

// Signed number fields are read with parse_int64_text (chess_defaults.h).
// Decimal digits only, filling the whole field, within the unsigned 64-bit
// range.
std::optional<std::uint64_t> parse_uint64_text(std::string_view field);

// 1 to 256 bytes, none of them "|", CR or LF.
bool is_valid_field_text(std::string_view text);

// Lowercase hexadecimal, two digits per byte, high half first; empty for
// empty bytes.
std::string encode_hex_text(std::string_view bytes);
// An even number of hexadecimal digits of either case; an empty field
// gives an empty text; nullopt otherwise.
std::optional<std::string> decode_hex_text(std::string_view field);

}  // namespace chess
