// The engine's construction: every start-up step in its fixed order. Each
// step runs only when the one before it succeeded; a throwing step ends the
// construction and the members made so far close in reverse order.

#include "vedevez/core/vedevez_engine.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/owner_only.h"
#include "platform/files/files.h"
#include "platform/proc/proc.h"
#include "vedevez/core/activity_log.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/envelope_store.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/mail_intake.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/vedevez_database.h"
#include "vedevez/core/whole_file.h"

namespace vedevez {
namespace {

constexpr char kCredentialFile[] = "local_credential.json";
// Starts on one directory run one at a time: the schema steps of a start
// under load can hold the write lock longer than another start's busy
// timeout, so each start waits its turn here instead.
constexpr char kStartLockFile[] = ".vedevez-start.lock";
constexpr platform::proc::Millis kStartLockWait = std::chrono::minutes(2);

platform::proc::LockFile take_start_lock(const std::filesystem::path& node_directory) {
  std::string error;
  std::optional<platform::proc::LockFile> lock =
      platform::proc::LockFile::lock((node_directory / kStartLockFile).string(), kStartLockWait,
                                     &error);
  if (!lock) throw std::runtime_error("cannot lock the Vedevez start: " + error);
  return std::move(*lock);
}

// The finance database holds keys and balances: a new file is the owner's
// alone, and SQLite gives its WAL and shared-memory files the same mode.
// A file that cannot be made here is left for SQLite to report.
void open_finance_database(Database& db, const std::string& path) {
  static_cast<void>(platform::files::create_file_if_missing(path, 0600));
  open_database(db, path);
}

void run_step(const StartupStep& step, VedevezEngine& engine) {
  if (step) step(engine);
}

void run_text(sqlite3* db, const std::string& text) {
  if (!text.empty()) exec_sql(db, text);
}

void record_local_identity(const VedevezEngine& engine) {
  Statement statement(engine.db(),
                      "INSERT INTO local_identity(singleton, node_id, credential_filename, "
                      "node_directory, created_at) VALUES(1, ?1, ?2, ?3, ?4) "
                      "ON CONFLICT(singleton) DO UPDATE SET node_id = excluded.node_id, "
                      "node_directory = excluded.node_directory;");
  statement.bind_text(1, engine.node_id());
  statement.bind_text(2, kCredentialFile);
  statement.bind_text(3, engine.node_directory().string());
  statement.bind_int64(4, now_seconds());
  statement.step_done();
}

void ensure_exchange_shop(const VedevezEngine& engine) {
  const std::int64_t now = now_seconds();
  Statement statement(engine.db(),
                      "INSERT OR IGNORE INTO shops(shop_id, owner_node_id, name, description, "
                      "active, created_at, updated_at) "
                      "VALUES('Exchange', ?1, 'Exchange', 'Currency exchange', 1, ?2, ?2);");
  statement.bind_text(1, engine.node_id());
  statement.bind_int64(2, now);
  statement.step_done();
}

}  // namespace

VedevezEngine::VedevezEngine(std::filesystem::path node_directory, MailSender mail_sender,
                             const EngineStartup& startup)
    : node_directory_(std::filesystem::absolute(std::move(node_directory))),
      node_id_(read_credential_node_id(node_directory_)) {
  base::narrow_node_directory(node_directory_);  // what an earlier version left readable
  const platform::proc::LockFile start_lock = take_start_lock(node_directory_);
  open_finance_database(finance_, file(kVedevezDatabaseFile));
  open_database(bus_, file(kProgramBusFile));
  mail_sender_ = std::move(mail_sender);
  handlers_ = startup.handlers;
  sqlite3* db = finance_.get();

  exec_sql(db, core_schema_text());
  run_text(db, startup.commerce_main_schema);
  run_text(db, startup.ledger_main_schema);
  run_text(db, startup.information_main_schema);
  exec_sql(db, core_schema_tail_text());
  run_step(startup.init_protected_payments, *this);
  run_step(startup.create_backup_schema, *this);
  for (const std::string* text :
       {&startup.reconciliation_schema, &startup.rate_dialogue_schema,
        &startup.chess_exchange_schema, &startup.chess_stake_schema, &startup.information_schema,
        &startup.information_path_moves_schema}) {
    run_text(db, *text);
  }
  run_step(startup.migrate_information_folders, *this);
  run_step(startup.prepare_information_folders, *this);
  run_text(db, startup.infocenter_work_schema);
  run_text(db, startup.infocenter_schema);
  add_late_columns(*this);
  retry_failed_marketplace_mail(*this);
  migrate_schema_v3(*this);
  migrate_schema_v4(*this);
  migrate_operation_log(*this);
  exec_sql(bus_.get(), program_bus_schema_text());
  record_local_identity(*this);
  if (table_exists(db, "shops")) ensure_exchange_shop(*this);
  rename_legacy_activity_log(*this);
  retry_stored_envelopes(*this);
  sync_activity_log(*this);
  run_step(startup.resend_authorized_payment_requests, *this);
  run_step(startup.retry_exchange_payouts, *this);
}

VedevezEngine::~VedevezEngine() {
  handlers_ = ContainerHandlers{};
  mail_sender_ = nullptr;
  bus_.close();
  finance_.close();
}

std::string VedevezEngine::file(std::string_view name) const {
  return (node_directory_ / std::filesystem::path(std::string(name))).string();
}

std::string read_credential_node_id(const std::filesystem::path& node_directory) {
  const std::string text = read_whole_file((node_directory / kCredentialFile).string());
  constexpr std::string_view kKey = "\"node_id\"";
  const std::size_t key = text.find(kKey);
  if (key == std::string::npos) {
    throw std::runtime_error("node_id missing in local_credential.json");
  }
  const std::size_t colon = text.find(':', key + kKey.size());
  const std::size_t open = colon == std::string::npos ? colon : text.find('"', colon + 1);
  const std::size_t close = open == std::string::npos ? open : text.find('"', open + 1);
  if (close == std::string::npos) throw std::runtime_error("invalid local_credential.json");
  std::string node_id = text.substr(open + 1, close - open - 1);
  if (!is_hex_node_id(node_id)) {
    throw std::runtime_error("invalid node_id in local_credential.json");
  }
  return node_id;
}

std::filesystem::path executable_directory() {
  const std::optional<std::string> directory = platform::proc::executable_directory();
  if (!directory || directory->empty()) {
    throw std::runtime_error("cannot determine Vedevez executable directory");
  }
  return std::filesystem::path(*directory);
}

Database open_vedevez_database(const std::filesystem::path& node_directory) {
  Database db;
  open_finance_database(db, (node_directory / kVedevezDatabaseFile).string());
  return db;
}

}  // namespace vedevez
