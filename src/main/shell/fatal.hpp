#pragma once
// The few conditions that end the process at once, without clean-up.

#include <source_location>
#include <string_view>

namespace sorvane::shell {

// Writes what failed and where to standard error, then aborts.
[[noreturn]] void fatal(std::string_view what, std::source_location where = std::source_location::current());

}  // namespace sorvane::shell
