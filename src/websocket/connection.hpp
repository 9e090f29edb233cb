#pragma once
// One task per accepted connection: the WebSocket upgrade with its origin
// check, the message loop and the replies.

#include <array>
#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/app_state.hpp"
#include "core/result.hpp"

namespace sorvane {

// Compared byte for byte with the upgrade's Origin header and the handshake's "origin".
inline constexpr std::array<std::string_view, 4> allowed_origins = {
    "https://www.sorvane.com",
    "https://sorvane.com",
    "http://localhost:3000",
    "http://127.0.0.1:3000",
};

bool is_allowed_origin(std::string_view origin);

// Limits of the WebSocket layer.
inline constexpr std::size_t kMaxMessageBytes = 64u * 1024 * 1024;

// The whole upgrade must be done within this time, or the socket is closed
// uncounted; a stalled client cannot keep a descriptor for long.
inline constexpr std::chrono::seconds kUpgradeTimeLimit{10};

// Open connections are never cut for being quiet: a keep-alive ping goes out
// after half of this without a byte from the page, and only a peer that
// answers nothing for all of it is dropped.
inline constexpr std::chrono::seconds kKeepAliveTimeout{120};

// Logs "Connection error: {}" when handle_connection fails. The socket's
// executor is where simulation tasks run; the connection itself runs on a
// strand of its own over it (or on the socket's strand, if it has one).
boost::asio::awaitable<void> connection_task(boost::asio::ip::tcp::socket socket, SharedAppState state);

// Runs the connection to its end; an error when the upgrade fails, a full
// request record does not decode or a progress message cannot be written.
boost::asio::awaitable<Result<Ok>> handle_connection(boost::asio::ip::tcp::socket socket, SharedAppState state);

}  // namespace sorvane
