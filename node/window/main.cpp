// peerdesk: the node with its window.

#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>

#include "base/owner_only.h"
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
  // The window opens beside another node of the directory too; its own
  // node takes the directory lock when it starts.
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
