#include "websocket/simulation.hpp"

#include <chrono>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/text.hpp"

// g++ 12 pairs the aligned_alloc of Asio's coroutine frames with their class
// operator delete and warns falsely here (fixed in g++ 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace sorvane {

namespace asio = boost::asio;
namespace {

constexpr std::string_view kBusy = "Another simulation is already running";
constexpr std::string_view kNgspiceNotFound =
    "ngspice not found on this system. Install ngspice via Homebrew (brew install ngspice) or from "
    "ngspice.sourceforge.io";

// "ngspice" exactly picks ngspice; any other text LTspice.
std::string_view simulator_name(std::string_view requested) {
  return requested == "ngspice" ? std::string_view("ngspice") : std::string_view("ltspice");
}

protocol::SimulationResponse failed_reply(const std::string& request_id, std::string error, std::uint64_t elapsed,
                                          std::string simulator) {
  protocol::SimulationResponse reply;
  reply.request_id = request_id;
  reply.success = false;
  reply.error = std::move(error);
  reply.execution_time = elapsed;
  reply.simulator = std::move(simulator);
  return reply;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// An engine that throws (out of memory on a huge netlist, say) fails like any other run.
asio::awaitable<Result<SimulationResults>> run_engine(const Engine::Run& run, std::string exe_path, std::string netlist,
                                                      std::string waveform_quality, SharedPidCell pid_cell) {
  std::string failure;
  try {
    co_return co_await run(std::move(exe_path), std::move(netlist), std::move(waveform_quality), std::move(pid_cell));
  } catch (const std::exception& e) {
    failure = fmt::format("Simulation engine failed: {}", e.what());
  } catch (...) {
    failure = "Simulation engine failed";
  }
  co_return fail(std::move(failure));
}

// Hands the request's netlist to the engine (the request keeps none).
asio::awaitable<protocol::SimulationResponse> handle_simulation(protocol::SimulationRequest& request,
                                                                SimulationStart& start, AppState& state,
                                                                const Engine& engine) {
  if (start.refusal) co_return std::move(*start.refusal);
  const std::string& name = start.simulator;
  auto result = co_await run_engine(name == "ngspice" ? engine.ngspice : engine.ltspice, start.path,
                                    std::move(request.netlist), request.waveform_quality, state.current_pid);
  const bool cancelled = state.cancel_requested.load();
  start.claim->release();
  const std::uint64_t elapsed = elapsed_ms(start.started);

  if (cancelled) co_return failed_reply(request.id, "Simulation cancelled", elapsed, name);
  if (!result) {
    log::websocket().error("Simulation failed with {}: {}", name, one_line(result.error()));
    co_return failed_reply(request.id, std::move(result).error(), elapsed, name);
  }

  log::websocket().info("Simulation completed with {}: {} traces, {} points", name, result->traces.size(),
                        result->time.size());
  state.simulation_count.write([&](std::uint32_t& count) {
    ++count;
    state.last_simulation_time.set(protocol::now_millis());
  });
  protocol::SimulationResponse reply;
  reply.request_id = request.id;
  reply.success = true;
  reply.results = std::move(result).value();
  reply.execution_time = elapsed;
  reply.simulator = name;
  co_return reply;
}

}  // namespace

const Engine& real_engine() {
  static const Engine engine{run_ltspice, run_ngspice};
  return engine;
}

SimulationStart start_simulation(const protocol::SimulationRequest& request, AppState& state) {
  SimulationStart start;
  start.started = std::chrono::steady_clock::now();
  if (state.is_simulating.get()) {
    start.refusal = failed_reply(request.id, std::string(kBusy), 0, request.simulator);
    return start;
  }
  start.simulator = simulator_name(request.simulator);
  const bool ngspice = start.simulator == "ngspice";
  auto path = ngspice ? state.ngspice_path.get() : state.ltspice_path.get();
  if (!path) {
    start.refusal = failed_reply(
        request.id, ngspice ? std::string(kNgspiceNotFound) : "LTspice not found on this system", 0, start.simulator);
    return start;
  }
  start.path = std::move(*path);
  log::websocket().info("Running simulation with {} at: {}", start.simulator, start.path);
  if (auto claim = SlotClaim::take(state, request.id)) {
    start.claim.emplace(std::move(*claim));
  } else {
    start.refusal = failed_reply(request.id, std::string(kBusy), 0, request.simulator);
  }
  return start;
}

std::optional<SlotClaim> SlotClaim::take(AppState& state, const std::string& request_id) {
  // The test and the claim happen under one write lock, so only one request wins.
  const bool claimed = state.is_simulating.write([&](bool& busy) {
    if (busy) return false;
    busy = true;
    state.current_simulation.write([&](std::optional<std::string>& current) {
      current = request_id;
      state.cancel_requested.store(false);
      state.current_pid->store(0);
    });
    return true;
  });
  if (!claimed) return std::nullopt;
  return SlotClaim(state);
}

void SlotClaim::release() {
  AppState* state = std::exchange(state_, nullptr);
  if (!state) return;
  state->is_simulating.write([&](bool& busy) {
    busy = false;
    state->current_simulation.write([&](std::optional<std::string>& current) {
      current.reset();
      state->cancel_requested.store(false);
      state->current_pid->store(0);
    });
  });
}

asio::awaitable<void> simulation_task(protocol::SimulationRequest request, SimulationStart start, SharedAppState state,
                                      SharedReplyChannel replies, std::shared_ptr<const Engine> engine) {
  Reply reply;
  {
    // Owned by this block: the netlist is gone before the reply waits for
    // room in the channel. A result's text is written on the reply writers'
    // pool while it is sent, never whole and never on a socket worker.
    protocol::SimulationRequest owned = std::move(request);
    try {
      auto response = co_await handle_simulation(owned, start, *state, *engine);
      if (response.results) {
        reply.stream = protocol::ReplyStream::start(std::move(response));
      } else {
        reply.text = protocol::to_json(response);
      }
    } catch (const std::exception& e) {
      // The slot is free again before the page learns of the failure.
      if (start.claim) start.claim->release();
      reply.text = protocol::to_json(failed_reply(owned.id, fmt::format("Simulation failed: {}", e.what()), 0,
                                                  std::string(simulator_name(owned.simulator))));
    }
  }
  co_await replies->send(std::move(reply));  // false: the connection is gone; dropped
}

}  // namespace sorvane
