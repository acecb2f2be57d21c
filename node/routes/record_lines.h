#pragma once
// Pieces shared by the routing bodies' codecs.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace node {

// Each key (with its "=") and value, joined by "\n", none after the last.
std::string join_record_lines(
    std::initializer_list<std::pair<std::string_view, std::string>> lines);

// 16..160 characters: query, resolve, punch and circuit ids, tickets.
bool is_record_id(std::string_view text);

}  // namespace node
