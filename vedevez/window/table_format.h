#pragma once
// How the finance window's table views write their cells: dates in local
// time, amounts in minor units, the per-list rules, column widths and the
// trimmed query that keys the paging maps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vedevez {

inline constexpr int kTableRowsPerPage = 20;

// Unix seconds in local time as "%d.%m.%Y %H:%M:%S".
std::string format_local_datetime(std::int64_t seconds);

// The query without trailing ";" and white space.
std::string trim_table_query(std::string_view query);

// 9 pixels a UTF-16 code unit of the heading and 28 more, within 100..260.
int table_column_width(std::string_view heading);

// One cell of list `list_id` in column `name`: "NULL" for NULL, else by
// the first rule that applies (amounts for "_minor", "amount_atoms",
// "rate_numerator" and "rate" in 1902; dates for "requested_at" in 1907;
// "1" for "rate_denominator"; "yes"/"no" for "enabled" in 1905 and 1906),
// else the stored text. `integer` is the value read as a 64-bit integer.
std::string format_table_cell(int list_id, std::string_view name, bool is_null,
                              std::int64_t integer, std::string_view text);

// A node id for the context tool: 32 hexadecimal digits, or any value
// under a heading that contains "node_id".
bool is_node_id_value(std::string_view value, std::string_view heading);

}  // namespace vedevez
