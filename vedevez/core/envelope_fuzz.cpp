// Fuzz target: envelopes, the envelopes enclosed in any text, finance mail
// bodies, and the mail files of the inbox that carry them (a text that
// opens with "{"). An envelope that reads reads again from its own text;
// the body written for an envelope text reads back as that text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/fuzz_scratch.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/local_mail.h"
#include "vedevez/core/mail_intake.h"

namespace {

void check_envelope(const vedevez::Envelope& envelope) {
  const auto again = vedevez::parse_envelope(envelope.text);
  if (!again || *again != envelope) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto envelope = vedevez::parse_envelope(text)) check_envelope(*envelope);
  for (const vedevez::Envelope& envelope : vedevez::find_enclosed_envelopes(text)) {
    check_envelope(envelope);
  }
  if (const auto enclosed = vedevez::read_vedevez_mail_body(text)) {
    const auto again = vedevez::read_vedevez_mail_body(vedevez::vedevez_mail_body(*enclosed));
    if (!again || *again != *enclosed) std::abort();
  }
  if (text.starts_with('{')) {
    const auto inbox = testing_support::fuzz_scratch_folder() / "mail" / "inbox";
    std::filesystem::create_directories(inbox);
    (void)testing_support::write_fuzz_file("mail/inbox/mail_1.json", text);
    for (const vedevez::InboxMail& mail :
         vedevez::scan_mail_inbox(testing_support::fuzz_scratch_folder(), nullptr)) {
      if (vedevez::read_vedevez_mail_body(vedevez::vedevez_mail_body(mail.text)) != mail.text) {
        std::abort();
      }
    }
  }
  return 0;
}
