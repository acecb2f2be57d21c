// kiv_chess: one chess job per start.

#include <iostream>
#include <string>
#include <vector>

#include "chess/arbiter/command_line.h"
#include "platform/files/files.h"

int main(int argc, char** argv) {
  platform::files::keep_new_files_owner_only();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int code = chess::run_chess_command_line(args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
