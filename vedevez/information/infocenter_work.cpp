// The work request board: publishing, editing and closing own requests,
// searching other nodes' published requests, and the conversation about
// one request.

#include <string>
#include <vector>

#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/information/infocenter.h"
#include "vedevez/information/infocenter_internal.h"

namespace vedevez {
namespace {

constexpr int kMaxResults = 50;
constexpr std::size_t kMaxResultBytes = 12000;
constexpr std::size_t kMaxResultsBytes = 48000;
constexpr std::size_t kMaxBodyBytes = 65536;

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view known : words) {
    if (word == known) return true;
  }
  return false;
}

bool is_own_active(VedevezEngine& engine, std::string_view request_id) {
  return !query_text(engine.db(),
                     "SELECT 1 FROM work_items i JOIN works w ON w.work_id=i.work_id WHERE "
                     "i.request_id=? AND i.active=1 AND w.active=1 AND w.owner_node_id=?;",
                     request_id, engine.node_id())
              .empty();
}

struct NamePrice {
  std::string name;
  std::int64_t price = 0;
};

bool read_name_price(sqlite3* db, std::string_view sql, std::string_view a, std::string_view b,
                     std::string_view c, NamePrice* out) {
  Statement query(db, sql);
  query.bind_text(1, a);
  query.bind_text(2, b);
  if (!c.empty()) query.bind_text(3, c);
  if (!query.step_row()) return false;
  out->name = query.column_text(0);
  out->price = query.column_int64(1);
  return true;
}

constexpr char kThreadQuery[] =
    "SELECT name,price FROM ic_work_threads WHERE owner=? AND request_id=? AND peer=?;";

void insert_thread(sqlite3* db, std::string_view owner, std::string_view request,
                   std::string_view peer, const NamePrice& thread) {
  Statement insert(db, "INSERT OR IGNORE INTO ic_work_threads VALUES(?,?,?,?,?);");
  insert.bind_text(1, owner);
  insert.bind_text(2, request);
  insert.bind_text(3, peer);
  insert.bind_text(4, thread.name);
  insert.bind_int64(5, thread.price);
  insert.step_done();
}

void insert_context(sqlite3* db, std::string_view message, std::string_view owner,
                    std::string_view request) {
  Statement insert(db, "INSERT INTO ic_work_message_context VALUES(?,?,?);");
  insert.bind_text(1, message);
  insert.bind_text(2, owner);
  insert.bind_text(3, request);
  insert.step_done();
}

void answer_search(VedevezEngine& engine, const Container& c, const std::string& sender) {
  const std::string search = read_work_field(c, "search", 100);
  const std::string words = read_work_field(c, "words", 512);
  Statement rows(
      engine.db(),
      "SELECT i.request_id,w.name,i.name,i.description||char(10)||i.fulfillment_details||"
      "char(10)||'Payment: '||CASE i.payment_mode WHEN 'native_only' THEN 'requester units only' "
      "WHEN 'native_and_foreign' THEN 'requester or partner units at agreed rate' WHEN "
      "'foreign_only' THEN 'partner units at agreed rate' ELSE 'foreign units at fixed rate' "
      "END,i.price_minor,i.quantity_wanted FROM work_items i JOIN works w ON w.work_id=i.work_id "
      "JOIN ic_work_public p ON p.request_id=i.request_id WHERE p.published=1 AND i.active=1 AND "
      "w.active=1 AND w.owner_node_id=? AND (?='' OR instr(lower(w.name||' '||i.name||' '||"
      "i.description||' '||i.fulfillment_details),lower(?))>0) ORDER BY i.updated_at "
      "DESC,i.request_id LIMIT 50;");
  rows.bind_text(1, engine.node_id());
  rows.bind_text(2, words);
  rows.bind_text(3, words);
  Container answer = ic_container(engine, "IC_WORK_RESULTS", sender, "ctr");
  answer.fields["search"] = search;
  int count = 0;
  std::size_t total = 0;
  while (rows.step_row()) {
    std::vector<std::string> columns;
    std::size_t size = 0;
    for (int i = 0; i < 6; ++i) {
      columns.push_back(rows.column_text(i));
      size += columns.back().size();
    }
    if (size > kMaxResultBytes || total + size > kMaxResultsBytes) continue;
    total += size;
    for (int i = 0; i < 6; ++i) {
      answer.fields[std::to_string(count) + "_" + std::to_string(i)] = columns[i];
    }
    ++count;
  }
  answer.fields["count"] = std::to_string(count);
  queue_ic_outbox(engine, answer);
}

void take_results(VedevezEngine& engine, const Container& c, const std::string& sender) {
  sqlite3* db = engine.db();
  const std::string search = read_work_field(c, "search", 100);
  if (query_text(db, "SELECT 1 FROM ic_work_targets WHERE search_id=? AND peer=?;", search, sender)
          .empty()) {
    ic_refuse("Unexpected work results");
  }
  const std::int64_t count = parse_integer_text(read_work_field(c, "count", 3));
  if (count > kMaxResults) ic_refuse("Too many results");
  {
    Statement clear(db, "DELETE FROM ic_work_results WHERE search_id=? AND owner=?;");
    clear.bind_text(1, search);
    clear.bind_text(2, sender);
    clear.step_done();
  }
  Statement insert(db, "INSERT OR REPLACE INTO ic_work_results VALUES(?,?,?,?,?,?,?,?);");
  for (std::int64_t n = 0; n < count; ++n) {
    std::string columns[6];
    for (int i = 0; i < 6; ++i) {
      columns[i] = read_work_field(c, std::to_string(n) + "_" + std::to_string(i), kMaxResultBytes);
    }
    require_identifier(columns[0], "request");
    const std::int64_t price = parse_integer_text(columns[4]);
    const std::int64_t quantity = parse_integer_text(columns[5]);
    if (price < 0 || quantity < 0) ic_refuse("Invalid work amounts");
    insert.reset();
    insert.bind_text(1, search);
    insert.bind_text(2, sender);
    for (int i = 0; i < 4; ++i) insert.bind_text(3 + i, columns[i]);
    insert.bind_int64(7, price);
    insert.bind_int64(8, quantity);
    insert.step_done();
  }
  Statement response(db, "INSERT OR REPLACE INTO ic_work_responses VALUES(?,?,?);");
  response.bind_text(1, search);
  response.bind_text(2, sender);
  response.bind_int64(3, count);
  response.step_done();
}

void take_message(VedevezEngine& engine, const Container& c, const std::string& sender) {
  sqlite3* db = engine.db();
  const std::string owner = read_work_field(c, "owner", 32);
  const std::string request = read_work_field(c, "request", 100);
  const std::string body = read_work_field(c, "body", kMaxBodyBytes);
  const bool is_own_request = owner == engine.node_id();
  if (!is_peer_node_id(owner) || body.empty() || (!is_own_request && owner != sender)) {
    ic_refuse("Invalid work participants");
  }
  NamePrice thread;
  if (!read_name_price(db, kThreadQuery, owner, request, sender, &thread)) {
    if (!is_own_request) ic_refuse("Unsolicited work response");
    if (!read_name_price(db,
                         "SELECT i.name,i.price_minor FROM work_items i JOIN works w ON "
                         "w.work_id=i.work_id JOIN ic_work_public p ON p.request_id=i.request_id "
                         "WHERE i.request_id=? AND w.owner_node_id=? AND p.published=1 AND "
                         "w.active=1 AND i.active=1;",
                         request, engine.node_id(), "", &thread)) {
      ic_refuse("Request closed");
    }
  }
  insert_thread(db, owner, request, sender, thread);
  Container message = c;
  message.fields = {{"kind", "mail"}, {"subject", "Work: " + thread.name}, {"body", body}};
  store_ic_message(engine, message, sender, true);
  insert_context(db, c.container_id, owner, request);
  Container ack = ic_container(engine, "IC_ACK", sender, "ctr");
  ack.fields["message"] = c.container_id;
  queue_ic_outbox(engine, ack);
}

}  // namespace

void set_work_request_public(VedevezEngine& engine, std::string_view request_id,
                             bool is_published) {
  if (!is_own_active(engine, request_id)) ic_refuse("Own request not found");
  Statement upsert(engine.db(), "INSERT OR REPLACE INTO ic_work_public VALUES(?,?);");
  upsert.bind_text(1, request_id);
  upsert.bind_int64(2, is_published ? 1 : 0);
  upsert.step_done();
}

void close_work_request(VedevezEngine& engine, std::string_view request_id) {
  sqlite3* db = engine.db();
  in_immediate_transaction(db, [&] {
    set_work_request_public(engine, request_id, false);
    Statement close(db, "UPDATE work_items SET active=0,updated_at=? WHERE request_id=?;");
    close.bind_int64(1, now_seconds());
    close.bind_text(2, request_id);
    close.step_done();
    append_operation(engine, "work.delete", engine.node_id(), "", 0, request_id, "", "closed", "",
                     "local", engine.node_id());
  });
}

void edit_work_request(VedevezEngine& engine, std::string_view request_id,
                       const WorkRequestTerms& t) {
  if (t.name.empty() || t.name.size() > 1024 || t.description.size() > 8000 ||
      t.fulfillment_details.size() > 8000 || t.price_minor < 0 || t.quantity_wanted < 0) {
    ic_refuse("Invalid request name, text or amount");
  }
  if (!is_one_of(t.payment_mode,
                 {"native_only", "native_and_foreign", "foreign_only", "any_foreign_fixed"}) ||
      !is_one_of(t.product_type, {"physical", "file", "online_service", "offline_service",
                                  "server_execution", "financial_deposit", "open"}) ||
      !is_one_of(t.fulfillment_type,
                 {"physical_address", "download_link", "launch_service", "service_deposit",
                  "online_consultation", "offline_employee_call", "open"})) {
    ic_refuse("Invalid request conditions");
  }
  sqlite3* db = engine.db();
  in_immediate_transaction(db, [&] {
    if (!is_own_active(engine, request_id)) ic_refuse("Active own request not found");
    Statement update(db,
                     "UPDATE work_items SET name=?,description=?,price_minor=?,quantity_wanted=?,"
                     "payment_mode=?,product_type=?,fulfillment_type=?,fulfillment_details=?,"
                     "updated_at=? WHERE request_id=?;");
    update.bind_text(1, t.name);
    update.bind_text(2, t.description);
    update.bind_int64(3, t.price_minor);
    update.bind_int64(4, t.quantity_wanted);
    update.bind_text(5, t.payment_mode);
    update.bind_text(6, t.product_type);
    update.bind_text(7, t.fulfillment_type);
    update.bind_text(8, t.fulfillment_details);
    update.bind_int64(9, now_seconds());
    update.bind_text(10, request_id);
    update.step_done();
    set_work_request_public(engine, request_id, t.is_published);
    append_operation(engine, "work.edit", engine.node_id(), "", t.price_minor, request_id, "",
                     "active", t.name, "local", engine.node_id());
  });
}

std::string search_work_requests(VedevezEngine& engine, std::string_view words,
                                 std::string_view owner) {
  if (words.size() > 512 || (!owner.empty() && !is_peer_node_id(owner))) {
    ic_refuse("Invalid search");
  }
  refresh_infocenter_contacts(engine);
  if (owner == engine.node_id()) ic_refuse("Specify a different node to search for work");
  sqlite3* db = engine.db();
  std::vector<std::string> targets;
  if (!owner.empty()) {
    targets.emplace_back(owner);
  } else {
    Statement contacts(db, "SELECT peer FROM ic_contacts WHERE peer<>?;");
    contacts.bind_text(1, engine.node_id());
    while (contacts.step_row()) targets.push_back(contacts.column_text(0));
  }
  if (targets.empty()) ic_refuse("No known peers. Specify owner Node ID.");
  const std::string search_id = random_hex_id("work-search");
  in_immediate_transaction(db, [&] {
    Statement query(db, "INSERT INTO ic_work_queries VALUES(?,?);");
    query.bind_text(1, search_id);
    query.bind_int64(2, now_seconds());
    query.step_done();
    Statement target(db, "INSERT OR IGNORE INTO ic_work_targets VALUES(?,?);");
    for (const std::string& peer : targets) {
      if (peer == engine.node_id()) continue;
      target.reset();
      target.bind_text(1, search_id);
      target.bind_text(2, peer);
      target.step_done();
      Container search = ic_container(engine, "IC_WORK_SEARCH", peer, "ctr");
      search.fields["search"] = search_id;
      search.fields["words"] = words;
      queue_ic_outbox(engine, search);
    }
  });
  pump_ic_outbox(engine);
  return search_id;
}

std::string send_work_message(VedevezEngine& engine, std::string_view owner,
                              std::string_view request_id, std::string_view peer,
                              std::string_view body) {
  if (!is_peer_node_id(owner) || !is_peer_node_id(peer) || peer == engine.node_id() ||
      body.empty() || body.size() > kMaxBodyBytes || body.find('\0') != std::string_view::npos) {
    ic_refuse("Invalid conversation");
  }
  sqlite3* db = engine.db();
  NamePrice thread;
  if (!read_name_price(db, kThreadQuery, owner, request_id, peer, &thread)) {
    if (owner == engine.node_id()) ic_refuse("Wait for a worker response");
    if (peer != owner) ic_refuse("Conversation partner must be request owner");
    if (!read_name_price(db,
                         "SELECT name,price FROM ic_work_results WHERE owner=? AND request_id=? "
                         "ORDER BY rowid DESC LIMIT 1;",
                         owner, request_id, "", &thread)) {
      ic_refuse("Search for the request first");
    }
  }
  Container message = ic_container(engine, "IC_WORK_MESSAGE", peer, "human");
  message.fields = {{"kind", "mail"},
                    {"subject", "Work: " + thread.name},
                    {"body", std::string(body)},
                    {"owner", std::string(owner)},
                    {"request", std::string(request_id)}};
  in_immediate_transaction(db, [&] {
    insert_thread(db, owner, request_id, peer, thread);
    store_ic_message(engine, message, peer, false);
    insert_context(db, message.container_id, owner, request_id);
    queue_ic_outbox(engine, message);
  });
  pump_ic_outbox(engine);
  return message.container_id;
}

void handle_work_container(VedevezEngine& engine, const Container& container,
                           const std::string& sender) {
  if (container.type == "IC_WORK_SEARCH") return answer_search(engine, container, sender);
  if (container.type == "IC_WORK_RESULTS") return take_results(engine, container, sender);
  if (container.type == "IC_WORK_MESSAGE") return take_message(engine, container, sender);
  ic_refuse("Unknown work message");
}

}  // namespace vedevez
