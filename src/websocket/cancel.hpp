#pragma once
// Cancelling the running simulation.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "core/app_state.hpp"
#include "protocol/messages.hpp"

namespace sorvane {

// Between the two signals to a running simulator.
inline constexpr std::chrono::milliseconds kSignalPause{100};

// The id, the cancel flag and the process id are read and set under the lock
// of `current_simulation`, and each signal is sent only while the run it was
// meant for still holds the slot, so a cancel never reaches the next run. A
// cancel that comes before the run's simulator has started keeps it from
// starting at all. `pause` is kSignalPause in the program; tests stretch it.
boost::asio::awaitable<protocol::CancelResponse> handle_cancel(const protocol::CancelRequest& request, AppState& state,
                                                               std::chrono::milliseconds pause = kSignalPause);

}  // namespace sorvane
