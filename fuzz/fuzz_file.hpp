#pragma once
// The readers take a path: each input is written to one in-memory file of
// this process (a disk file would make every run wait on the file system),
// and every log record is formatted into a sink that drops it.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <spdlog/sinks/null_sink.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/logging.hpp"

namespace sorvane::fuzz {

struct Scratch {
  int fd;
  std::filesystem::path path;
};

inline const Scratch& scratch() {
  static const Scratch s = [] {
    sorvane::log::install("info", sorvane::log::ColorStyle::never, std::make_shared<spdlog::sinks::null_sink_mt>());
    int fd = ::memfd_create("sorvane-fuzz", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    return Scratch{fd, "/proc/self/fd/" + std::to_string(fd)};
  }();
  return s;
}

inline const std::filesystem::path& write_input(const std::uint8_t* data, std::size_t size) {
  const Scratch& s = scratch();
  if (::ftruncate(s.fd, 0) != 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(s.fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  return s.path;
}

}  // namespace sorvane::fuzz
