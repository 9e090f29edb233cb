#pragma once
// Reader of the raw file that ngspice writes (ASCII or binary, real or complex;
// only the first plot is used).

#include <filesystem>

#include "core/result.hpp"
#include "simulator/results.hpp"

namespace sorvane {

// Reads the whole file and returns its x axis and traces, or an error text.
// Synchronous; the file is never changed.
Result<SimulationResults> parse_ngspice_raw_file(const std::filesystem::path& path);

}  // namespace sorvane
