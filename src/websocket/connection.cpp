#include "websocket/connection.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "protocol/messages.hpp"
#include "websocket/cancel.hpp"
#include "websocket/libraries.hpp"
#include "websocket/reply_channel.hpp"
#include "websocket/simulation.hpp"

namespace sorvane {

bool is_allowed_origin(std::string_view origin) {
  return std::find(allowed_origins.begin(), allowed_origins.end(), origin) != allowed_origins.end();
}

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// One item of the receiving half, as the loop sees it.
struct SocketItem {
  enum Kind { kText, kOther, kClosed, kFailed } kind = kOther;
  std::string text;
  error_code error;
};

// Everything of one connection; every coroutine that touches it runs on its strand.
struct Connection {
  Connection(tcp::socket socket, SharedAppState s, asio::any_io_executor tasks)
      : ws(std::move(socket)),
        state(std::move(s)),
        task_executor(std::move(tasks)),
        wake(ws.get_executor()),
        resume(ws.get_executor()),
        rng(std::random_device{}()) {}

  websocket::stream<beast::tcp_stream> ws;
  SharedAppState state;
  asio::any_io_executor task_executor;  // where simulation tasks run
  SharedReplyChannel replies = std::make_shared<ReplyChannel>(task_executor);
  asio::steady_timer wake;    // the loop sleeps on it until a source has something
  asio::steady_timer resume;  // the reader sleeps on it until its item was handled
  std::optional<SocketItem> socket_item;
  bool reader_waiting = false;  // an item was delivered and is not yet fully handled
  bool stopped = false;
  bool handshake_done = false;
  std::minstd_rand rng;

  void stop() {
    stopped = true;
    wake.cancel();
    resume.cancel();
    replies->close();
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
};

asio::awaitable<void> sleep_until_woken(asio::steady_timer& timer) {
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(tuple_awaitable);
}

// Keeps one read outstanding whenever the previous message has been handled,
// so a read is never cancelled halfway through a frame.
asio::awaitable<void> read_pump(std::shared_ptr<Connection> c) {
  for (;;) {
    std::string payload;
    auto buffer = asio::dynamic_buffer(payload);
    auto [ec, n] = co_await c->ws.async_read(buffer, tuple_awaitable);
    (void)n;
    if (c->stopped) co_return;
    SocketItem item;
    if (ec == websocket::error::closed) {
      item.kind = SocketItem::kClosed;
    } else if (ec) {
      item.kind = SocketItem::kFailed;
      item.error = ec;
    } else if (c->ws.got_text()) {
      item.kind = SocketItem::kText;
      item.text = std::move(payload);
    }
    const bool last = item.kind == SocketItem::kClosed || item.kind == SocketItem::kFailed;
    c->socket_item = std::move(item);
    c->reader_waiting = true;
    c->wake.cancel();
    if (last) co_return;
    while (c->reader_waiting && !c->stopped) co_await sleep_until_woken(c->resume);
    if (c->stopped) co_return;
  }
}

asio::awaitable<error_code> write_text(Connection& c, const std::string& text) {
  c.ws.text(true);
  auto [ec, n] = co_await c.ws.async_write(asio::buffer(text), tuple_awaitable);
  (void)n;
  co_return ec;
}

// What handling one socket item leaves the loop with.
enum class Next { go_on, end };

protocol::HandshakeResponse answer_handshake(const protocol::HandshakeRequest& request, AppState& state) {
  protocol::HandshakeResponse reply;
  if (!is_allowed_origin(request.origin)) {
    log::websocket().warn("Rejected connection from origin: {}", request.origin);
    reply.success = false;
    reply.error = "Invalid origin";
    return reply;
  }
  auto ltspice = state.ltspice_path.get();
  auto ngspice = state.ngspice_path.get();
  log::websocket().info("Handshake successful from: {} (LTspice: {}, ngspice: {})", request.origin,
                        ltspice.has_value(), ngspice.has_value());
  reply.success = true;
  reply.capabilities.ltspice_available = ltspice.has_value();
  reply.capabilities.ngspice_available = ngspice.has_value();
  reply.capabilities.supported_analyses = {"transient", "ac", "dc"};
  reply.ltspice_path = std::move(ltspice);
  reply.ngspice_path = std::move(ngspice);
  return reply;
}

// Writes a reply; a failed write is logged and ends the loop.
asio::awaitable<Next> send_reply(Connection& c, const std::string& text) {
  if (error_code ec = co_await write_text(c, text)) {
    log::websocket().error("Failed to send response: {}", ec.message());
    co_return Next::end;
  }
  co_return Next::go_on;
}

asio::awaitable<Result<Next>> handle_text(Connection& c, const std::string& text) {
  auto envelope = protocol::decode_generic_message(text);
  if (!envelope) {
    log::websocket().error("Failed to parse message: {}", envelope.error());
    co_return Next::go_on;
  }
  const std::string& type = envelope->type;
  AppState& state = *c.state;

  if (type == "handshake") {
    auto request = protocol::decode_handshake_request(text);
    if (!request) co_return fail(std::move(request).error());
    auto reply = answer_handshake(*request, state);
    c.handshake_done = reply.success;
    co_return co_await send_reply(c, protocol::to_json(reply));
  }
  if (type == "ping") {
    auto request = protocol::decode_ping_message(text);
    if (!request) co_return fail(std::move(request).error());
    const bool busy = state.is_simulating.get();
    protocol::PongMessage reply;  // stamped after the read
    reply.status = busy ? "busy" : "ready";
    co_return co_await send_reply(c, protocol::to_json(reply));
  }
  if (type == "simulate") {
    if (!c.handshake_done) {
      log::websocket().warn("Simulation request before handshake");
      co_return Next::go_on;
    }
    auto request = protocol::decode_simulation_request(text);
    if (!request) co_return fail(std::move(request).error());
    protocol::SimulationProgress progress;
    progress.request_id = request->id;
    if (error_code ec = co_await write_text(c, protocol::to_json(progress))) {
      co_return fail(fmt::format("Failed to send progress: {}", ec.message()));
    }
    spawn_detached(c.task_executor, simulation_task(std::move(*request), c.state, c.replies));
    co_return Next::go_on;
  }
  if (type == "cancel") {
    auto request = protocol::decode_cancel_request(text);
    if (!request) co_return fail(std::move(request).error());
    auto reply = co_await handle_cancel(*request, state);
    co_return co_await send_reply(c, protocol::to_json(reply));
  }
  if (type == "list_libraries") {
    auto request = protocol::decode_list_libraries_request(text);
    if (!request) co_return fail(std::move(request).error());
    auto reply = co_await handle_list_libraries(*request);
    co_return co_await send_reply(c, protocol::to_json(reply));
  }
  log::websocket().warn("Unknown message type: {}", type);
  co_return Next::go_on;
}

// The 403 answer to an upgrade from a page that is not ours.
asio::awaitable<void> refuse_upgrade(Connection& c, unsigned version) {
  http::response<http::string_body> res{http::status::forbidden, version};
  res.set(http::field::content_type, "text/plain");
  res.keep_alive(false);
  res.body() = "Origin not allowed\n";
  res.prepare_payload();
  co_await http::async_write(c.ws.next_layer(), res, tuple_awaitable);
  error_code ignored;
  beast::get_lowest_layer(c.ws).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<Result<Ok>> upgrade(Connection& c) {
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  auto [read_ec, n] = co_await http::async_read(c.ws.next_layer(), buffer, parser, tuple_awaitable);
  (void)n;
  if (read_ec) co_return fail(fmt::format("WebSocket upgrade failed: {}", read_ec.message()));
  auto request = parser.release();

  if (websocket::is_upgrade(request)) {
    auto origin = request.find(http::field::origin);
    if (origin == request.end() || !is_allowed_origin(std::string_view(origin->value().data(), origin->value().size()))) {
      co_await refuse_upgrade(c, request.version());
      if (origin == request.end()) co_return fail(std::string("WebSocket upgrade refused: no Origin header"));
      co_return fail(fmt::format("WebSocket upgrade refused for origin: {}",
                                 std::string_view(origin->value().data(), origin->value().size())));
    }
  }
  c.ws.read_message_max(kMaxMessageBytes);
  c.ws.auto_fragment(false);
  // Beast answers a request that is not a valid upgrade itself (400) and fails here.
  auto [ec] = co_await c.ws.async_accept(request, tuple_awaitable);
  if (ec) co_return fail(fmt::format("WebSocket upgrade failed: {}", ec.message()));
  co_return Ok{};
}

// Takes the connection count back once, on whichever path the connection ends.
class CountGuard {
 public:
  explicit CountGuard(AppState& state) : state_(&state) { state.connection_opened(); }
  ~CountGuard() { release(); }
  CountGuard(const CountGuard&) = delete;
  CountGuard& operator=(const CountGuard&) = delete;
  void release() {
    if (state_) state_->connection_closed();
    state_ = nullptr;
  }

 private:
  AppState* state_;
};

struct StopGuard {
  Connection& c;
  ~StopGuard() { c.stop(); }
};

// Its error text, if it fails.
asio::awaitable<std::optional<std::string>> run_connection(std::shared_ptr<Connection> c) {
  auto upgraded = co_await upgrade(*c);
  if (!upgraded) {
    c->stop();
    co_return std::move(upgraded).error();
  }
  CountGuard count(*c->state);
  StopGuard stop{*c};

  std::weak_ptr<Connection> weak = c;
  auto strand = c->ws.get_executor();
  c->replies->set_on_ready([weak, strand] {
    asio::post(strand, [weak] {
      if (auto conn = weak.lock()) conn->wake.cancel();
    });
  });
  spawn_detached(strand, read_pump(c));

  for (;;) {
    const bool have_socket = c->socket_item.has_value();
    const bool have_reply = c->replies->ready();
    if (!have_socket && !have_reply) {
      co_await sleep_until_woken(c->wake);
      continue;
    }
    // A fair coin when both sources have something.
    const bool reply_first = have_reply && (!have_socket || (c->rng() & 1u) != 0);
    if (reply_first) {
      if (auto text = c->replies->try_receive()) {
        if ((co_await send_reply(*c, *text)) == Next::end) break;
      }
      continue;
    }

    SocketItem item = std::move(*c->socket_item);
    c->socket_item.reset();
    if (item.kind == SocketItem::kClosed) break;
    if (item.kind == SocketItem::kFailed) {
      log::websocket().error("WebSocket read error: {}", item.error.message());
      break;
    }
    if (item.kind == SocketItem::kText) {
      auto next = co_await handle_text(*c, item.text);
      if (!next) co_return std::move(next).error();  // the guards take the count back
      if (*next == Next::end) break;
    }
    c->reader_waiting = false;
    c->resume.cancel();
  }

  count.release();
  log::websocket().info("Connection closed");
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<Result<Ok>> handle_connection(tcp::socket socket, SharedAppState state) {
  // Every step of the connection runs on one strand, whatever executor called us.
  auto executor = socket.get_executor();
  asio::any_io_executor tasks = executor;
  asio::any_io_executor strand;
  if (auto* s = executor.target<Strand>()) {
    tasks = s->get_inner_executor();
    strand = executor;
  } else {
    strand = asio::make_strand(executor);
    error_code ec;
    auto local = socket.local_endpoint(ec);
    auto protocol = ec ? tcp::v4() : local.protocol();
    auto handle = socket.release(ec);
    socket = tcp::socket(strand, protocol, handle);
  }
  auto c = std::make_shared<Connection>(std::move(socket), std::move(state), tasks);
  auto error = co_await asio::co_spawn(strand, run_connection(std::move(c)), asio::use_awaitable);
  if (error) co_return fail(std::move(*error));
  co_return Ok{};
}

asio::awaitable<void> connection_task(tcp::socket socket, SharedAppState state) {
  auto result = co_await handle_connection(std::move(socket), std::move(state));
  if (!result) log::websocket().error("Connection error: {}", result.error());
}

}  // namespace sorvane
