/*
 * Turns a raw-file path into simulation results; each call returns a failure.
 */
#include "simulator/ngspice_raw.hpp"

namespace sorvane {

Result<SimulationResults> parse_ngspice_raw_file(const std::filesystem::path&) { return fail("not yet readable"); }

}  // namespace sorvane
