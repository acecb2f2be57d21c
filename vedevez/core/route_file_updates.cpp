// Route file updates: validate, keep the other nodes' lines as they are,
// append the new line and replace the file whole.

#include "vedevez/core/route_file_updates.h"

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/net/net.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"

namespace vedevez {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The first white-space separated word of `line`; empty when there is none.
std::string_view first_word(std::string_view line) {
  std::size_t start = 0;
  while (start < line.size() && is_blank(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && !is_blank(line[end])) ++end;
  return line.substr(start, end - start);
}

int parse_port(std::string_view text) {
  const std::optional<LeadingInteger> number = read_leading_int64(text);
  if (!number || number->used != text.size() || number->value < INT_MIN ||
      number->value > INT_MAX) {
    throw std::runtime_error("invalid endpoint port");
  }
  return static_cast<int>(number->value);
}

std::string route_line(std::string_view route_file, std::string_view node_id, std::string_view host,
                       int port, std::string_view own_node_id) {
  const std::string now = std::to_string(now_seconds());
  std::string line(node_id);
  if (route_file == "bootstrap.dat") {
    return line + " " + std::string(host) + ":" + std::to_string(port);
  }
  line += " " + std::string(host) + " " + std::to_string(port) + " " + now + " " + now;
  line += route_file == "peers.dat" ? " 0 0 0 " : " 0 0 ";
  return line + std::string(own_node_id);
}

}  // namespace

void update_route_file(VedevezEngine& engine, std::string_view route_file, std::string_view node_id,
                       std::string_view endpoint) {
  if (route_file != "bootstrap.dat" && route_file != "peers.dat" && route_file != "softpeers.dat") {
    throw std::runtime_error("invalid route source");
  }
  const std::size_t colon = endpoint.find(':');
  if (!is_hex_node_id(node_id) || colon == std::string_view::npos) {
    throw std::runtime_error("a valid 32-character node_id and ip:port are required");
  }
  const std::string_view host = endpoint.substr(0, colon);
  const int port = parse_port(endpoint.substr(colon + 1));
  // The node accepts only address literals in its route files; a name would
  // be dropped by it or, worse, looked up.
  if (host.empty() || port < 1 || port > 65535 ||
      !(platform::net::is_ipv4_literal(host) || platform::net::is_ipv6_literal(host))) {
    throw std::runtime_error("invalid endpoint");
  }

  const std::string path = engine.file(route_file);
  std::string current;
  try {
    current = read_whole_file(path);
  } catch (const std::runtime_error&) {
    // A missing or unreadable file counts as empty.
  }
  std::string text;
  std::size_t start = 0;
  while (start < current.size()) {
    std::size_t end = current.find('\n', start);
    if (end == std::string::npos) end = current.size();
    const std::string_view line(current.data() + start, end - start);
    const std::string_view word = first_word(line);
    if (!word.empty() && word != node_id) {
      text += line;
      text += '\n';
    }
    start = end + 1;
  }
  text += route_line(route_file, node_id, host, port, engine.node_id());
  text += '\n';

  // The node and other finance programs replace these files too: this
  // writer's temporary name is its own, so none ever removes or renames
  // another's half-written file.
  const std::string temp = path + "." + random_hex_id("vedevez") + ".tmp";
  std::string error;
  if (!platform::files::durable_replace_via(path, temp, text, &error)) {
    // The layer names the failing step first: "open" means the temporary
    // file could not even be made.
    const bool is_create_failure = error.rfind("open", 0) == 0;
    throw std::runtime_error(is_create_failure ? "could not write route file"
                                               : "could not fully write route file");
  }
  append_operation(engine, "route.update", node_id, "", 0, route_file, "", "active",
                   "endpoint=" + std::string(endpoint), "local", engine.node_id());
}

}  // namespace vedevez
