// The "ic" command language of the window's console and of kiv_vedevez,
// the contact list and the read marks.

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "vedevez/core/amount.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"
#include "vedevez/information/infocenter.h"
#include "vedevez/information/infocenter_internal.h"
#include "vedevez/information/information_internal.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

constexpr char kUsage[] =
    "ic contacts\n"
    "ic profile [NODE_ID]\n"
    "ic profile-set FIELD VALUE (use - to clear)\n"
    "ic profile-request NODE_ID\n"
    "ic chat NODE_ID TEXT\n"
    "ic mail NODE_ID SUBJECT TEXT\n"
    "ic history NODE_ID chat|mail\n"
    "ic letter MESSAGE_ID\n"
    "ic logs NODE_ID\n"
    "ic logs-request NODE_ID\n"
    "ic logs-send REQUEST_ID\n"
    "ic unread\n"
    "ic read PEER chat|mail MESSAGE_ID\n"
    "ic work-publish REQUEST_ID 0|1\n"
    "ic work-search WORDS OWNER_OR_DASH\n"
    "ic work-edit REQUEST NAME DESCRIPTION PRICE QUANTITY PAYMENT TYPE FULFILLMENT DETAILS "
    "PUBLISHED_0_OR_1\n"
    "ic work-delete REQUEST\n"
    "ic work-results [SEARCH_ID]\n"
    "ic work-talk OWNER REQUEST_ID PEER TEXT\n";

// Only the node's route files name contacts: other ".dat" files of the
// node directory hold secrets in hexadecimal.
constexpr const char* kRouteFiles[] = {"bootstrap.dat", "peers.dat", "softpeers.dat"};
constexpr std::uintmax_t kMaxRouteFileBytes = 16777216;

constexpr char kSeparator[] = " | ";

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

void add_hex_runs(std::string_view text, std::vector<std::string>& ids) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!is_hex_digit(text[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < text.size() && is_hex_digit(text[end])) ++end;
    if (end - pos == 32) ids.push_back(lowercase_utf8(text.substr(pos, 32)));
    pos = end;
  }
}

bool is_kind(const std::string& word) { return word == "chat" || word == "mail"; }

// Rows of `query` as lines: each column followed by `separator`, or the
// columns joined by it.
std::string listing(Statement& query, bool is_trailing) {
  std::string out;
  while (query.step_row()) {
    for (int i = 0; i < query.column_count(); ++i) {
      if (i > 0 && !is_trailing) out += kSeparator;
      out += query.column_text(i);
      if (is_trailing) out += kSeparator;
    }
    out += "\n";
  }
  return out;
}

[[noreturn]] void usage() { throw std::runtime_error(kUsage); }

std::string flag_word(const std::string& word) {
  if (word != "0" && word != "1") ic_refuse("Use 0 or 1");
  return word;
}

std::string run_list_command(VedevezEngine& engine, const Words& w) {
  sqlite3* db = engine.db();
  const std::string& sub = w[1];
  const std::size_t n = w.size();
  if (sub == "unread" && n == 2) {
    Statement q(db, "SELECT id,peer,kind,subject FROM ic_messages WHERE unread=1 ORDER BY created,id;");
    return listing(q, false);
  }
  if (sub == "work-results" && (n == 2 || n == 3)) {
    std::string search;
    if (n == 3) {
      search = w[2];
    } else {
      Statement newest(db, "SELECT id FROM ic_work_queries ORDER BY created DESC,rowid DESC LIMIT 1;");
      if (newest.step_row()) search = newest.column_text(0);
    }
    Statement q(db,
                "SELECT owner,request_id,work_name,name,price,quantity,details FROM "
                "ic_work_results WHERE search_id=? ORDER BY owner,request_id;");
    q.bind_text(1, search);
    std::string out;
    while (q.step_row()) {
      out += q.column_text(0) + kSeparator + q.column_text(1) + kSeparator + q.column_text(2) +
             kSeparator + q.column_text(3) + kSeparator + format_minor_amount(q.column_int64(4)) +
             kSeparator + q.column_text(5) + kSeparator + q.column_text(6) + "\n";
    }
    return out;
  }
  if (sub == "contacts" && n == 2) {
    refresh_infocenter_contacts(engine);
    Statement q(db,
                "SELECT peer FROM ic_contacts ORDER BY CASE WHEN peer=? THEN 0 ELSE 1 END,peer;");
    q.bind_text(1, engine.node_id());
    return listing(q, false);
  }
  if (sub == "profile" && (n == 2 || n == 3)) {
    const std::string node = n == 3 ? w[2] : engine.node_id();
    std::string out = node + "\n";
    for (const auto& [name, value] : load_profile_fields(engine, node)) {
      out += name + "=" + value + "\n";
    }
    return out;
  }
  if (sub == "history" && n == 4) {
    if (!is_kind(w[3])) ic_refuse("Use chat or mail");
    Statement q(db,
                "SELECT id,sender,created,subject,body,state FROM ic_messages WHERE peer=? AND "
                "kind=? ORDER BY created,rowid;");
    q.bind_text(1, w[2]);
    q.bind_text(2, w[3]);
    std::string out;
    while (q.step_row()) {
      out += q.column_text(0) + kSeparator + q.column_text(1) + kSeparator + q.column_text(2) +
             kSeparator + q.column_text(5) + "\n" + q.column_text(3) + "\n" + q.column_text(4) +
             "\n\n";
    }
    mark_ic_messages_read(engine, w[2], w[3], "");
    return out;
  }
  if (sub == "letter" && n == 3) {
    Statement q(db, "SELECT peer,subject,body FROM ic_messages WHERE id=? AND kind='mail';");
    q.bind_text(1, w[2]);
    if (!q.step_row()) ic_refuse("Letter not found / Письмо не найдено");
    const std::string peer = q.column_text(0);
    const std::string out = q.column_text(1) + "\n" + q.column_text(2);
    q.reset();  // read before the letter is marked
    mark_ic_messages_read(engine, peer, "mail", w[2]);
    return out;
  }
  if (sub == "logs" && n == 3) {
    Statement q(db,
                "SELECT id,direction,state,created,info_id FROM ic_logs WHERE peer=? ORDER BY "
                "created DESC,rowid DESC;");
    q.bind_text(1, w[2]);
    return listing(q, true);
  }
  usage();
}

}  // namespace

std::string_view infocenter_usage_text() { return kUsage; }

std::string execute_infocenter_command(VedevezEngine& engine, const Words& w) {
  const std::size_t n = w.size();
  if (n < 2 || w[1] == "help") return kUsage;
  const std::string& sub = w[1];
  if (sub == "read" && n == 5) {
    if (!is_kind(w[3])) ic_refuse("Invalid kind");
    if (w[4].empty()) ic_refuse("Message id required");
    mark_ic_messages_read(engine, w[2], w[3], w[4]);
    return "OK";
  }
  if (sub == "profile-save" && n == 10) {
    std::map<std::string, std::string> fields;
    for (std::size_t i = 0; i < profile_field_names().size(); ++i) {
      fields[profile_field_names()[i]] = w[2 + i];
    }
    save_infocenter_profile(engine, fields);
    return "Saved";
  }
  if (sub == "work-edit" && n == 12) {
    WorkRequestTerms terms;
    terms.is_published = flag_word(w[11]) == "1";
    // Digits alone: anything else ("1e3", "+7", " 7") is the usage.
    terms.quantity_wanted = require_whole_number(w[6], kUsage);
    terms.price_minor = parse_decimal_amount(w[5]);
    terms.name = w[3];
    terms.description = w[4];
    terms.payment_mode = w[7];
    terms.product_type = w[8];
    terms.fulfillment_type = w[9];
    terms.fulfillment_details = w[10];
    edit_work_request(engine, w[2], terms);
    return "Saved";
  }
  if (sub == "work-delete" && n == 3) {
    close_work_request(engine, w[2]);
    return "Closed";
  }
  if (sub == "work-publish" && n == 4) {
    set_work_request_public(engine, w[2], flag_word(w[3]) == "1");
    return "Saved";
  }
  if (sub == "work-search" && n == 4) {
    return search_work_requests(engine, w[2], w[3] == "-" ? std::string() : w[3]);
  }
  if (sub == "work-talk" && n == 6) return send_work_message(engine, w[2], w[3], w[4], w[5]);
  if (sub == "profile-set" && n >= 4) {
    const std::string value = n == 4 && w[3] == "-" ? std::string() : join_words_from(w, 3);
    save_infocenter_profile(engine, {{w[2], value}});
    return "Saved / Сохранено";
  }
  if (sub == "profile-request" && n == 3) return request_infocenter_profile(engine, w[2]);
  if (sub == "chat" && n >= 4) {
    return send_infocenter_message(engine, w[2], "chat", "", join_words_from(w, 3));
  }
  if (sub == "mail" && n >= 5) {
    return send_infocenter_message(engine, w[2], "mail", w[3], join_words_from(w, 4));
  }
  if (sub == "logs-request" && n == 3) return request_infocenter_logs(engine, w[2]);
  if (sub == "logs-send" && n == 3) return send_infocenter_logs(engine, w[2]);
  return run_list_command(engine, w);
}

void refresh_infocenter_contacts(VedevezEngine& engine) {
  std::vector<std::string> ids = {engine.node_id()};
  for (const char* name : kRouteFiles) {
    const fs::path path = engine.node_directory() / name;
    const fs::file_status status = status_without_links(path);
    if (!fs::is_regular_file(status) || fs::file_size(path) > kMaxRouteFileBytes) continue;
    add_hex_runs(read_whole_file(path.string()), ids);
  }
  sqlite3* db = engine.db();
  {
    Statement partners(db,
                       "SELECT peer FROM ic_messages UNION SELECT peer FROM ic_profiles UNION "
                       "SELECT peer FROM ic_logs UNION SELECT from_node_id FROM transaction_rows "
                       "UNION SELECT to_node_id FROM transaction_rows;");
    while (partners.step_row()) {
      std::string peer = partners.column_text(0);
      if (is_peer_node_id(peer)) ids.push_back(std::move(peer));
    }
  }
  in_immediate_transaction(db, [&] {
    Statement insert(db, "INSERT OR IGNORE INTO ic_contacts VALUES(?);");
    for (const std::string& id : ids) {
      insert.reset();
      insert.bind_text(1, id);
      insert.step_done();
    }
  });
}

void mark_ic_messages_read(VedevezEngine& engine, std::string_view peer, std::string_view kind,
                           std::string_view message_id) {
  Statement update(engine.db(),
                   "UPDATE ic_messages SET unread=0 WHERE peer=? AND kind=? AND (?='' OR id=?);");
  update.bind_text(1, peer);
  update.bind_text(2, kind);
  update.bind_text(3, message_id);
  update.bind_text(4, message_id);
  update.step_done();
}

}  // namespace vedevez
