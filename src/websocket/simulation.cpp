#include "websocket/simulation.hpp"

#include <chrono>
#include <string>

#include "core/logging.hpp"
#include "simulator/engine.hpp"

namespace sorvane {

namespace asio = boost::asio;
namespace {

protocol::SimulationResponse failed_reply(const protocol::SimulationRequest& request, std::string error,
                                          std::uint64_t elapsed, std::string simulator) {
  protocol::SimulationResponse reply;
  reply.request_id = request.id;
  reply.success = false;
  reply.error = std::move(error);
  reply.execution_time = elapsed;
  reply.simulator = std::move(simulator);
  return reply;
}

}  // namespace

std::string_view simulator_name(std::string_view requested) {
  return requested == "ngspice" ? std::string_view("ngspice") : std::string_view("ltspice");
}

asio::awaitable<protocol::SimulationResponse> handle_simulation(const protocol::SimulationRequest& request,
                                                                AppState& state) {
  const auto started = std::chrono::steady_clock::now();
  if (state.is_simulating.get()) {
    co_return failed_reply(request, "Another simulation is already running", 0, request.simulator);
  }

  const std::string name(simulator_name(request.simulator));
  const bool ngspice = name == "ngspice";
  auto path = ngspice ? state.ngspice_path.get() : state.ltspice_path.get();
  if (!path) {
    co_return failed_reply(request, ngspice ? std::string(kNgspiceNotFound) : "LTspice not found on this system",
                           0, name);
  }
  log::websocket().info("Running simulation with {} at: {}", name, *path);

  // The test and the claim happen under one write lock, so only one request wins.
  const bool claimed = state.is_simulating.write([&](bool& busy) {
    if (busy) return false;
    busy = true;
    state.current_simulation.write([&](std::optional<std::string>& current) {
      current = request.id;
      state.cancel_requested.store(false);
      state.current_pid->store(0);
    });
    return true;
  });
  if (!claimed) co_return failed_reply(request, "Another simulation is already running", 0, request.simulator);

  Result<SimulationResults> result = fail(std::string());
  if (ngspice) {
    result = co_await run_ngspice(*path, request.netlist, request.waveform_quality, state.current_pid);
  } else {
    result = co_await run_ltspice(*path, request.netlist, request.waveform_quality, state.current_pid);
  }
  const bool cancelled = state.cancel_requested.load();

  state.is_simulating.write([&](bool& busy) {
    busy = false;
    state.current_simulation.write([&](std::optional<std::string>& current) {
      current.reset();
      state.cancel_requested.store(false);
      state.current_pid->store(0);
    });
  });
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto elapsed_ms =
      elapsed.count() < 0
          ? std::uint64_t{0}
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  if (cancelled) co_return failed_reply(request, "Simulation cancelled", elapsed_ms, name);
  if (!result) {
    log::websocket().error("Simulation failed with {}: {}", name, result.error());
    co_return failed_reply(request, std::move(result).error(), elapsed_ms, name);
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
  reply.execution_time = elapsed_ms;
  reply.simulator = name;
  co_return reply;
}

asio::awaitable<void> simulation_task(protocol::SimulationRequest request, SharedAppState state,
                                      SharedReplyChannel replies) {
  std::string text;
  {
    // The reply's vectors are freed before the text travels, so a large
    // result never exists twice over while it waits for the socket.
    auto reply = co_await handle_simulation(request, *state);
    text = protocol::to_json(reply);
  }
  co_await replies->send(std::move(text));  // false: the connection is gone; dropped
}

}  // namespace sorvane
