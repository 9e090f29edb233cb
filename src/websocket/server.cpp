#include "websocket/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "websocket/connection.hpp"

namespace sorvane {
namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// After an accept fails for lack of resources, the listener is tried again this much later.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Sockets are born close-on-exec (and non-blocking), so a simulator child
// started at the same moment by another thread never inherits one. Systems
// without the flags get them set right after.
int open_socket() {
#ifdef SOCK_CLOEXEC
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#else
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return fd;
#endif
}

int accept_socket(int listener, sockaddr_in& peer) {
  socklen_t length = sizeof peer;
  auto* address = reinterpret_cast<sockaddr*>(&peer);
#ifdef SOCK_CLOEXEC
  return ::accept4(listener, address, &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
  int fd = ::accept(listener, address, &length);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return fd;
#endif
}

error_code errno_code(int e) { return error_code(e, boost::system::system_category()); }

error_code bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  const int fd = open_socket();
  if (fd < 0) return errno_code(errno);
  error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return ec;
  acceptor.bind(endpoint, ec);
  if (ec) return ec;
  acceptor.listen(tcp::socket::max_listen_connections, ec);
  if (ec) return ec;
  acceptor.non_blocking(true, ec);
  return ec;
}

// What a failed accept means for the loop.
enum class AcceptFault {
  again,      // nothing to accept now, or that one peer's trouble: go on at once
  resources,  // no descriptors, buffers or memory: wait, then go on
  listener,   // the listener itself is broken: the loop ends
};

AcceptFault classify_accept_error(int e) {
  switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    // Errors of the new connection that Linux passes on through accept.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
#ifdef ENONET
    case ENONET:
#endif
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return AcceptFault::again;
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
    case EFAULT: return AcceptFault::listener;
    default:  // EMFILE, ENFILE, ENOBUFS, ENOMEM and anything unforeseen
      return AcceptFault::resources;
  }
}

std::string peer_text(const sockaddr_in& peer) {
  char address[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address)) return "unknown";
  return fmt::format("{}:{}", address, ntohs(peer.sin_port));
}

// Hands an accepted descriptor to a connection task on a strand of its own.
void start_connection(int fd, const sockaddr_in& peer, const asio::any_io_executor& executor,
                      const SharedAppState& state) {
  auto strand = asio::make_strand(executor);
  tcp::socket socket(strand);
  error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);  // replies are whole messages; do not hold them back
  log::websocket().info("New connection from: {}", peer_text(peer));
  spawn_detached(strand, connection_task(std::move(socket), state));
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

  asio::steady_timer pause(executor);
  bool short_of_resources = false;  // one log line per burst of such failures
  for (;;) {
    sockaddr_in peer{};
    const int fd = accept_socket(acceptor.native_handle(), peer);
    if (fd >= 0) {
      short_of_resources = false;
      start_connection(fd, peer, executor, state);
      continue;
    }
    const int e = errno;
    const AcceptFault fault = classify_accept_error(e);
    if (fault == AcceptFault::listener) {
      log::agent().error("WebSocket server error: {}", fmt::format("{} (os error {})", errno_code(e).message(), e));
      break;
    }
    if (fault == AcceptFault::resources) {
      if (!short_of_resources) {
        log::websocket().error("Cannot accept connections: {} (os error {}); retrying every {} ms",
                               errno_code(e).message(), e, kAcceptRetryPause.count());
      }
      short_of_resources = true;
      pause.expires_after(kAcceptRetryPause);
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    if (e == EAGAIN || e == EWOULDBLOCK) {
      auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, tuple_awaitable);
      if (wait_ec) {
        if (wait_ec != asio::error::operation_aborted) {
          log::agent().error("WebSocket server error: {}",
                             fmt::format("{} (os error {})", wait_ec.message(), wait_ec.value()));
        }
        break;
      }
    }
  }
}

}  // namespace sorvane
