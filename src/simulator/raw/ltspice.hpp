#pragma once
// Reader of the binary raw file that LTspice writes in batch mode.

#include <filesystem>

#include "core/result.hpp"
#include "simulator/results.hpp"

namespace sorvane {

// Reads the whole file and returns its x axis and traces, or an error text.
// Synchronous; the file is never changed.
Result<SimulationResults> parse_ltspice_raw_file(const std::filesystem::path& path);

}  // namespace sorvane
