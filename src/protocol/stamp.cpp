// The two functions that stamp every reply.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>

#include "core/random.hpp"
#include "core/text.hpp"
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

// Every reply takes an id: the entropy source is asked for many ids' worth
// at a time, so a reply costs no system call of its own.
void next_id_bytes(std::span<std::uint8_t, 16> out) {
  thread_local std::array<std::uint8_t, 16 * 32> pool;
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    if (auto got = random_bytes(pool); !got) {
      char text[160];
      std::snprintf(text, sizeof text, "fatal: the system entropy source failed in new_message_id (getrandom: %s)",
                    got.error().c_str());
      die(text);
    }
    used = 0;
  }
  std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), out.size(), out.begin());
  // No id's bytes stay behind in memory once taken.
  std::fill_n(pool.begin() + static_cast<std::ptrdiff_t>(used), out.size(), std::uint8_t{0});
  used += out.size();
}

}  // namespace

std::string new_message_id() {
  std::uint8_t bytes[16];
  next_id_bytes(bytes);
  bytes[6] = static_cast<std::uint8_t>(0x40 | (bytes[6] & 0x0f));
  bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3f));

  std::string id = hex_text(bytes);
  id.reserve(36);
  for (std::size_t hyphen : {8, 13, 18, 23}) id.insert(hyphen, 1, '-');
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
