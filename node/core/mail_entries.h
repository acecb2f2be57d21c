#pragma once
// The mail records the node handle passes between a program and the mail
// layer: an attachment of a mail and one row of the window's mail list.

#include <cstdint>
#include <string>

namespace node {

struct MailAttachment {
  std::string kind;
  std::string name;
  std::string hash;
  std::string value;
  std::string encoding;
  std::uint64_t size = 0;

  bool operator==(const MailAttachment&) const = default;
};

// One row of the window's mail list.
struct MailListEntry {
  std::string folder;
  std::string id;
  std::uint64_t created = 0;
  std::string from;
  std::string to;
  std::string subject;
  std::string status;
  std::int32_t attempts = 0;
};

}  // namespace node
