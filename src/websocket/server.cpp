#include "websocket/server.hpp"

#include <fcntl.h>

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "websocket/connection.hpp"

namespace sorvane {
namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;

// Asio does not open sockets close-on-exec; simulator children must not hold them.
void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

error_code bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  set_cloexec(acceptor.native_handle());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return ec;
  acceptor.bind(endpoint, ec);
  if (ec) return ec;
  acceptor.listen(tcp::socket::max_listen_connections, ec);
  if (ec) return ec;
  acceptor.non_blocking(true, ec);
  return ec;
}

}  // namespace

asio::awaitable<void> start_server(SharedAppState state, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  const std::string address = fmt::format("127.0.0.1:{}", port);
  tcp::acceptor acceptor(executor);
  if (error_code ec = bind_listener(acceptor, tcp::endpoint(asio::ip::address_v4::loopback(), port))) {
    log::agent().error("WebSocket server error: {}", fmt::format("{} (os error {})", ec.message(), ec.value()));
    co_return;
  }
  log::websocket().info("WebSocket server listening on {}", address);

  for (;;) {
    // Each connection gets its own strand; its reader and writer share it.
    auto strand = asio::make_strand(executor);
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // would-block is retried inside async_accept
    set_cloexec(socket.native_handle());
    error_code peer_ec;
    socket.set_option(tcp::no_delay(true), peer_ec);  // replies are whole messages; do not hold them back
    auto peer = socket.remote_endpoint(peer_ec);
    log::websocket().info("New connection from: {}",
                          peer_ec ? std::string("unknown")
                                  : fmt::format("{}:{}", peer.address().to_string(), peer.port()));
    spawn_detached(strand, connection_task(std::move(socket), state));
  }
}

}  // namespace sorvane
