// kiv_chess: one chess job per start.

#include <iostream>
#include <string>
#include <vector>

#include "chess/arbiter/command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int code = chess::run_chess_command_line(args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
