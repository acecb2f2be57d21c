// The handler of received Infocenter containers.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/information/infocenter.h"
#include "vedevez/information/infocenter_internal.h"
#include "vedevez/information/information_folders.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

void queue_answer(VedevezEngine& engine, std::string_view type, std::string_view prefix,
                  const std::string& to, const std::string& field, const std::string& value) {
  Container answer = ic_container(engine, type, to, prefix);
  answer.fields[field] = value;
  queue_ic_outbox(engine, answer);
}

void handle_message(VedevezEngine& engine, const Container& c, const std::string& sender) {
  const std::string kind = read_infocenter_field(c, "kind", 8);
  read_infocenter_field(c, "subject", 512);
  const std::string body = read_infocenter_field(c, "body", 65536);
  if ((kind != "chat" && kind != "mail") || body.empty()) ic_refuse("Invalid human message");
  store_ic_message(engine, c, sender, true);
  queue_answer(engine, "IC_ACK", "human-ack", sender, "message", c.container_id);
}

void handle_ack(VedevezEngine& engine, const Container& c, const std::string& sender) {
  const std::string message = read_infocenter_field(c, "message", 256);
  Statement update(engine.db(),
                   "UPDATE ic_messages SET state='delivered' WHERE id=? AND peer=? AND sender=?;");
  update.bind_text(1, message);
  update.bind_text(2, sender);
  update.bind_text(3, engine.node_id());
  update.step_done();
}

std::int64_t stored_revision(sqlite3* db, std::string_view peer, bool* has_row) {
  Statement read(db, "SELECT revision FROM ic_profiles WHERE peer=?;");
  read.bind_text(1, peer);
  *has_row = read.step_row();
  return *has_row ? read.column_int64(0) : 0;
}

void handle_profile_get(VedevezEngine& engine, const Container& c, const std::string& sender) {
  Container answer = ic_container(engine, "IC_PROFILE", sender, "profile-reply");
  answer.fields = load_profile_fields(engine, engine.node_id());
  bool has_row = false;
  answer.fields["revision"] = std::to_string(stored_revision(engine.db(), engine.node_id(), &has_row));
  answer.fields["request"] = c.container_id;
  queue_ic_outbox(engine, answer);
}

void handle_profile(VedevezEngine& engine, const Container& c, const std::string& sender) {
  sqlite3* db = engine.db();
  const std::string request = read_infocenter_field(c, "request", 256);
  const std::string revision_text = read_infocenter_field(c, "revision", 20);
  if (!all_digits(revision_text)) ic_refuse("Invalid profile revision");
  const std::int64_t revision = parse_integer_text(revision_text);
  if (query_text(db, "SELECT 1 FROM ic_profile_requests WHERE id=? AND peer=?;", request, sender)
          .empty()) {
    ic_refuse("Unsolicited profile reply");
  }
  bool has_row = false;
  const std::int64_t stored = stored_revision(db, sender, &has_row);
  if (!has_row || revision >= stored) {
    Statement field(db, "INSERT OR REPLACE INTO ic_profile_fields VALUES(?,?,?);");
    for (const std::string& name : profile_field_names()) {
      const std::string value = read_infocenter_field(c, name, 8192);
      field.reset();
      field.bind_text(1, sender);
      field.bind_text(2, name);
      field.bind_text(3, value);
      field.step_done();
    }
    Statement profile(db, "INSERT OR REPLACE INTO ic_profiles VALUES(?,?,?);");
    profile.bind_text(1, sender);
    profile.bind_int64(2, revision);
    profile.bind_int64(3, now_seconds());
    profile.step_done();
  }
  Statement done(db, "DELETE FROM ic_profile_requests WHERE id=?;");
  done.bind_text(1, request);
  done.step_done();
}

void handle_log_get(VedevezEngine& engine, const Container& c, const std::string& sender) {
  Statement insert(engine.db(),
                   "INSERT OR IGNORE INTO ic_logs(id,peer,direction,state,created) "
                   "VALUES(?,?,'in','requested',?);");
  insert.bind_text(1, c.container_id);
  insert.bind_text(2, sender);
  insert.bind_int64(3, c.created_at);
  insert.step_done();
}

void handle_log_begin(VedevezEngine& engine, const Container& c, const std::string& sender,
                      const fs::path& import_path) {
  sqlite3* db = engine.db();
  const std::string request = read_infocenter_field(c, "request", 100);
  const std::string transfer = read_infocenter_field(c, "transfer", 100);
  const std::string hash = read_infocenter_field(c, "hash", 64);
  const std::string bytes_text = read_infocenter_field(c, "bytes", 12);
  if (!is_plain_id(transfer) || !transfer.starts_with("ic-log-") || hash.size() != 64 ||
      !is_hex(hash) || !all_digits(bytes_text)) {
    ic_refuse("Invalid log stream metadata");
  }
  const std::int64_t bytes = parse_integer_text(bytes_text);
  if (bytes < 1 || bytes > kMaxLogStreamBytes) ic_refuse("Log stream exceeds 64 MiB");
  {
    Statement asked(db,
                    "SELECT transfer_id FROM ic_logs WHERE id=? AND peer=? AND direction='out';");
    asked.bind_text(1, request);
    asked.bind_text(2, sender);
    if (!asked.step_row()) ic_refuse("Unsolicited log archive");
    const std::string known = asked.column_text(0);
    if (!known.empty() && known != transfer) ic_refuse("Unsolicited log archive");
  }
  Statement stream(db, "SELECT peer,hash,bytes FROM ic_streams WHERE id=?;");
  stream.bind_text(1, transfer);
  const std::int64_t now = now_seconds();
  const bool is_known = stream.step_row();
  const bool is_same = is_known && stream.column_text(0) == sender &&
                       stream.column_text(1) == hash && stream.column_int64(2) == bytes;
  stream.reset();  // the writes below must not meet a held read
  if (is_known) {
    if (!is_same) ic_refuse("Conflicting stream metadata");
  } else {
    Statement insert(db,
                     "INSERT INTO ic_streams(id,peer,direction,request_id,path,hash,bytes,state,"
                     "created) VALUES(?,?,'receive',?,?,?,?,'active',?);");
    insert.bind_text(1, transfer);
    insert.bind_text(2, sender);
    insert.bind_text(3, request);
    insert.bind_text(4, import_path.string());
    insert.bind_text(5, hash);
    insert.bind_int64(6, bytes);
    insert.bind_int64(7, now);
    insert.step_done();
    Statement record(db,
                     "INSERT INTO information_records(info_id,owner_node_id,source_node_id,"
                     "data_kind,decryption_state,source_type,source_reference,created_at,"
                     "updated_at) VALUES(?,?,?,'log','encrypted','mail',?,?,?);");
    record.bind_text(1, transfer);
    record.bind_text(2, engine.node_id());
    record.bind_text(3, sender);
    record.bind_text(4, request);
    record.bind_int64(5, now);
    record.bind_int64(6, now);
    record.step_done();
  }
  mark_log_request_queued(db, request, transfer);
  queue_answer(engine, "IC_LOG_READY", "log-ready", sender, "transfer", transfer);
}

void handle_log_report(VedevezEngine& engine, const Container& c, const std::string& sender,
                       bool is_done) {
  sqlite3* db = engine.db();
  const std::string transfer = read_infocenter_field(c, "transfer", 100);
  Statement update(db,
                   "UPDATE ic_streams SET state=?,next_attempt=0 WHERE id=? AND peer=? AND "
                   "direction='send' AND state<>'complete';");
  update.bind_text(1, is_done ? "complete" : "active");
  update.bind_text(2, transfer);
  update.bind_text(3, sender);
  update.step_done();
  if (!is_done) return;
  if (!query_text(db, "SELECT 1 FROM ic_streams WHERE id=? AND peer=? AND direction='send';",
                  transfer, sender)
           .empty()) {
    try {
      std::error_code ignored;
      fs::remove(ic_stream_dir(engine, transfer) / "stream.send", ignored);
    } catch (const std::exception&) {
      // The marker expires on its own.
    }
  }
  Statement sent(db,
                 "UPDATE ic_logs SET state='sent' WHERE transfer_id=? AND peer=? AND "
                 "direction='in';");
  sent.bind_text(1, transfer);
  sent.bind_text(2, sender);
  sent.step_done();
}

void run_type_step(VedevezEngine& engine, const Container& c, const std::string& sender,
                   const fs::path& import_path) {
  const std::string& type = c.type;
  if (type.starts_with("IC_WORK_")) return handle_work_container(engine, c, sender);
  if (type == "IC_MESSAGE") return handle_message(engine, c, sender);
  if (type == "IC_ACK" || type == "IC_MESSAGE_ACK") return handle_ack(engine, c, sender);
  if (type == "IC_PROFILE_GET") return handle_profile_get(engine, c, sender);
  if (type == "IC_PROFILE") return handle_profile(engine, c, sender);
  if (type == "IC_LOG_GET") return handle_log_get(engine, c, sender);
  if (type == "IC_LOG_BEGIN") return handle_log_begin(engine, c, sender, import_path);
  if (type == "IC_LOG_READY") return handle_log_report(engine, c, sender, false);
  if (type == "IC_LOG_DONE") return handle_log_report(engine, c, sender, true);
  ic_refuse("Unknown Infocenter protocol message");
}

}  // namespace

void handle_infocenter_container(VedevezEngine& engine, const Container& container,
                                 const std::string& sender) {
  if (!is_peer_node_id(sender) || container.from_node != sender ||
      container.to_node != engine.node_id()) {
    ic_refuse("Invalid Infocenter sender");
  }
  sqlite3* db = engine.db();
  if (!query_text(db, "SELECT 1 FROM ic_received WHERE id=? AND peer=?;", container.container_id,
                  sender)
           .empty()) {
    return;
  }
  fs::path import_path;
  if (container.type == "IC_LOG_BEGIN") {
    import_path = allocate_information_path(engine, InformationFolder::import_folder, sender);
  }
  in_immediate_transaction(db, [&] {
    run_type_step(engine, container, sender, import_path);
    Statement received(db, "INSERT INTO ic_received VALUES(?,?);");
    received.bind_text(1, container.container_id);
    received.bind_text(2, sender);
    received.step_done();
    append_operation(engine, "infocenter.receive", engine.node_id(), "", 0,
                     container.container_id, "", "received", container.type, "mail", sender);
  });
}

}  // namespace vedevez
