// kiv_vedevez_gui: the finance window of the node directory it lies in.

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/proc/proc.h"
#include "platform/ui/qt_backend.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_text.h"

int main(int argc, char** argv) {
  platform::files::keep_new_files_owner_only();
  platform::proc::keep_heap_for_packets();
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::filesystem::path program_directory;
  try {
    program_directory = vedevez::executable_directory();
  } catch (const std::exception& e) {
    std::cerr << "kiv_vedevez_gui: " << e.what() << "\n";
    return 2;
  }
  std::unique_ptr<platform::ui::Backend> ui = platform::ui::make_qt_backend(argc, argv);
  if (!ui) {
    vedevez::append_error_log(program_directory, vedevez::now_seconds(), "cannot open the display");
    std::cerr << "kiv_vedevez_gui: cannot open the display\n";
    return 2;
  }
  return vedevez::run_vedevez_gui(*ui, arguments, program_directory);
}
