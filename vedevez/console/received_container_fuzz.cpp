// Fuzz target: containers as a peer hands them to the finance engine. The
// first byte picks the way in (mode % 5):
//   0: the dispatch to every folder's handler (rates, profiles, work
//      requests, Infocenter messages, information parts, protected
//      payments, orders, backups); a refusal is a std::runtime_error, as
//      the handlers give it, and any other exception is a fault;
//   1: an information parcel file imported from disk;
//   2: the mail intake: the container sealed in the sender's envelope and
//      processed as one inbox mail, which must never throw;
//   3: the mail intake from the inbox: the rest is a mail body from the
//      peer, stored in mail/inbox as the node stores it, then scanned and
//      processed as a front end's tick does;
//   4: a file of envelopes imported as the console imports one: the rest
//      is a text before, a container and a text after, split at NUL
//      bytes; the container is sealed in the sender's envelope between the
//      two texts. The envelopes the file holds must be those a reading of
//      its own finds (each "kiv", 32 hex digits, and the first "vik" at
//      least 48 bytes on with ten digits before it, within 4 MiB), and the
//      sealed one, when it is among them, must open.
// One engine serves every input, so what an input stores stays for the
// next ones.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fuzz_scratch.h"
#include "vedevez/console/finance_startup.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_dispatch.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/envelope_store.h"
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

[[noreturn]] void differ(const std::string& what) {
  std::fprintf(stderr, "envelope file: %s\n", what.c_str());
  std::abort();
}

bool is_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

bool is_digits(std::string_view text) {
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The envelopes of `text`, by a reading of their frame of its own.
std::vector<std::string_view> own_envelopes(std::string_view text) {
  std::vector<std::string_view> found;
  for (std::size_t k = text.find("kiv"); k != std::string_view::npos;
       k = text.find("kiv", k + 3)) {
    if (text.size() < k + 51 || !is_hex(text.substr(k + 3, 32))) continue;
    std::size_t close = text.find("vik", k + 48);
    while (close != std::string_view::npos && !is_digits(text.substr(close - 10, 10))) {
      close = text.find("vik", close + 3);
    }
    if (close == std::string_view::npos || close - k > vedevez::kMaxEnclosedEnvelopeLength) {
      continue;
    }
    found.push_back(text.substr(k, close + 3 - k));
    k = close;  // the next opening mark starts after this closing one
  }
  return found;
}

void import_envelope_file(std::string_view text, const std::string& peer) {
  const std::size_t first = std::min(text.find('\0'), text.size());
  const std::string_view rest = text.substr(std::min(first + 1, text.size()));
  const std::size_t second = std::min(rest.find('\0'), rest.size());
  const std::string sealed =
      vedevez::wrap_envelope(peer, 1700000000, rest.substr(0, second), peer);
  const std::string file = std::string(text.substr(0, first)) + sealed +
                           std::string(rest.substr(std::min(second + 1, rest.size())));
  const std::vector<std::string_view> expected = own_envelopes(file);
  const std::vector<vedevez::Envelope> found = vedevez::find_enclosed_envelopes(file);
  if (found.size() != expected.size()) {
    differ(std::to_string(found.size()) + " envelopes found, the frames hold " +
           std::to_string(expected.size()));
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    const std::string_view frame = expected[i];
    if (found[i].text != frame || found[i].node_id != frame.substr(3, 32) ||
        found[i].payload != frame.substr(35, frame.size() - 48) ||
        found[i].stamp != std::stoll(std::string(frame.substr(frame.size() - 13, 10)))) {
      differ("envelope " + std::to_string(i) + " read as another");
    }
  }
  const int opened = vedevez::import_envelope_file(
      engine(), testing_support::write_fuzz_file("envelopes.txt", file).string());
  const bool holds_sealed = std::find(expected.begin(), expected.end(), sealed) != expected.end();
  if (opened < 0 || static_cast<std::size_t>(opened) > expected.size() ||
      (holds_sealed && opened == 0)) {
    differ(std::to_string(opened) + " envelopes opened of " + std::to_string(expected.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string peer(kPeer);
  switch (data[0] % 5) {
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
    case 4:
      try {
        import_envelope_file(text, peer);
      } catch (const std::runtime_error&) {
      }
      break;
    default:
      (void)vedevez::test_support::deliver_mail(node().path(), next_mail_id(), peer,
                                                std::string(kOwnNode), std::string(text));
      (void)vedevez::test_support::process_inbox(engine());
      break;
  }
  return 0;
}
