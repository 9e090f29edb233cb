#pragma once
// The simulation task: claims the single simulation slot, runs the engine and
// hands one "simulation_result" text to the connection's reply channel.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "protocol/messages.hpp"
#include "simulator/engine.hpp"
#include "simulator/results.hpp"
#include "websocket/reply_channel.hpp"

namespace sorvane {

// The two runs a simulation task may call; tests put stand-ins in.
struct Engine {
  using Run = std::function<boost::asio::awaitable<Result<SimulationResults>>(
      std::string exe_path, std::string netlist, std::string waveform_quality, SharedPidCell pid_cell)>;
  Run ltspice;
  Run ngspice;
};

// run_ltspice and run_ngspice.
const Engine& real_engine();

// The simulation slot held by one request. Released once, by release() or
// by the destructor, so an exception cannot leave the agent busy.
class SlotClaim {
 public:
  // Tests and claims under the write lock of `is_simulating`; none when taken.
  static std::optional<SlotClaim> take(AppState& state, const std::string& request_id);

  SlotClaim(SlotClaim&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  SlotClaim& operator=(SlotClaim&&) = delete;
  ~SlotClaim() { release(); }

  void release();

 private:
  explicit SlotClaim(AppState& state) : state_(&state) {}
  AppState* state_;
};

// The steps of a "simulate" request before its run: the busy check, the
// simulator's path and the claim of the slot, or the reply that refuses it.
// They never wait, so the dispatcher takes them before it reads the page's
// next message: a cancel that follows the request finds it holding the slot.
struct SimulationStart {
  std::chrono::steady_clock::time_point started;
  std::optional<protocol::SimulationResponse> refusal;  // busy, or the simulator not found
  std::optional<SlotClaim> claim;
  std::string simulator;  // "ngspice" or "ltspice"
  std::string path;
};
SimulationStart start_simulation(const protocol::SimulationRequest& request, AppState& state);

// Hands the request's netlist to the engine in the slot `start` claimed and
// sends the reply through `replies`; dropped silently when the connection is
// gone. The request, netlist included, is released before that wait.
boost::asio::awaitable<void> simulation_task(protocol::SimulationRequest request, SimulationStart start,
                                             SharedAppState state, SharedReplyChannel replies,
                                             std::shared_ptr<const Engine> engine);

}  // namespace sorvane
