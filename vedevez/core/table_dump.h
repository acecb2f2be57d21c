#pragma once
// Printing finance tables for the console's table commands.

#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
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
// Writes dump_table's text of the finance database at `database` to `out`
// as it is read, a chunk at a time, without an engine: nothing in the node
// directory is created or written (open_database_read_only). A file that
// no connection has open is read as it lies while no other connection can
// open it. False, with nothing written, when the file is missing, another
// connection holds it without its -wal, a rollback journal lies beside it,
// a table to print is missing or the schema is older than the engine's
// start makes it: the engine's start is then needed first. Throws
// "unknown table: " + name before anything is opened, and `SqliteError`
// (what was read before it stays written).
[[nodiscard]] bool dump_table_read_only(const std::filesystem::path& database,
                                        std::string_view name, std::string_view masked_key_owner,
                                        std::ostream& out);
// Prints "\n=== name ===\n", the column names and every row joined by " | ",
// or "(empty)". Amount columns (names ending "_minor", "amount_atoms",
// "rate_numerator") print with eight decimals, "rate_denominator" as 1,
// NULL as "NULL". Throws "unknown table: " for a name outside the list.
void print_table(sqlite3* db, std::string_view table, std::ostream& out,
                 std::string_view masked_key_owner = {});

inline constexpr std::string_view kMaskedValue = "********";

}  // namespace vedevez
