// Fuzz target: containers as a peer hands them to the finance engine. The
// first byte picks the way in (mode % 4):
//   0: the dispatch to every folder's handler (rates, profiles, work
//      requests, Infocenter messages, information parts, protected
//      payments, orders, backups); a refusal is a std::runtime_error, as
//      the handlers give it, and any other exception is a fault;
//   1: an information parcel file imported from disk;
//   2: the mail intake: the container sealed in the sender's envelope and
//      processed as one inbox mail, which must never throw;
//   3: the mail intake from the inbox: the rest is a mail body from the
//      peer, stored in mail/inbox as the node stores it, then scanned and
//      processed as a front end's tick does.
// One engine serves every input, so what an input stores stays for the
// next ones.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/support/fuzz_scratch.h"
#include "vedevez/console/finance_startup.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_dispatch.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/mail_intake.h"
#include "vedevez/information/information_receive.h"
#include "vedevez/test_support/mail_carrier.h"
#include "vedevez/test_support/test_node.h"

namespace {

constexpr std::string_view kOwnNode = "fedcba9876543210fedcba9876543210";
constexpr std::string_view kPeer = "0123456789abcdef0123456789abcdef";

const vedevez::test_support::TestNode& node() {
  static const vedevez::test_support::TestNode instance(kOwnNode);
  return instance;
}

vedevez::VedevezEngine& engine() {
  static const std::unique_ptr<vedevez::VedevezEngine> started =
      node().start_without_mail(vedevez::finance_startup());
  return *started;
}

// A new mail id for each input, so no input is taken as another's repeat.
std::string next_mail_id() {
  static std::uint64_t count = 0;
  return "fuzz" + std::to_string(++count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string peer(kPeer);
  switch (data[0] % 4) {
    case 0:
      try {
        const auto container = vedevez::parse_container(text);
        if (!container) return 0;
        vedevez::dispatch_container(engine(), *container, container->from_node, {});
      } catch (const std::runtime_error&) {
      }
      break;
    case 1:
      try {
        (void)vedevez::import_information_parcel(
            engine(), testing_support::write_fuzz_file("parcel.txt", text));
      } catch (const std::runtime_error&) {
      }
      break;
    case 2: {
      const std::string envelope = vedevez::wrap_envelope(peer, 1700000000, text, peer);
      (void)vedevez::process_inbound_mail(engine(), next_mail_id(), peer, envelope);
      break;
    }
    default:
      (void)vedevez::test_support::deliver_mail(node().path(), next_mail_id(), peer,
                                                std::string(kOwnNode), std::string(text));
      (void)vedevez::test_support::process_inbox(engine());
      break;
  }
  return 0;
}
