#pragma once
// Checks of identifiers received from users and peers, the strtoll-style
// integer reader of the finance texts, the whole-number reader of command
// arguments, and two small text functions. All character classes are
// ASCII: a byte of 128 or more is never a letter.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vedevez {

inline constexpr std::size_t kMaxIdLength = 128;
inline constexpr std::size_t kMaxPlainIdLength = 80;

// 1 to `max_length` bytes of ASCII letters, digits and - . / : _
bool is_identifier(std::string_view text, std::size_t max_length);
// Throws std::runtime_error "invalid " + label unless `text` is an
// identifier of at most 128 bytes.
void require_identifier(std::string_view text, std::string_view label);
// Exactly 32 hexadecimal digits of either case.
bool is_hex_node_id(std::string_view text);
// A node's id as nodes write it: exactly 32 lower-case hexadecimal digits.
// Every id that money or a request goes to has this form.
bool is_lower_hex_node_id(std::string_view text);
// Throws std::runtime_error "invalid " + label unless `text` is a node id
// of that form.
void require_node_id(std::string_view text, std::string_view label);
// The refusal of the own id where a partner node is asked for.
inline constexpr std::string_view kOwnNodePartner =
    "The partner is this node itself; choose another node / Партнёр — эта же нода; выберите "
    "другую";
// require_node_id, and then label + " is this node's own id" when `text`
// equals `self`.
void require_peer_node_id(std::string_view text, std::string_view self, std::string_view label);
// 1 to 80 bytes of ASCII letters, digits, hyphen and underscore.
bool is_plain_id(std::string_view text);

struct LeadingInteger {
  std::int64_t value = 0;
  std::size_t used = 0;  // bytes taken, leading white space and sign included
};
// Reads base 10 the way strtoll does in the C locale: optional white space
// (blank, TAB, LF, VT, FF, CR), an optional sign, then digits up to the
// first non-digit. nullopt when there is no digit or the value leaves the
// signed 64-bit range.
std::optional<LeadingInteger> read_leading_int64(std::string_view text);
// A whole number as a command takes it: digits alone, 0 to `max`. nullopt
// for anything else (a sign, a blank, more after the digits, no digit, a
// value beyond `max`).
std::optional<std::int64_t> read_whole_number(
    std::string_view text, std::int64_t max = std::numeric_limits<std::int64_t>::max());
// read_whole_number of a command's argument; anything else throws
// std::runtime_error(`failure`), the command's usage text. The one reader of
// whole-number words for every front end.
std::int64_t require_whole_number(std::string_view text, std::string_view failure,
                                  std::int64_t max = std::numeric_limits<std::int64_t>::max());

// ASCII and Russian capital letters made small; every other byte unchanged.
std::string lowercase_utf8(std::string_view text);
// Words from `first` on, joined by blanks; an empty word adds nothing while
// the result is still empty.
std::string join_words_from(const std::vector<std::string>& words, std::size_t first);

}  // namespace vedevez
