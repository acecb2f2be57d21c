#pragma once
// The finance core object of one node directory: its node id, the finance
// database and the program bus connections, the mail sender, and the fixed
// order of the start-up that makes the directory ready for every finance
// operation.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "vedevez/core/container_dispatch.h"
#include "vedevez/core/sqlite.h"

namespace vedevez {

class VedevezEngine;

// Hands one sealed container (the envelope text) to the node's mail for
// `recipient`. True when the mail was queued; may throw `SqliteError`.
using MailSender =
    std::function<bool(const std::string& recipient, const std::string& envelope_text)>;

using StartupStep = std::function<void(VedevezEngine&)>;

// The start-up work of the folders above the core, filled in by each of
// them (ledger, commerce, backup, information) before an engine is built.
// The engine runs the steps in its own fixed order; an empty step is
// skipped (as is an empty text), so the core alone can start an engine for its own tests.
struct EngineStartup {
  // Table texts of the main schema, run after the core's own tables and
  // before the core's indexes and version row.
  std::string commerce_main_schema;
  std::string ledger_main_schema;
  std::string information_main_schema;
  StartupStep init_protected_payments;
  StartupStep create_backup_schema;
  std::string reconciliation_schema;
  std::string rate_dialogue_schema;
  std::string chess_exchange_schema;
  std::string chess_stake_schema;
  std::string information_schema;
  std::string information_path_moves_schema;
  StartupStep migrate_information_folders;
  // Export, Import and Import/native.
  StartupStep prepare_information_folders;
  // The work-request tables, then the profile, message, log, outbox,
  // received, contact and stream tables.
  std::string infocenter_work_schema;
  std::string infocenter_schema;
  StartupStep resend_authorized_payment_requests;
  StartupStep retry_exchange_payouts;
  // The handlers of the containers the folders above the core receive.
  ContainerHandlers handlers;
};

// One thread at a time; neither copied nor moved. Another engine of the
// same directory, in this process or another, shares the files through the
// busy timeout and immediate transactions; their start-ups run one after
// the other, behind the lock file .vedevez-start.lock in the directory.
class VedevezEngine {
 public:
  // Makes `node_directory` absolute, reads the node id from
  // local_credential.json, opens vedevez_v2.sqlite and program_bus.sqlite
  // in it, creates and migrates the whole schema, records the local
  // identity and the shop "Exchange" and runs the start-up passes, all
  // while holding the start lock (waiting up to two minutes for it). Throws
  // the failing step's exception unchanged; nothing stays open then.
  VedevezEngine(std::filesystem::path node_directory, MailSender mail_sender,
                const EngineStartup& startup);
  // The mail sender goes first, then the bus connection, then the finance
  // connection.
  ~VedevezEngine();
  VedevezEngine(const VedevezEngine&) = delete;
  VedevezEngine& operator=(const VedevezEngine&) = delete;

  const std::filesystem::path& node_directory() const { return node_directory_; }
  const std::string& node_id() const { return node_id_; }
  // The finance connection (vedevez_v2.sqlite), synchronous=FULL.
  sqlite3* db() const { return finance_.get(); }
  // The program bus connection (program_bus.sqlite).
  sqlite3* bus() const { return bus_.get(); }
  const MailSender& mail_sender() const { return mail_sender_; }
  bool has_mail_sender() const { return static_cast<bool>(mail_sender_); }
  const ContainerHandlers& container_handlers() const { return handlers_; }
  // `name` in the node directory, as UTF-8 text.
  std::string file(std::string_view name) const;

 private:
  std::filesystem::path node_directory_;
  std::string node_id_;
  Database finance_;
  Database bus_;
  MailSender mail_sender_;
  ContainerHandlers handlers_;
};

// The node id of `node_directory`/local_credential.json: the raw text
// between the quotes after the first "node_id" and its colon. Throws
// std::runtime_error "cannot read <path>", "node_id missing in
// local_credential.json", "invalid local_credential.json" or "invalid
// node_id in local_credential.json" (not 32 hexadecimal digits: the id
// names files in the node directory).
std::string read_credential_node_id(const std::filesystem::path& node_directory);

// The folder of the running program file. Throws std::runtime_error
// "cannot determine Vedevez executable directory".
std::filesystem::path executable_directory();

// A short-lived connection to vedevez_v2.sqlite of `node_directory` with
// the default settings, for one page, popup or action. Throws `SqliteError`.
Database open_vedevez_database(const std::filesystem::path& node_directory);

}  // namespace vedevez
