// peerdesk: the node with its window.

#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>

#include "base/owner_only.h"
#include "node/core/node_directory_lock.h"
#include "node/window/peerdesk.h"
#include "platform/files/files.h"
#include "platform/proc/proc.h"
#include "platform/ui/desktop.h"
#include "platform/ui/qt_backend.h"

int main(int argc, char** argv) {
  platform::files::keep_new_files_owner_only();
  platform::proc::keep_heap_for_packets();
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) {
    std::cerr << "peerdesk: cannot read the current directory: " << ec.message() << "\n";
    return 1;
  }
  std::string lock_error;
  const auto directory_lock = node::lock_node_directory(dir, &lock_error);
  if (!directory_lock) {
    std::cerr << "peerdesk: " << lock_error << "\n";
    return 1;
  }
  // The window may run a long time before its node starts.
  base::narrow_node_directory(dir);
  std::unique_ptr<platform::ui::Backend> ui = platform::ui::make_qt_backend(argc, argv);
  if (!ui) {
    std::cerr << "peerdesk: cannot open the display\n";
    return 1;
  }
  try {
    node::PeerdeskOptions options;
    options.node_dir = dir;
    options.desktop = &platform::ui::desktop_opener();
    return node::run_peerdesk(*ui, options);
  } catch (const std::exception& e) {
    std::cerr << "peerdesk: " << e.what() << "\n";
    return 1;
  }
}
