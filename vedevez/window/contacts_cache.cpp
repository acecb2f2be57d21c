#include "vedevez/window/contacts_cache.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

constexpr std::size_t kMaxRouteLine = 4096;

constexpr std::string_view kDeleteContacts = "DELETE FROM network_contacts_cache;";
constexpr std::string_view kInsertContact = R"sql(
INSERT OR REPLACE INTO network_contacts_cache(source_file, node_id, endpoint, native_metadata)
VALUES(?, ?, ?, ?);)sql";
constexpr std::string_view kSelectContacts = R"sql(
SELECT node_id FROM network_contacts_cache WHERE node_id <> ?
GROUP BY node_id
ORDER BY MIN(CASE source_file WHEN 'bootstrap.dat' THEN 0 WHEN 'peers.dat' THEN 1 ELSE 2 END),
         node_id;)sql";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_node_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

bool is_port(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct RouteLine {
  std::string node_id;
  std::string endpoint;
  std::string metadata;
};

bool parse_route_line(const std::string& line, bool is_bootstrap, RouteLine& out) {
  std::istringstream in(line);
  std::string node_id;
  std::string host;
  if (!(in >> node_id >> host) || !is_node_id(node_id)) return false;
  out.node_id = node_id;
  out.endpoint = host;
  if (!is_bootstrap) {
    std::string port;
    if (in >> port && is_port(port)) out.endpoint += ":" + port;
  }
  std::string rest;
  std::getline(in, rest);
  const std::size_t start = rest.find_first_not_of(" \t\r\n\v\f");
  out.metadata = start == std::string::npos ? std::string() : rest.substr(start);
  return true;
}

}  // namespace

bool is_route_file_name(std::string_view name) {
  const std::string folded = lower(name);
  return folded == "bootstrap.dat" || folded == "peers.dat" || folded == "softpeers.dat";
}

void load_contacts_cache(const std::filesystem::path& node_directory) {
  Database db = open_vedevez_database(node_directory);
  exec_sql(db.get(), kDeleteContacts);
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(node_directory)) {
    if (entry.is_regular_file() && is_route_file_name(entry.path().filename().string())) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  Statement insert(db.get(), kInsertContact);
  for (const std::filesystem::path& file : files) {
    const std::string name = file.filename().string();
    const bool is_bootstrap = lower(name) == "bootstrap.dat";
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() > kMaxRouteLine) continue;
      RouteLine route;
      if (!parse_route_line(line, is_bootstrap, route)) continue;
      insert.reset();
      insert.bind_text(1, name);
      insert.bind_text(2, route.node_id);
      insert.bind_text(3, route.endpoint);
      insert.bind_text(4, route.metadata);
      insert.step_done();
    }
  }
}

std::vector<std::string> list_contact_rerur(const std::filesystem::path& node_directory,
                                            std::string_view own_node_id) {
  Database db = open_vedevez_database(node_directory);
  Statement select(db.get(), kSelectContacts);
  select.bind_text(1, own_node_id);
  std::vector<std::string> ids;
  while (select.step_row()) ids.push_back(select.column_text(0));
  return ids;
}

std::int64_t query_scalar(const std::filesystem::path& node_directory, std::string_view sql) {
  Database db = open_vedevez_database(node_directory);
  Statement statement(db.get(), sql);
  return statement.step_row() ? statement.column_int64(0) : 0;
}

std::vector<std::string> query_text_column(const std::filesystem::path& node_directory,
                                           std::string_view sql) {
  Database db = open_vedevez_database(node_directory);
  Statement statement(db.get(), sql);
  std::vector<std::string> out;
  while (statement.step_row()) {
    out.push_back(statement.column_is_null(0) ? std::string() : statement.column_text(0));
  }
  return out;
}

}  // namespace vedevez
