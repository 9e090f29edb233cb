#pragma once
// The simulator child job: start "<exe> -b <netlist>", publish its process id,
// drain both pipes together and wait for its exit. Blocking; runs on the
// runtime's blocking pool.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/app_state.hpp"
#include "core/result.hpp"

namespace sorvane {

struct SimulatorOutput {
  int wait_status = 0;  // as returned by waitpid
  std::string stdout_bytes;
  std::string stderr_bytes;

  bool success() const;
  std::optional<int> exit_code() const;  // none when ended by a signal
  std::optional<int> signal() const;
};

// Runs a program with the given arguments, collecting both outputs; stdin is
// inherited, or the null device with `null_stdin`. Used for the simulator job
// and for small helper commands. `on_started` (may be empty) is called with
// the child's pid before waiting.
Result<SimulatorOutput, std::error_code> run_child(const std::string& program, const std::vector<std::string>& args,
                                                  bool search_path, const std::function<void(int)>& on_started,
                                                  bool null_stdin = false);

// `simulator_name` is "LTspice" or "ngspice"; it only shapes the start log line.
Result<SimulatorOutput, std::error_code> run_simulator_process(const std::string& executable,
                                                              const std::string& netlist_path,
                                                              SharedPidCell pid_cell,
                                                              std::string_view simulator_name);

}  // namespace sorvane
