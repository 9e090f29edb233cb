#pragma once
// Simulations in flight, as quitting the agent needs them: the simulator
// children started and not yet reaped, and the run folders that exist.
// Once the agent is quitting no new child is started and no folder made.

#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>

#include "core/app_state.hpp"
#include "core/result.hpp"

namespace sorvane {

// Ends every simulator child that is not yet reaped, with its whole process
// group, waits up to `limit` for the jobs to reap them, and removes every run
// folder still there. From then on no simulator starts and no run folder is
// made. Returns at once when nothing runs.
void end_simulations_for_exit(std::chrono::milliseconds limit);

// How long quitting waits for the simulators to be reaped.
inline constexpr std::chrono::milliseconds kExitReapLimit{700};

namespace live_runs {

// Runs `start` (which starts a child and returns its process id) and records
// the child as live, both under the registry's lock so neither a quit nor a
// cancel can slip in between; ECANCELED without running it once the agent is
// quitting or once `cell` marks its run cancelled.
Result<int, std::error_code> start_child(const std::function<Result<int, std::error_code>()>& start,
                                         const PidCell* cell = nullptr);

// Marks the run of `cell` cancelled and, when the child it publishes is live,
// runs f with that child's id, both under the registry's lock: a child is
// either started before the mark, and then passed to f, or never started.
// The id passed to f, or 0.
std::uint32_t cancel_run(PidCell& cell, const std::function<void(std::uint32_t)>& f);

// The child has exited and is about to be reaped: its id may soon name
// another process.
void forget_child(int pid);

// Runs f while `pid` is a live child, holding off its reaping meanwhile.
bool with_child(int pid, const std::function<void()>& f);

// Records a run folder just made; false once the agent is quitting, when the
// caller removes it again.
bool add_folder(const std::filesystem::path& folder);
void remove_folder(const std::filesystem::path& folder);

}  // namespace live_runs
}  // namespace sorvane
