// Opening the node window: peerdesk beside the program, in the node
// directory. A peerdesk started from that very file and still running is
// asked to bring its window to the front over the channel it listens on;
// one that cannot answer (still starting, no window) gets a second start,
// as does a node directory without a running peerdesk.

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "platform/proc/proc.h"
#include "platform/ui/desktop.h"
#include "platform/ui/link_channel.h"
#include "vedevez/window/gui.h"

namespace vedevez {

namespace fs = std::filesystem;

namespace {

constexpr auto kRaiseTimeout = std::chrono::milliseconds(2000);

}  // namespace

void Gui::open_peerdesk() {
  const fs::path program = node_directory_ / "peerdesk";
  std::error_code error;
  const bool is_there = fs::exists(program, error);
  if (error) throw fs::filesystem_error("exists", program, error);
  if (!is_there) {
    throw std::runtime_error(tr_string("peerdesk не найден рядом с Kiv Vedevez.",
                                       "peerdesk was not found next to Kiv Vedevez."));
  }
  const fs::path canonical = fs::weakly_canonical(program);
  if (!platform::proc::find_processes_by_executable(canonical.string()).empty()) {
    // peerdesk works in the node directory, where it was started.
    const std::string channel = platform::ui::directory_channel_name("peerdesk", node_directory_);
    if (platform::ui::send_link_record(channel, platform::ui::kComeForwardTag, "", kRaiseTimeout) ==
        platform::ui::HandOver::taken) {
      return;
    }
  }
  if (!desktop().start_detached(program.string(), {}, node_directory_.string())) {
    throw std::runtime_error(
        tr_string("Не удалось открыть peerdesk.", "Could not open peerdesk."));
  }
}

}  // namespace vedevez
