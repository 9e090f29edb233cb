#pragma once
// Cancelling the running simulation.

#include <boost/asio/awaitable.hpp>

#include "core/app_state.hpp"
#include "protocol/messages.hpp"

namespace sorvane {

boost::asio::awaitable<protocol::CancelResponse> handle_cancel(const protocol::CancelRequest& request,
                                                               AppState& state);

}  // namespace sorvane
