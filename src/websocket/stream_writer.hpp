#pragma once
// Writes a simulation reply as one WebSocket text message, one frame per
// piece, each sent as soon as it is ready: the first bytes leave while later
// vectors are still being written, and the whole text never exists at once.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "protocol/reply_stream.hpp"

namespace sorvane {

// `ws` is a Beast WebSocket stream with automatic fragmenting off. The first
// failed write ends the message and is returned; the stream is let go then.
template <class WebSocket>
boost::asio::awaitable<boost::system::error_code> write_streamed(WebSocket& ws,
                                                                 std::shared_ptr<protocol::ReplyStream> stream) {
  ws.text(true);
  while (auto piece = co_await stream->next()) {
    auto [ec, n] = co_await ws.async_write_some(piece->last, boost::asio::buffer(piece->text),
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    if (ec) co_return ec;
    stream->recycle(std::move(piece->text));
  }
  co_return boost::system::error_code{};
}

}  // namespace sorvane
