// Native code that ngspice is made to load (`codemodel`, e.g. from the
// user's ~/.spiceinit): as it loads, it carries out the probe commands in
// the file that SORVANE_PROBE_COMMANDS names and prints "<command>: <result>"
// lines on standard output, from inside the simulator.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "probe_commands.hpp"

namespace {

__attribute__((constructor)) void run_probe_commands() {
  const char* file = std::getenv("SORVANE_PROBE_COMMANDS");
  if (!file) return;
  std::ifstream commands(file);
  for (std::string line; std::getline(commands, line);) {
    std::printf("%s: %s\n", line.c_str(), probe::run_command(line).c_str());
  }
  std::fflush(stdout);
}

}  // namespace
