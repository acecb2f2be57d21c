// Fuzz target: containers as a peer's envelope hands them to the finance
// engine, through the dispatch to every folder's handler (rates, profiles,
// work requests, Infocenter messages, information parts, protected
// payments, orders, backups), and information parcel files imported from
// disk. The first byte picks the dispatch or the parcel import. One engine
// serves every input, so what an input stores stays for the next ones; a
// refusal is an exception, as the engine's own loop takes it.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>

#include "tests/support/fuzz_scratch.h"
#include "vedevez/console/finance_startup.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_dispatch.h"
#include "vedevez/information/information_receive.h"
#include "vedevez/test_support/test_node.h"

namespace {

constexpr std::string_view kOwnNode = "fedcba9876543210fedcba9876543210";

vedevez::VedevezEngine& engine() {
  static const vedevez::test_support::TestNode node(kOwnNode);
  static const std::unique_ptr<vedevez::VedevezEngine> started =
      node.start_without_mail(vedevez::finance_startup());
  return *started;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    if (data[0] % 2 == 0) {
      const auto container = vedevez::parse_container(text);
      if (!container) return 0;
      vedevez::dispatch_container(engine(), *container, container->from_node, {});
    } else {
      (void)vedevez::import_information_parcel(
          engine(), testing_support::write_fuzz_file("parcel.txt", text));
    }
  } catch (const std::exception&) {
  }
  return 0;
}
