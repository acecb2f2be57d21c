// Fuzz target: opening a received crypto envelope, at the weak level and
// with a strong record (shared word) for the sender.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "node/core/crypto_envelope.h"
#include "node/core/crypto_state.h"
#include "node/core/packet.h"

namespace {

const std::string kLocal = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kStrongPeer = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

node::CryptoState& state() {
  static std::unique_ptr<node::CryptoState> instance = [] {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / "kiv_fuzz_crypto_envelope";
    std::filesystem::create_directories(dir);
    auto made = std::make_unique<node::CryptoState>(
        node::CryptoStateOptions{dir, dir / "user.key", [] { return std::int64_t{1700000000}; }});
    (void)made->set_shared_word(kStrongPeer, "fuzz shared word");
    return made;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const node::Packet packet =
      node::parse_packet(std::string_view(reinterpret_cast<const char*>(data), size));
  const node::OpenedEnvelope opened = node::open_crypto_envelope(state(), packet, kLocal);
  (void)node::open_crypto_envelope(state(), packet);
  (void)node::decrypt_fail_text(packet, opened.strong_failed);
  (void)node::is_misdirected_strong_envelope(packet, kLocal);
  return 0;
}
