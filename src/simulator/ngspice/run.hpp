#pragma once
// The ngspice run's pure steps: the netlist with the agent's control block,
// and (output.hpp) the reading of ngspice's printed output into error
// lines and hints.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "simulator/ngspice/output.hpp"

namespace sorvane {

inline constexpr std::string_view kControlBlockRefused =
    "Netlist control blocks (.control/.endc) are not allowed; the agent adds its own";

// When ngspice's working folder and sourcepath are needed to find an
// included file and cannot be read.
inline constexpr std::string_view kIncludeSearchUnknown =
    "Cannot tell which files the netlist includes: ngspice did not report where it looks for them";

// ngspice's control language runs shell commands, writes files anywhere and
// loads libraries, so a page may not bring its own block: a control line
// (see is_control_line) in the netlist as ngspice reads it, or in the
// netlist split at every "\r" as well, makes it unacceptable.
bool has_control_block(std::string_view netlist);

// The netlist to write: its lines as ngspice reads them (see
// ngspice_netlist_text) joined with "\n", the agent's control block (run,
// write all results to `raw_path`, quit) directly before the first ".end"
// line, or appended with a final ".end" when there is none. Refuses a
// netlist with a control block of its own.
Result<std::string> prepare_ngspice_netlist(std::string_view netlist, const std::filesystem::path& raw_path);

// "write <path> all", the path in single quotes when it holds a space.
std::string ngspice_write_line(const std::filesystem::path& raw_path);

}  // namespace sorvane
