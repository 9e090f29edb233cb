#pragma once
// The engine run interface: both runs take the executable path, the netlist
// text, the waveform-quality text and the shared process-id cell, and return
// the results or an error text. Only the child job runs on the blocking pool.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "simulator/results.hpp"

namespace sorvane {

boost::asio::awaitable<Result<SimulationResults>> run_ltspice(std::string exe_path, std::string netlist,
                                                              std::string waveform_quality, SharedPidCell pid_cell);

boost::asio::awaitable<Result<SimulationResults>> run_ngspice(std::string exe_path, std::string netlist,
                                                              std::string waveform_quality, SharedPidCell pid_cell);

}  // namespace sorvane
