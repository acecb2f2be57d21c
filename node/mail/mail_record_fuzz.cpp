// Fuzz target: the mail JSON reader (mail files and receipts). What the
// node writes of a mail it read must read back as the same mail.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "node/mail/mail_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const std::string mail = node::write_mail_json(node::read_mail_fields(json));
  if (node::write_mail_json(node::read_mail_fields(mail)) != mail) std::abort();
  const std::string receipt = node::write_receipt_json(node::read_receipt_fields(json));
  if (node::write_receipt_json(node::read_receipt_fields(receipt)) != receipt) std::abort();
  (void)node::mail_json_number(json, "size");
  return 0;
}
