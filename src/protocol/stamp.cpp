// The two functions that stamp every reply.

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "protocol/json_text.hpp"
#include "protocol/messages.hpp"

namespace sorvane::protocol {

std::string default_simulator() { return "ltspice"; }

namespace {

[[noreturn]] void die(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::string new_message_id() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      char text[160];
      std::snprintf(text, sizeof text, "fatal: the system entropy source failed in new_message_id (getrandom: %s)",
                    n < 0 ? std::strerror(errno) : "no bytes");
      die(text);
    }
    got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>(0x40 | (bytes[6] & 0x0f));
  bytes[8] = static_cast<unsigned char>(0x80 | (bytes[8] & 0x3f));

  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(36, '-');
  std::size_t out = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++out;  // the hyphens stay
    id[out++] = kHex[bytes[i] >> 4];
    id[out++] = kHex[bytes[i] & 0x0f];
  }
  return id;
}

std::uint64_t millis_since_epoch(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) die("fatal: the system clock stands before 1970 in now_millis");
  return static_cast<std::uint64_t>(seconds) * 1000u + static_cast<std::uint64_t>(nanoseconds) / 1000000u;
}

std::uint64_t now_millis() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) die("fatal: the system clock could not be read in now_millis");
  return millis_since_epoch(ts.tv_sec, ts.tv_nsec);
}

}  // namespace sorvane::protocol
