// kiv_vedevez: the console finance program.

#include <iostream>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/proc/proc.h"
#include "vedevez/console/command_reference.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/selftest/self_tests.h"

int main(int argc, char** argv) {
  platform::files::keep_new_files_owner_only();
  platform::proc::keep_heap_for_packets();
  const std::vector<std::string> words(argv, argv + argc);
  std::filesystem::path program_directory;
  if (words.size() < 2) {
    try {
      program_directory = vedevez::executable_directory();
    } catch (const std::exception& e) {
      std::cerr << "ERROR: " << e.what() << std::endl;
      return vedevez::kExitFailure;
    }
  }
  return vedevez::run_command_line(words, std::cin, std::cout, std::cerr, program_directory,
                                   vedevez::selftest::self_test_runners());
}
