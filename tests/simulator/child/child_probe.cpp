// A stand-in simulator that tries what a netlist might make a simulator do.
// Started as `child_probe -b <file>`, it carries out one command per line of
// the file (see probe_commands.hpp) and prints "<command>: ok" or
// "<command>: <error text>".
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "probe_commands.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::vector<std::string> lines;
  {
    std::ifstream commands(argv[2]);  // closed before "fds" looks
    for (std::string line; std::getline(commands, line);) lines.push_back(line);
  }
  for (const auto& line : lines) {
    std::printf("%s: %s\n", line.c_str(), probe::run_command(line).c_str());
    std::fflush(stdout);
  }
  return 0;
}
