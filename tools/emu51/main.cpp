#include <iostream>
#include <string>
#include <vector>

#include "tools/emu51/run_program.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return velmora::emu51::RunEmu51(args, std::cout, std::cerr);
}
