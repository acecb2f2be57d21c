// Human chat and mail messages, and profiles.

#include <string>

#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/information/infocenter.h"
#include "vedevez/information/infocenter_internal.h"

namespace vedevez {
namespace {

constexpr std::size_t kMaxBodyBytes = 65536;
constexpr std::size_t kMaxSubjectBytes = 512;
constexpr std::size_t kMaxProfileValueBytes = 8192;

const std::string& field_or_empty(const Container& c, const std::string& name) {
  static const std::string empty;
  const auto it = c.fields.find(name);
  return it == c.fields.end() ? empty : it->second;
}

bool is_profile_field(const std::string& name) {
  for (const std::string& known : profile_field_names()) {
    if (known == name) return true;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& profile_field_names() {
  static const std::vector<std::string> names = {"nickname", "name",       "family_name",
                                                 "mobile",   "email",      "web",
                                                 "social_net", "about_me"};
  return names;
}

std::map<std::string, std::string> load_profile_fields(VedevezEngine& engine,
                                                       std::string_view node_id) {
  std::map<std::string, std::string> fields;
  for (const std::string& name : profile_field_names()) fields[name];
  Statement rows(engine.db(), "SELECT name,value FROM ic_profile_fields WHERE peer=?;");
  rows.bind_text(1, node_id);
  while (rows.step_row()) fields[rows.column_text(0)] = rows.column_text(1);
  return fields;
}

void store_ic_message(VedevezEngine& engine, const Container& container, std::string_view peer,
                      bool is_incoming) {
  Statement insert(engine.db(), "INSERT OR IGNORE INTO ic_messages VALUES(?,?,?,?,?,?,?,?,?);");
  insert.bind_text(1, container.container_id);
  insert.bind_text(2, peer);
  insert.bind_text(3, field_or_empty(container, "kind"));
  insert.bind_text(4, container.from_node);
  insert.bind_text(5, field_or_empty(container, "subject"));
  insert.bind_text(6, field_or_empty(container, "body"));
  insert.bind_int64(7, container.created_at);
  insert.bind_int64(8, is_incoming ? 1 : 0);
  insert.bind_text(9, is_incoming ? "received" : "queued");
  insert.step_done();
}

std::string send_infocenter_message(VedevezEngine& engine, std::string_view peer,
                                    std::string_view kind, std::string_view subject,
                                    std::string_view body) {
  // A message to the own node is refused for what it is.
  if (peer == engine.node_id()) ic_refuse(kOwnNodePartner.data());
  require_other_peer(engine, peer, kChoosePartner.data());
  if ((kind != "chat" && kind != "mail") || body.empty() || body.size() > kMaxBodyBytes ||
      subject.size() > kMaxSubjectBytes || body.find('\0') != std::string_view::npos) {
    ic_refuse("Invalid message (maximum 64 KiB) / Неверное сообщение (не более 64 KiB)");
  }
  Container message = ic_container(engine, "IC_MESSAGE", peer, "human");
  message.fields["kind"] = kind;
  message.fields["subject"] = subject;
  message.fields["body"] = body;
  in_immediate_transaction(engine.db(), [&] {
    store_ic_message(engine, message, peer, false);
    queue_ic_outbox(engine, message);
    append_operation(engine, "infocenter." + std::string(kind), peer, "", 0,
                     message.container_id, "", "queued",
                     std::string(subject) + "\n" + std::string(body), "local", engine.node_id());
  });
  pump_ic_outbox(engine);
  return message.container_id;
}

std::string request_infocenter_profile(VedevezEngine& engine, std::string_view peer) {
  require_other_peer(engine, peer, kChoosePartner.data());
  const Container request = ic_container(engine, "IC_PROFILE_GET", peer, "profile");
  sqlite3* db = engine.db();
  in_immediate_transaction(db, [&] {
    Statement insert(db, "INSERT INTO ic_profile_requests VALUES(?,?,?);");
    insert.bind_text(1, request.container_id);
    insert.bind_text(2, peer);
    insert.bind_int64(3, request.created_at);
    insert.step_done();
    queue_ic_outbox(engine, request);
    append_operation(engine, "infocenter.profile_request", peer, "", 0, request.container_id, "",
                     "queued", "", "local", engine.node_id());
  });
  pump_ic_outbox(engine);
  return request.container_id;
}

void save_infocenter_profile(VedevezEngine& engine,
                             const std::map<std::string, std::string>& fields) {
  const std::map<std::string, std::string> stored = load_profile_fields(engine, engine.node_id());
  std::string changes;
  for (const auto& [name, value] : fields) {
    if (!is_profile_field(name) || value.size() > kMaxProfileValueBytes ||
        value.find('\0') != std::string::npos) {
      ic_refuse("Invalid profile field / Неверное поле анкеты");
    }
    const std::string& old_value = stored.at(name);
    if (value != old_value) changes += name + ": " + old_value + " -> " + value + "\n";
  }
  if (changes.empty()) return;
  sqlite3* db = engine.db();
  in_immediate_transaction(db, [&] {
    Statement field(db, "INSERT OR REPLACE INTO ic_profile_fields VALUES(?,?,?);");
    for (const auto& [name, value] : fields) {
      field.reset();
      field.bind_text(1, engine.node_id());
      field.bind_text(2, name);
      field.bind_text(3, value);
      field.step_done();
    }
    Statement revision(db,
                       "INSERT INTO ic_profiles VALUES(?,1,?) ON CONFLICT(peer) DO UPDATE SET "
                       "revision=revision+1,updated=excluded.updated;");
    revision.bind_text(1, engine.node_id());
    revision.bind_int64(2, now_seconds());
    revision.step_done();
    append_operation(engine, "infocenter.profile", "", "", 0, "", "", "saved", changes, "local",
                     engine.node_id());
  });
}

}  // namespace vedevez
