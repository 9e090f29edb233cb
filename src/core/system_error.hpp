#pragma once
// The system's own error numbers as error codes and texts.

#include <cerrno>
#include <string>
#include <system_error>

namespace sorvane {

// errno of the calling thread, as left by the call that just failed.
inline std::error_code last_error() { return {errno, std::system_category()}; }

// The system's text for an error number ("No such file or directory").
inline std::string errno_text(int err = errno) { return std::system_category().message(err); }

}  // namespace sorvane
