#pragma once
// One task per accepted connection: the WebSocket upgrade with its origin
// check, the message loop and the replies.

#include <chrono>
#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/app_state.hpp"
#include "core/result.hpp"

namespace sorvane {

// One of the allowed origins, compared byte for byte: the upgrade's Origin
// header and the handshake's "origin" are checked with it.
bool is_allowed_origin(std::string_view origin);

// Limits of the WebSocket layer.
inline constexpr std::size_t kMaxMessageBytes = 64u * 1024 * 1024;

// How long an open connection may stay silent: after half of it the agent
// pings, and a page that has answered nothing for all of it is dropped.
// 120 s; tests shorten it. Read when a connection opens.
void set_keep_alive_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds keep_alive_limit();

// Runs the connection to its end and logs "Connection error: {}" when the
// upgrade fails, a full request record does not decode or a progress message
// cannot be written. The socket's executor is where simulation tasks run; the
// connection itself runs on a strand of its own over it (or on the socket's
// strand, if it has one).
boost::asio::awaitable<void> connection_task(boost::asio::ip::tcp::socket socket, SharedAppState state);

}  // namespace sorvane
