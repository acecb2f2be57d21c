// Fuzz target: the mail JSON reader (mail files and receipts) and writer.
// No round trip is asked: the reader takes the first "key" anywhere, also
// inside a value, and other nodes read the same way, so a text that quotes a
// key name (a receipt whose mail_id is "created") reads back otherwise.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "node/mail/mail_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const std::string mail = node::write_mail_json(node::read_mail_fields(json));
  (void)node::write_mail_json(node::read_mail_fields(mail));
  const std::string receipt = node::write_receipt_json(node::read_receipt_fields(json));
  (void)node::write_receipt_json(node::read_receipt_fields(receipt));
  (void)node::mail_json_number(json, "size");
  return 0;
}
