// Fuzz target: the names of mail record files. The input is a list of mail
// ids, one per line. Each storable id must name one plain file of its own
// folder (no separator, no NUL, not "." or ".."), and no two ids may share
// a name: a mail whose id a third party knows must not be pre-empted by a
// look-alike.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "node/mail/mail_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string, std::less<>> id_of_name;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view id = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!node::is_storable_record_id(id)) continue;
    const std::string name = node::mail_record_file_name(id);
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      std::fprintf(stderr, "mail id gives no plain file name: %s\n", name.c_str());
      std::abort();
    }
    const auto [it, added] = id_of_name.emplace(name, std::string(id));
    if (!added && it->second != id) {
      std::fprintf(stderr, "two mail ids share the file %s\n", name.c_str());
      std::abort();
    }
  }
  return 0;
}
