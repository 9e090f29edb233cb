#include "websocket/connection.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "websocket/dispatcher.hpp"
#include "websocket/reply_channel.hpp"
#include "websocket/stream_writer.hpp"

namespace sorvane {
namespace {

constexpr std::array<std::string_view, 4> allowed_origins = {
    "https://www.sorvane.com",
    "https://sorvane.com",
    "http://localhost:3000",
    "http://127.0.0.1:3000",
};

// The whole upgrade must be done within this time, or the socket is closed
// uncounted; a stalled client cannot keep a descriptor for long.
constexpr std::chrono::seconds kUpgradeTimeLimit{10};

// Open connections are never cut for being quiet: a keep-alive ping goes out
// after half of this without a byte from the page, and only a peer that
// answers nothing for all of it is dropped.
std::atomic<std::chrono::milliseconds::rep> keep_alive_limit_ms{120'000};

}  // namespace

void set_keep_alive_limit(std::chrono::milliseconds limit) { keep_alive_limit_ms.store(limit.count()); }

std::chrono::milliseconds keep_alive_limit() { return std::chrono::milliseconds(keep_alive_limit_ms.load()); }

bool is_allowed_origin(std::string_view origin) {
  return std::find(allowed_origins.begin(), allowed_origins.end(), origin) != allowed_origins.end();
}

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A right that one party holds at a time; the others wait for it in turn.
class Token {
 public:
  explicit Token(const asio::any_io_executor& executor) : channel_(executor, 1) { channel_.try_send(error_code{}); }

  // False once closed.
  asio::awaitable<bool> take() {
    // Mostly it is there: taken without a trip through the executor.
    if (channel_.try_receive([](error_code) {})) co_return true;
    auto [ec] = co_await channel_.async_receive(tuple_awaitable);
    co_return !ec;
  }
  void give() { channel_.try_send(error_code{}); }
  void close() { channel_.close(); }

 private:
  asio::experimental::channel<void(error_code)> channel_;
};

// Everything of one connection. Its two loops (reading and dispatching the
// page's messages; forwarding the simulation replies) run on its strand and
// share one writer: the right to write is a single token that a message takes
// for the whole of its write, so replies never interleave.
struct Connection {
  Connection(tcp::socket socket, SharedAppState s, const asio::any_io_executor& tasks)
      : ws(std::move(socket)),
        state(std::move(s)),
        replies(std::make_shared<ReplyChannel>(tasks)),
        turn(ws.get_executor()),
        floor(ws.get_executor()),
        keep_alive_timer(ws.get_executor()),
        dispatcher(state, tasks, replies, [this](Reply reply) {
          end_work();  // what is left is writing to the page
          return send(std::move(reply));
        }) {}

  websocket::stream<beast::tcp_stream> ws;
  SharedAppState state;
  SharedReplyChannel replies;
  Token turn;  // the right to write
  // The right to begin handling the page's next message or the next
  // simulation reply. A message keeps it until its reply is written, so no
  // simulation reply overtakes the answer to the page's own request (a
  // cancel's answer comes before the cancelled result). A simulation reply
  // keeps it only until it holds the turn: pings are still handled while a
  // long result is written.
  Token floor;
  // The keep-alive is ours rather than the stream's: the stream's resets a
  // timer on every read, which costs each message a system call and a wake-up.
  asio::steady_timer keep_alive_timer;
  Clock::time_point last_heard = Clock::now();  // the page's last frame, of any kind
  // Busy with the page's own request: nothing is read meanwhile, so the
  // page's pongs wait unread, and this time is not the page's silence.
  bool working = false;
  bool silent_peer = false;   // dropped for answering nothing
  bool ping_pending = false;  // the stream takes one ping at a time
  bool stopped = false;
  Dispatcher dispatcher;

  // The page's silence starts again where the work ends; a pong that came
  // meanwhile counts once it is read.
  void end_work() {
    if (!working) return;
    working = false;
    last_heard = Clock::now();
  }

  // The one writer: waits for the turn, writes the whole message, hands it on.
  asio::awaitable<error_code> send(Reply reply) {
    const bool mine = co_await turn.take();
    if (!mine) co_return asio::error::operation_aborted;
    const error_code written = co_await write_and_give_turn(reply);
    co_return written;
  }

  asio::awaitable<error_code> write_and_give_turn(const Reply& reply) {
    if (stopped) co_return asio::error::operation_aborted;
    error_code written = co_await write_message(reply);
    // Cut short by stop() (a broken pipe once the socket is shut down, say):
    // not a failure of its own.
    if (written && stopped) written = asio::error::operation_aborted;
    turn.give();
    co_return written;
  }

  asio::awaitable<error_code> write_message(const Reply& reply) {
    if (reply.stream) co_return co_await write_streamed(ws, reply.stream);
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(reply.text), tuple_awaitable);
    (void)n;
    co_return ec;
  }

  // Ends both loops: the pending read and write fail, waiting writers give up.
  void stop() {
    if (stopped) return;
    stopped = true;
    replies->close();
    turn.close();
    floor.close();
    keep_alive_timer.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }
};

// Reads the page's messages one after the other and has each handled to its
// end before the next read; a read is never cancelled halfway through a frame.
asio::awaitable<Result<Ok>> read_loop(Connection& c) {
  for (;;) {
    std::string payload;
    auto buffer = asio::dynamic_buffer(payload);
    error_code ec;
    // A message piece by piece, so that a long upload counts as heard throughout.
    do {
      auto [read_ec, n] = co_await c.ws.async_read_some(buffer, c.ws.read_size_hint(buffer), tuple_awaitable);
      (void)n;
      ec = read_ec;
      c.last_heard = Clock::now();
    } while (!ec && !c.ws.is_message_done());
    if (c.silent_peer) {
      log::websocket().error("WebSocket read error: {}", error_code(beast::error::timeout).message());
      co_return Ok{};
    }
    if (c.stopped || ec == websocket::error::closed) co_return Ok{};
    if (ec) {
      log::websocket().error("WebSocket read error: {}", ec.message());
      co_return Ok{};
    }
    if (!c.ws.got_text()) continue;  // binary messages get nothing
    c.working = true;
    const bool floor = co_await c.floor.take();
    if (!floor) co_return Ok{};
    auto next = co_await c.dispatcher.handle_text(std::move(payload));
    c.end_work();
    c.floor.give();
    if (c.silent_peer) {
      // Dropped while the reply waited for a peer that does not read.
      log::websocket().error("WebSocket read error: {}", error_code(beast::error::timeout).message());
      co_return Ok{};
    }
    if (!next) co_return fail(std::move(next).error());
    if (*next == Next::end || c.stopped) co_return Ok{};
  }
}

// The stream sends it between the frames of a message under way, so behind
// a frame that a peer never reads it waits for good: nothing waits for it.
asio::awaitable<void> send_ping(std::shared_ptr<Connection> c) {
  c->ping_pending = true;
  co_await c->ws.async_ping({}, tuple_awaitable);
  c->ping_pending = false;
}

// Pings the page after half the keep-alive limit of silence and drops it once
// it has answered nothing for the whole limit. Closing the socket ends every
// write still under way and frees what it holds.
asio::awaitable<void> keep_alive(std::shared_ptr<Connection> c, asio::any_io_executor strand) {
  const auto limit = keep_alive_limit();
  Clock::time_point pinged_at{};  // the last ping asked for; none yet
  while (!c->stopped) {
    const auto now = Clock::now();
    const auto heard = c->working ? now : c->last_heard;
    if (now - heard >= limit) {
      c->silent_peer = true;
      c->stop();
      co_return;
    }
    const bool answered = pinged_at <= heard;  // no ping waits for its answer
    if (answered && now - heard >= limit / 2) {
      pinged_at = now;
      if (!c->ping_pending) spawn_detached(strand, send_ping(c));
      continue;
    }
    c->keep_alive_timer.expires_at(heard + (answered ? limit / 2 : limit));
    auto [ec] = co_await c->keep_alive_timer.async_wait(tuple_awaitable);
    if (ec) co_return;
  }
}

// Writes each simulation reply as it comes; a failed write ends the connection.
asio::awaitable<void> forward_replies(std::shared_ptr<Connection> c) {
  for (;;) {
    auto reply = co_await c->replies->receive();
    if (!reply) co_return;
    // Not while the page's own request is handled: its answer goes first.
    const bool floor = co_await c->floor.take();
    if (!floor) co_return;
    const bool turn = co_await c->turn.take();
    c->floor.give();
    if (!turn) co_return;
    const error_code ec = co_await c->write_and_give_turn(*reply);
    if (ec) {
      if (ec != asio::error::operation_aborted) log::websocket().error("Failed to send response: {}", ec.message());
      c->stop();
      co_return;
    }
  }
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
  auto& stream = beast::get_lowest_layer(c.ws);
  stream.expires_after(kUpgradeTimeLimit);  // covers the request, a 403 and the 101 alike
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  auto [read_ec, n] = co_await http::async_read(c.ws.next_layer(), buffer, parser, tuple_awaitable);
  (void)n;
  if (read_ec) co_return fail(fmt::format("WebSocket upgrade failed: {}", read_ec.message()));
  auto request = parser.release();

  if (websocket::is_upgrade(request)) {
    auto origin = request.find(http::field::origin);
    if (origin == request.end() ||
        !is_allowed_origin(std::string_view(origin->value().data(), origin->value().size()))) {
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

  stream.expires_never();
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = kUpgradeTimeLimit;  // for a closing handshake
  timeouts.idle_timeout = websocket::stream_base::none();
  c.ws.set_option(timeouts);
  c.ws.control_callback([&c](websocket::frame_type, beast::string_view) { c.last_heard = Clock::now(); });
  c.last_heard = Clock::now();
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
asio::awaitable<std::optional<std::string>> run_connection(std::shared_ptr<Connection> c,
                                                           asio::any_io_executor strand) {
  StopGuard stop{*c};
  auto upgraded = co_await upgrade(*c);
  if (!upgraded) co_return std::move(upgraded).error();
  CountGuard count(*c->state);

  spawn_detached(strand, forward_replies(c));
  spawn_detached(strand, keep_alive(c, strand));
  auto ended = co_await read_loop(*c);
  c->stop();
  count.release();
  if (!ended) co_return std::move(ended).error();
  log::websocket().info("Connection closed");
  co_return std::nullopt;
}

// Runs the connection to its end; an error when the upgrade fails, a full
// request record does not decode or a progress message cannot be written.
asio::awaitable<Result<Ok>> handle_connection(tcp::socket socket, SharedAppState state) {
  asio::any_io_executor strand = socket.get_executor();
  asio::any_io_executor tasks;
  if (auto* s = strand.target<asio::strand<asio::any_io_executor>>()) {
    tasks = s->get_inner_executor();
  } else if (auto* s = strand.target<asio::strand<asio::io_context::executor_type>>()) {
    tasks = s->get_inner_executor();
  } else {
    // Not on a strand yet: give the connection one and keep simulations off it.
    tasks = strand;
    strand = asio::make_strand(tasks);
    error_code ec;
    auto local = socket.local_endpoint(ec);
    auto protocol = ec ? tcp::v4() : local.protocol();
    auto handle = socket.release(ec);
    socket = tcp::socket(strand, protocol, handle);
  }
  auto c = std::make_shared<Connection>(std::move(socket), std::move(state), tasks);
  auto error = co_await asio::co_spawn(strand, run_connection(std::move(c), strand), asio::use_awaitable);
  if (error) co_return fail(std::move(*error));
  co_return Ok{};
}

}  // namespace

asio::awaitable<void> connection_task(tcp::socket socket, SharedAppState state) {
  auto result = co_await handle_connection(std::move(socket), std::move(state));
  if (!result) log::websocket().error("Connection error: {}", one_line(result.error()));
}

}  // namespace sorvane
