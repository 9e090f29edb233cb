#pragma once
// The loopback WebSocket server task.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/app_state.hpp"
#include "core/constants.hpp"

namespace sorvane {

// Binds 127.0.0.1:port and accepts until the listener itself fails; a lack
// of descriptors or memory only pauses accepting (logged once per burst).
// The program always uses kServerPort; tests pass their own port.
boost::asio::awaitable<void> start_server(SharedAppState state, std::uint16_t port = kServerPort);

}  // namespace sorvane
