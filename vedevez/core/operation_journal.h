#pragma once
// The operation journal: every user operation is a row of `operations` and
// one line of <node id>.vedevez.operation.log, the row's canonical line.
// The line holds thirteen TAB-separated fields: time, id, kind, sender,
// receiver, currency, amount (eight decimals), order id, connected id, "0",
// "0", status and the percent-encoded payload; it ends with one LF.

#include <cstdint>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;

struct OperationRecord {
  std::string operation_id;
  std::int64_t operation_time = 0;
  std::string kind;
  std::string node_sender;
  std::string node_receiver;
  std::string currency_id;
  std::int64_t amount_atoms = 0;
  std::string order_id;
  std::string connected_operation_id;
  std::int64_t has_protection_key = 0;
  std::int64_t protection_time = 0;
  std::string status;
  std::string payload;
  std::string canonical_line;
  std::string source = "local";
};

// The canonical line of `record` (without its LF).
std::string operation_canonical_line(const OperationRecord& record);

// <node directory>/<node id>.vedevez.operation.log (UTF-8).
std::string operation_log_path(const VedevezEngine& engine);

// Inserts the row (inside whatever transaction the caller holds) and then
// appends its line; an empty `node_sender` stands for the own node. Returns
// the new "op-" id. Throws `SqliteError` when the insert fails (nothing is
// written), std::runtime_error "cannot append operation log" when the line
// cannot be written (the row stays). Any thread; appends of every engine of
// the process are serialised.
std::string append_operation(VedevezEngine& engine, std::string_view kind,
                             std::string_view node_receiver, std::string_view currency_id,
                             std::int64_t amount_atoms, std::string_view order_id,
                             std::string_view connected_operation_id, std::string_view status,
                             std::string_view payload, std::string_view source,
                             std::string_view node_sender);

// One line in the current form: a trailing CR goes, and a legacy
// "KIV-OPERATION/1" line of at least fourteen fields loses its tag and has
// its time put before its id. Anything else comes back unchanged.
std::string rewrite_operation_line(std::string_view line);

// Start-up migration of the log file (older name, legacy lines, with a
// ".pre-time-first.bak" copy made once) and of the rows' canonical lines.
// Throws std::runtime_error with the failing step's text.
void migrate_operation_log(VedevezEngine& engine);

}  // namespace vedevez
