#pragma once
// The one shared agent state. Each lock-guarded field has its own lock; the
// process-id cell and the cancel flag are atomics. See Guarded for the rule
// that no lock is held across a suspension point.
//
// Lock order: a caller holds one field's lock at a time, with two pairs as the
// only exceptions, each always taken outer first and released inner first:
//   is_simulating -> current_simulation      (claiming and releasing the slot)
//   simulation_count -> last_simulation_time (counting a success)
// No other lock is ever taken while one of these is held, so no two callers
// can wait on each other. The atomics may be read and written under any lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/guarded.hpp"

namespace sorvane {

using PidCell = std::atomic<std::uint32_t>;
using SharedPidCell = std::shared_ptr<PidCell>;

// The process-id cell holds the running simulator child's id, 0 when there
// is none. Its top bit, never part of a process id, marks the run as
// cancelled: from then on no child of that run starts (see live_runs).
inline constexpr std::uint32_t kRunCancelled = std::uint32_t{1} << 31;
inline std::uint32_t child_pid(std::uint32_t cell_value) { return cell_value & ~kRunCancelled; }

struct AppState {
  AppState() : current_pid(std::make_shared<PidCell>(0)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Shared on its own so the simulator job can hold it without the rest.
  const SharedPidCell current_pid;

  Guarded<std::optional<std::string>> ltspice_path;
  Guarded<std::optional<std::string>> ngspice_path;
  Guarded<bool> is_simulating{false};
  Guarded<std::uint32_t> ws_connections{0};
  Guarded<std::uint32_t> simulation_count{0};
  Guarded<std::optional<std::uint64_t>> last_simulation_time;
  Guarded<std::optional<std::string>> current_simulation;
  std::atomic<bool> cancel_requested{false};

  void connection_opened() {
    ws_connections.write([](std::uint32_t& n) { ++n; });
  }
  // Never below zero.
  void connection_closed() {
    ws_connections.write([](std::uint32_t& n) {
      if (n > 0) --n;
    });
  }
};

using SharedAppState = std::shared_ptr<AppState>;

inline SharedAppState make_app_state() { return std::make_shared<AppState>(); }

}  // namespace sorvane
