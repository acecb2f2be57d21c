// Opening the node window: peerdesk beside the program, in the node
// directory. A peerdesk started from that very file and still running is
// not started again.

#include <stdexcept>
#include <system_error>

#include "platform/proc/proc.h"
#include "platform/ui/desktop.h"
#include "vedevez/window/gui.h"

namespace vedevez {

namespace fs = std::filesystem;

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
    // Its window cannot be raised from another program here: peerdesk
    // takes no such request, and a second one would only find the node
    // directory locked.
    show_message(tr_string("peerdesk из этой папки уже запущен; переключитесь на его окно.",
                           "peerdesk from this folder is already running; switch to its window."),
                 platform::ui::MessageIcon::information);
    return;
  }
  if (!desktop().start_detached(program.string(), {}, node_directory_.string())) {
    throw std::runtime_error(
        tr_string("Не удалось открыть peerdesk.", "Could not open peerdesk."));
  }
}

}  // namespace vedevez
