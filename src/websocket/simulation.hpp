#pragma once
// The simulation task: claims the single simulation slot, runs the engine and
// hands one "simulation_result" text to the connection's reply channel.

#include <boost/asio/awaitable.hpp>

#include "core/app_state.hpp"
#include "protocol/messages.hpp"
#include "websocket/reply_channel.hpp"

namespace sorvane {

// "ngspice" exactly picks ngspice; any other text LTspice.
std::string_view simulator_name(std::string_view requested);

inline constexpr std::string_view kNgspiceNotFound =
    "ngspice not found on this system. Install ngspice via Homebrew (brew install ngspice) or from "
    "ngspice.sourceforge.io";

boost::asio::awaitable<protocol::SimulationResponse> handle_simulation(const protocol::SimulationRequest& request,
                                                                       AppState& state);

// Sends the reply's text through `replies`; dropped silently when the connection is gone.
boost::asio::awaitable<void> simulation_task(protocol::SimulationRequest request, SharedAppState state,
                                             SharedReplyChannel replies);

}  // namespace sorvane
