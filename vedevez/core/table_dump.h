#pragma once
// Printing finance tables for the console's table commands.

#include <ostream>
#include <span>
#include <string_view>

struct sqlite3;

namespace vedevez {

// The tables the console may print, in printing order.
std::span<const std::string_view> known_tables();

// Prints `name` (one of known_tables(), exactly) or every known table for
// "all". Throws std::runtime_error "unknown table: " + name, or SqliteError.
// The key values of `masked_key_owner`'s rows of node_keys print as
// kMaskedValue unless it is empty.
void dump_table(sqlite3* db, std::string_view name, std::ostream& out,
                std::string_view masked_key_owner = {});
// Prints "\n=== name ===\n", the column names and every row joined by " | ",
// or "(empty)". Amount columns (names ending "_minor", "amount_atoms",
// "rate_numerator") print with eight decimals, "rate_denominator" as 1,
// NULL as "NULL". Throws "unknown table: " for a name outside the list.
void print_table(sqlite3* db, std::string_view table, std::ostream& out,
                 std::string_view masked_key_owner = {});

inline constexpr std::string_view kMaskedValue = "********";

}  // namespace vedevez
