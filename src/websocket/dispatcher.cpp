/*
 * Sends each text message from the page to a handler chosen by its "type" field. The answer goes
 * through the write callback that the connection supplies, and the result tells the read loop
 * whether to go on. A simulate request needs a successful handshake on the same dispatcher first.
 * Its progress message is written before the simulation is started and spawned on the task
 * executor together with the reply channel. A known type whose request fails to decode ends the
 * connection with an error. An unparsable envelope or an unknown type is logged and skipped.
 */
#include "websocket/dispatcher.hpp"

#include <fmt/format.h>
#include <boost/asio/error.hpp>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "protocol/messages.hpp"
#include "websocket/cancel.hpp"
#include "websocket/connection.hpp"
#include "websocket/libraries.hpp"

namespace sorvane {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

protocol::HandshakeResponse answer_handshake(const protocol::HandshakeRequest& request, AppState& state) {
  protocol::HandshakeResponse reply;
  // one_line is used only for the log; the origin check sees the raw text.
  const std::string origin = one_line(request.origin);
  if (!is_allowed_origin(request.origin)) {
    log::websocket().warn("Rejected connection from origin: {}", origin);
    reply.success = false;
    reply.error = "Invalid origin";
    return reply;
  }
  // Each path is read once, so the reported availability and the reported path come from the same
  // value.
  auto ltspice = state.ltspice_path.get();
  auto ngspice = state.ngspice_path.get();
  log::websocket().info("Handshake successful from: {} (LTspice: {}, ngspice: {})", origin, ltspice.has_value(),
                        ngspice.has_value());
  reply.success = true;
  reply.capabilities.ltspice_available = ltspice.has_value();
  reply.capabilities.ngspice_available = ngspice.has_value();
  reply.capabilities.supported_analyses = {"transient", "ac", "dc"};
  reply.ltspice_path = std::move(ltspice);
  reply.ngspice_path = std::move(ngspice);
  return reply;
}

}  // namespace

Dispatcher::Dispatcher(SharedAppState state, asio::any_io_executor tasks, SharedReplyChannel replies, Write write,
                       Engine engine)
    : state_(std::move(state)),
      tasks_(std::move(tasks)),
      replies_(std::move(replies)),
      write_(std::move(write)),
      engine_(std::make_shared<const Engine>(std::move(engine))) {}

// A write cut short because the connection is ending comes back as operation_aborted and is not
// logged. Any other failure is logged. Either way the read loop stops.
asio::awaitable<Next> Dispatcher::reply(std::string text) {
  Reply message{std::move(text)};
  const error_code ec = co_await write_(std::move(message));
  if (!ec) co_return Next::go_on;
  if (ec != asio::error::operation_aborted) log::websocket().error("Failed to send response: {}", ec.message());
  co_return Next::end;
}

asio::awaitable<Result<Next>> Dispatcher::handle_text(std::string text) {
  auto envelope = protocol::decode_generic_message(text);
  if (!envelope) {
    log::websocket().error("Failed to parse message: {}", one_line(envelope.error()));
    co_return Next::go_on;
  }
  const std::string& type = envelope->type;
  AppState& state = *state_;

  if (type == "handshake") {
    auto request = protocol::decode_handshake_request(text);
    if (!request) co_return fail(std::move(request).error());
    auto answer = answer_handshake(*request, state);
    // A later failed handshake takes away the right to simulate.
    handshake_done_ = answer.success;
    co_return co_await reply(protocol::to_json(answer));
  }
  if (type == "ping") {
    auto request = protocol::decode_ping_message(text);
    if (!request) co_return fail(std::move(request).error());
    const bool busy = state.is_simulating.get();
    protocol::PongMessage answer;  // stamped after the read
    answer.status = busy ? "busy" : "ready";
    co_return co_await reply(protocol::to_json(answer));
  }
  if (type == "simulate") {
    // Requests that arrive before a successful handshake are dropped without an answer.
    if (!handshake_done_) {
      log::websocket().warn("Simulation request before handshake");
      co_return Next::go_on;
    }
    auto request = protocol::decode_simulation_request_in_place(std::move(text));
    if (!request) co_return fail(std::move(request).error());
    protocol::SimulationProgress progress;
    progress.request_id = request->id;
    Reply message{protocol::to_json(progress)};
    // The progress message goes out before the run starts, so the page sees it ahead of any
    // result.
    if (const error_code ec = co_await write_(std::move(message))) {
      if (ec == asio::error::operation_aborted) co_return Next::end;  // the connection is already ending
      co_return fail(fmt::format("Failed to send progress: {}", ec.message()));
    }
    auto start = start_simulation(*request, state);
    // The run is detached on the task executor and not on the connection's strand, so this returns
    // at once and the next message can be read while it runs.
    spawn_detached(tasks_, simulation_task(std::move(*request), std::move(start), state_, replies_, engine_));
    co_return Next::go_on;
  }
  if (type == "cancel") {
    auto request = protocol::decode_cancel_request(text);
    if (!request) co_return fail(std::move(request).error());
    // handle_cancel includes its pause between signals, so nothing else is read until the cancel
    // is answered.
    auto answer = co_await handle_cancel(*request, state);
    co_return co_await reply(protocol::to_json(answer));
  }
  if (type == "list_libraries") {
    auto request = protocol::decode_list_libraries_request(text);
    if (!request) co_return fail(std::move(request).error());
    auto answer = co_await handle_list_libraries(*request);
    co_return co_await reply(protocol::to_json(answer));
  }
  // Unknown types are skipped and do not end the connection.
  log::websocket().warn("Unknown message type: {}", one_line(type));
  co_return Next::go_on;
}

}  // namespace sorvane
