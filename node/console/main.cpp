// rerur: the console node.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "node/console/console_node.h"
#include "platform/files/files.h"
#include "platform/proc/proc.h"

int main(int argc, char** argv) {
  platform::files::keep_new_files_owner_only();
  platform::proc::keep_heap_for_packets();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  std::optional<node::ConsoleOptions> options = node::parse_console_options(args, &error);
  if (!options) {
    std::cerr << "rerur: " << error << "\n"
              << "usage: rerur [--local-credential-stdin] [--program-bus PATH]"
                 " [--lifetime-parent PID] [--bootstrap] [--version]\n";
    return 2;
  }
  if (options->show_version) {
    std::cout << "rerur 0.1.0\n";
    return 0;
  }
  try {
    return node::run_console_node(*options, std::cin);
  } catch (const std::exception& e) {
    std::cerr << "rerur: " << e.what() << "\n";
    return 1;
  }
}
