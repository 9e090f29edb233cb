#include "simulator/ltspice_raw.hpp"

namespace sorvane {

Result<SimulationResults> parse_ltspice_raw_file(const std::filesystem::path&) { return fail("not yet readable"); }

}  // namespace sorvane
