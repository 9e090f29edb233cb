/*
 * Builds one line with the failure and its file, line and function, and writes it to standard
 * error. It flushes explicitly, because abort skips the flushing, destructors and exit handlers
 * that a normal exit would run.
 */
#include "main/shell/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sorvane::shell {

void fatal(std::string_view what, std::source_location where) {
  std::string line = "sorvane-agent: fatal: " + std::string(what) + " (at " + where.file_name() + ":" +
                     std::to_string(where.line()) + " in " + where.function_name() + ")\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace sorvane::shell
