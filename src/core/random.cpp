/*
 * Loops on getrandom until the span is full, since one call may return fewer bytes than asked.
 */
#include "core/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "core/system_error.hpp"

namespace sorvane {

Result<Ok> random_bytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    // An interrupted call is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text());
    if (n == 0) return fail("no bytes");
    got += static_cast<std::size_t>(n);
  }
  return Ok{};
}

}  // namespace sorvane
