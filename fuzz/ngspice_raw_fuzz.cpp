#include <cmath>

#include "fuzz_file.hpp"
#include "simulator/raw/ngspice.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result = sorvane::parse_ngspice_raw_file(sorvane::fuzz::write_input(data, size));
  if (result.ok()) {
    // Touch every value so that a wrong length or stale pointer shows.
    double sum = 0;
    for (double d : result->time) sum += d;
    for (const auto& t : result->traces)
      for (double d : t.data) sum += d;
    volatile double sink = sum;
    (void)sink;
  }
  return 0;
}
