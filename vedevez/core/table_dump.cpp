// Console table printing. Only names of the fixed list reach the SQL text.

#include "vedevez/core/table_dump.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

#include "vedevez/core/amount.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_database.h"

namespace vedevez {
namespace {

constexpr std::array<std::string_view, 49> kKnownTables = {
    "local_identity",
    "shops",
    "shop_items",
    "record_images",
    "catalog_shops",
    "catalog_items",
    "catalog_payment_options",
    "marketplace_searches",
    "marketplace_results",
    "marketplace_payment_options",
    "works",
    "work_items",
    "exchange_rates",
    "received_exchange_rates",
    "rate_requests",
    "rate_messages",
    "rate_versions",
    "rate_outbox",
    "orders",
    "order_items",
    "order_payment_options",
    "payment_authorizations",
    "transaction_rows",
    "issuer_balances",
    "asset_balances",
    "balance_reconciliations",
    "balance_reconciliation_replies",
    "activity_log_entries",
    "containers",
    "mail_inbox_state",
    "node_keys",
    "external_key_deliveries",
    "peer_relationships",
    "operations",
    "automation_events",
    "information_records",
    "information_incoming",
    "information_outgoing",
    "envelope_store",
    "vedevez_events",
    "backup_sessions",
    "backup_requests",
    "backup_inventory",
    "ic_profiles",
    "ic_profile_fields",
    "ic_messages",
    "ic_logs",
    "ic_contacts",
    "ic_outbox",
};

bool is_known_table(std::string_view name) {
  for (const std::string_view table : kKnownTables) {
    if (table == name) return true;
  }
  return false;
}

// Every table the dump of `name` reads is there, in its current form.
bool has_tables_to_print(sqlite3* db, std::string_view name) {
  if (!is_schema_current(db)) return false;
  const bool is_all = name == "all";
  for (const std::string_view table : kKnownTables) {
    if (!is_all && table != name) continue;
    if (!table_exists(db, table)) return false;
    if (table == "information_outgoing" && !table_exists(db, "information_outgoing_progress")) {
      return false;
    }
  }
  return true;
}

// What is printed goes on to `out` a chunk at a time, so the dump of a
// table of any size holds one chunk.
class ChunkedOutput : public std::streambuf {
 public:
  explicit ChunkedOutput(std::ostream& out) : out_(out), chunk_(kChunkSize) {
    setp(chunk_.data(), chunk_.data() + chunk_.size());
  }
  ChunkedOutput(const ChunkedOutput&) = delete;
  ChunkedOutput& operator=(const ChunkedOutput&) = delete;

  // Writes what the chunk holds to `out`; false when `out` failed.
  bool pass_on() {
    out_.write(pbase(), pptr() - pbase());
    setp(chunk_.data(), chunk_.data() + chunk_.size());
    return out_.good();
  }

 protected:
  int_type overflow(int_type c) override {
    if (!pass_on()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return pass_on() ? 0 : -1; }

 private:
  static constexpr std::size_t kChunkSize = std::size_t{256} << 10;
  std::ostream& out_;
  std::vector<char> chunk_;
};

bool is_amount_column(std::string_view name) {
  return name.ends_with("_minor") || name == "amount_atoms" || name == "rate_numerator";
}

}  // namespace

std::span<const std::string_view> known_tables() { return kKnownTables; }

void dump_table(sqlite3* db, std::string_view name, std::ostream& out,
                std::string_view masked_key_owner) {
  const bool is_all = name == "all";
  if (!is_all && !is_known_table(name))
    throw std::runtime_error("unknown table: " + std::string(name));
  for (const std::string_view table : kKnownTables) {
    if (is_all || table == name) print_table(db, table, out, masked_key_owner);
  }
}

bool dump_table_read_only(const std::filesystem::path& database, std::string_view name,
                          std::string_view masked_key_owner, std::ostream& out) {
  if (name != "all" && !is_known_table(name)) {
    throw std::runtime_error("unknown table: " + std::string(name));
  }
  std::error_code error;
  if (std::filesystem::symlink_status(database, error).type() ==
      std::filesystem::file_type::not_found) {
    return false;
  }
  Database db;
  if (open_database_read_only(db, database.string()) == ReadOnlyOpen::in_use) return false;
  // A rollback journal beside it is the engine's to recover; looked at
  // while no other connection can write one.
  std::filesystem::path journal = database;
  journal += "-journal";
  if (std::filesystem::symlink_status(journal, error).type() !=
      std::filesystem::file_type::not_found) {
    return false;
  }
  if (!has_tables_to_print(db.get(), name)) return false;
  // Each table is read once from start to end: a few pages kept suffice.
  exec_sql(db.get(), "PRAGMA cache_size=-256;");
  ChunkedOutput chunks(out);
  std::ostream text(&chunks);
  try {
    dump_table(db.get(), name, text, masked_key_owner);
  } catch (const SqliteError&) {
    // What was read stays printed, as when the engine prints.
    (void)chunks.pass_on();
    throw;
  }
  (void)chunks.pass_on();
  return true;
}

constexpr std::string_view kOutgoingWithProgress =
    "SELECT o.*, coalesce(p.next_part, 0) FROM information_outgoing o "
    "LEFT JOIN information_outgoing_progress p ON p.id = o.id ORDER BY o.rowid;";

void print_table(sqlite3* db, std::string_view table, std::ostream& out,
                 std::string_view masked_key_owner) {
  // The name goes into the SQL text, so only the fixed list may pass.
  if (!is_known_table(table)) throw std::runtime_error("unknown table: " + std::string(table));
  out << "\n=== " << table << " ===\n";
  // A transfer's progress lives in a small row of its own (writing the
  // transfer row would rewrite its cipher); its next_part shows the larger.
  const bool is_outgoing = table == "information_outgoing";
  Statement statement(db, is_outgoing ? std::string(kOutgoingWithProgress)
                                      : "SELECT * FROM " + std::string(table) + ";");
  const int count = statement.column_count() - (is_outgoing ? 1 : 0);
  // How each column prints, found once from its name.
  enum class Cell { text, amount, denominator, key, next_part };
  std::vector<Cell> cells(static_cast<std::size_t>(count), Cell::text);
  int owner_column = -1;
  const bool is_masking = table == "node_keys" && !masked_key_owner.empty();
  for (int i = 0; i < count; ++i) {
    const std::string name = statement.column_name(i);
    out << (i > 0 ? " | " : "") << name;
    Cell& cell = cells[static_cast<std::size_t>(i)];
    if (is_amount_column(name)) {
      cell = Cell::amount;
    } else if (name == "rate_denominator") {
      cell = Cell::denominator;
    } else if (is_outgoing && name == "next_part") {
      cell = Cell::next_part;
    } else if (is_masking && name == "key_value") {
      cell = Cell::key;
    }
    if (is_masking && name == "node_id") owner_column = i;
  }
  out << "\n";
  bool has_rows = false;
  while (statement.step_row()) {
    has_rows = true;
    const bool is_masked_row =
        owner_column >= 0 && statement.column_view(owner_column) == masked_key_owner;
    for (int i = 0; i < count; ++i) {
      if (i > 0) out << " | ";
      const Cell cell = cells[static_cast<std::size_t>(i)];
      if (cell == Cell::key && is_masked_row) {
        out << kMaskedValue;
      } else if (statement.column_is_null(i)) {
        out << "NULL";
      } else if (cell == Cell::amount) {
        out << format_minor_amount(statement.column_int64(i));
      } else if (cell == Cell::denominator) {
        out << "1";
      } else if (cell == Cell::next_part) {
        out << std::max(statement.column_int64(i), statement.column_int64(count));
      } else {
        out << statement.column_view(i);
      }
    }
    out << "\n";
  }
  if (!has_rows) out << "(empty)\n";
}

}  // namespace vedevez
