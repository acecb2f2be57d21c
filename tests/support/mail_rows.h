#pragma once
// What the mail scenarios on many hosts share: a "send" row written on a
// node's program bus as a finance program writes one, the clocks they
// time mail with, and the percentiles of their reports.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/store_connection.h"

namespace tests {

// Wall-clock Unix seconds with their fraction (inbox files carry it too).
inline double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The modification time of a file in Unix seconds, 0 when it is missing.
inline double mtime_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// The value at share `p` (0..1) of `v`; 0 for none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// Inserts a pending "send" row of "org.kivnodes.mail" to `to` with `body`
// on an open bus; true when it is in.
inline bool insert_send_row(base::StoreConnection& bus, const std::string& row_id,
                            const std::string& to, const std::string& body) {
  base::StoreLock lock(bus);
  base::StoreStatement s(lock.handle(),
                         "INSERT INTO bus_messages (message_id, direction, kind, program_id, "
                         "command, peer_node_id, payload, created_at) VALUES (?1, "
                         "'program_to_node', 'request', 'org.kivnodes.mail', 'send', ?2, ?3, "
                         "strftime('%s','now'));",
                         nullptr);
  return s.bind_all_text({row_id, to, body}) && s.run(nullptr);
}

// Opens the bus of the node directory `dir` (it must exist already).
inline bool open_node_bus(base::StoreConnection& bus, const std::filesystem::path& dir) {
  return bus.open((dir / "program_bus.sqlite").string(), "bus", {"PRAGMA busy_timeout=5000;"},
                  nullptr, base::StoreOpenMode::existing_only);
}

}  // namespace tests
