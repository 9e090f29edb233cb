#pragma once
// The simulator child job: start "<exe> -b <netlist>", publish its process id,
// drain both pipes together and wait for its exit. Blocking; runs on the
// runtime's blocking pool.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "simulator/child/confinement.hpp"

namespace sorvane {

struct SimulatorOutput {
  int wait_status = 0;  // as returned by waitpid
  std::string stdout_bytes;
  std::string stderr_bytes;

  bool success() const;
  std::optional<int> exit_code() const;  // none when ended by a signal
  std::optional<int> signal() const;
};

// Each captured output keeps at most this much: its first and last halves,
// with a line saying how much was left out between them.
inline constexpr std::size_t kCaptureLimit = std::size_t{16} << 20;

enum class OutputStream { standard_output, standard_error };

// Sees each piece of a child's output as it is read, in order, whether the
// capture keeps it or not. Must not throw.
using OutputWatch = std::function<void(OutputStream, std::string_view)>;

struct ChildOptions {
  bool search_path = false;                       // look the program up on PATH
  bool null_stdin = false;                        // the null device, not the agent's standard input
  std::function<void(int)> on_started{};          // called with the child's pid as soon as it started
  std::optional<ChildConfinement> confinement{};  // none: unconfined
  OutputWatch watch{};                            // none: the output is only captured
  // Made ready by the caller, in place of `confinement`.
  std::shared_ptr<const PreparedConfinement> prepared{};
};

// Runs a program with the given arguments, collecting both outputs. Used for
// small helper commands. Every child leads its own process group, gets no
// descriptor of the agent's but standard input, output and error, and (on
// Linux) ends when the agent dies (see spawn.hpp); it is started, waited for
// and reaped on the calling thread.
Result<SimulatorOutput, std::error_code> run_child(const std::string& program, const std::vector<std::string>& args,
                                                   const ChildOptions& options = {});

// Runs f while the simulator child `pid` of run_simulator_process has exited
// or not but has not been reaped, holding off its reaping meanwhile, so a
// signal sent by f cannot reach a process that reused the id. False (f not
// run) when there is no such child.
bool with_unreaped_child(std::uint32_t pid, const std::function<void()>& f);

// Sends `sig` to the process group that the simulator child `pid` leads,
// only while that child is not yet reaped. False when nothing was signalled.
bool signal_simulator_group(std::uint32_t pid, int sig);

// Marks the run whose children `cell` publishes as cancelled, so that no
// further child of it starts, and sends `sig` to the process group of its
// child when one runs (started, not yet reaped), calling `before` with the
// child's id first. The id signalled, or 0.
std::uint32_t cancel_simulator(PidCell& cell, int sig, const std::function<void(std::uint32_t)>& before = {});

// `simulator_name` is "LTspice" or "ngspice"; it only shapes the start log
// line. With a `run_folder` the child is confined to it as the confinement
// mode says (see confinement.hpp); without one it runs unconfined. Once the
// cell marks the run cancelled, no child starts (ECANCELED).
Result<SimulatorOutput, std::error_code> run_simulator_process(
    const std::string& executable, const std::string& netlist_path, SharedPidCell pid_cell,
    std::string_view simulator_name, const std::optional<std::filesystem::path>& run_folder = std::nullopt,
    OutputWatch watch = {});

// The same with a confinement the caller made ready (see
// simulator_confinement); none: unconfined.
Result<SimulatorOutput, std::error_code> run_simulator_process(const std::string& executable,
                                                               const std::string& netlist_path, SharedPidCell pid_cell,
                                                               std::string_view simulator_name,
                                                               std::shared_ptr<const PreparedConfinement> confinement,
                                                               OutputWatch watch = {});

// The confinement a simulator child in `run_folder` gets as the confinement
// mode says, or nothing when it runs unconfined.
std::optional<ChildConfinement> simulator_confinement(const std::string& executable,
                                                      const std::filesystem::path& run_folder);

}  // namespace sorvane
