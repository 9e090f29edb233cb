#pragma once
// The message dispatch of one connection, apart from its socket: decodes each
// text message of the page, answers it through the connection's writer and
// starts simulation tasks. Tests drive it without a socket.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "websocket/reply_channel.hpp"
#include "websocket/simulation.hpp"

namespace sorvane {

// What handling a message leaves the connection with.
enum class Next { go_on, end };

class Dispatcher {
 public:
  // Writes one message to the page; operation_aborted when the connection is
  // already ending (not a failure worth a log line).
  using Write = std::function<boost::asio::awaitable<boost::system::error_code>(Reply)>;

  // Simulation tasks run on `tasks` and answer through `replies`.
  Dispatcher(SharedAppState state, boost::asio::any_io_executor tasks, SharedReplyChannel replies, Write write,
             Engine engine = real_engine());

  // go_on, or end when a reply could not be written ("Failed to send
  // response: {}" is logged); an error when a full request record does not
  // decode or a progress message cannot be written. A simulation request's
  // netlist takes over the text's buffer.
  boost::asio::awaitable<Result<Next>> handle_text(std::string text);

  // The outcome of the latest handshake on this connection.
  bool handshake_done() const { return handshake_done_; }

 private:
  boost::asio::awaitable<Next> reply(std::string text);

  SharedAppState state_;
  boost::asio::any_io_executor tasks_;
  SharedReplyChannel replies_;
  Write write_;
  std::shared_ptr<const Engine> engine_;
  bool handshake_done_ = false;
};

}  // namespace sorvane
