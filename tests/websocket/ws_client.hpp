#pragma once
// A blocking Beast WebSocket client and an in-process server for tests.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "core/app_state.hpp"
#include "core/runtime.hpp"
#include "websocket/server.hpp"

namespace sorvane::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using boost::asio::ip::tcp;

inline std::uint16_t free_port() {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// The server on its own runtime and port.
struct TestServer {
  SharedAppState state = make_app_state();
  Runtime runtime{3};
  std::uint16_t port = free_port();

  TestServer() {
    spawn_detached(runtime.executor(), start_server(state, port));
    // Wait until it accepts.
    for (int i = 0; i < 500; ++i) {
      boost::asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

// Polls `f` for up to 30 s.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 3000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

class WsClient {
 public:
  // Upgrades with the given Origin (none when empty); status() tells the HTTP answer.
  explicit WsClient(std::uint16_t port, std::optional<std::string> origin = std::string("http://localhost:3000")) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    // Simulator children of the in-process server must not keep this end open.
    ::fcntl(ws_.next_layer().native_handle(), F_SETFD, FD_CLOEXEC);
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
    }));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
      if (kind == websocket::frame_type::ping) ++pings_;
    });
    ws_.read_message_max(std::size_t{1} << 30);
    ws_.handshake(response_, "127.0.0.1", "/", upgrade_error_);
  }

  bool upgraded() const { return !upgrade_error_; }
  unsigned status() const { return response_.result_int(); }

  void send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes));
    ws_.text(true);
  }
  void ping(const std::string& payload) { ws_.ping(websocket::ping_data(payload.c_str())); }

  // The next text message, or the error that ended the stream (timed_out
  // when nothing came within `wait`, and the client is closed then; control
  // frames are answered meanwhile).
  std::optional<std::string> receive(boost::system::error_code* error = nullptr,
                                     std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    beast::flat_buffer buffer;
    boost::system::error_code ec = boost::asio::error::timed_out;
    bool done = false;
    ws_.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    io_.restart();
    io_.run_for(wait);
    if (!done) {
      // Closed, not just cancelled: a read that was answering a ping would
      // carry on and answer the next ones. The stream is done for either way.
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
      io_.restart();
      io_.run();
      ec = boost::asio::error::timed_out;
    }
    if (error) *error = ec;
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  boost::json::object receive_json() {
    boost::system::error_code ec;
    auto text = receive(&ec);
    if (!text) {
      ADD_FAILURE() << "no message: " << ec.message();
      return {};
    }
    if (std::getenv("WS_TRACE")) std::fprintf(stderr, "<< %.300s\n", text->c_str());
    return boost::json::parse(*text).as_object();
  }

  void close() {
    boost::system::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
    // Read until the peer's close answer arrives.
    while (!ec) receive(&ec);
  }
  void drop() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }
  const std::vector<std::string>& pongs() const { return pongs_; }
  std::size_t pings() const { return pings_; }  // from the server, each answered while reading
  websocket::stream<tcp::socket>& stream() { return ws_; }

 private:
  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  websocket::response_type response_;
  boost::system::error_code upgrade_error_;
  std::vector<std::string> pongs_;
  std::size_t pings_ = 0;
};

// 200 RC sections over 20,000 steps: a result of 20,001 points by 203 vectors, about 75 MB of text
// (about 0.37 MB per section).
inline std::string ladder_netlist(int sections = 200) {
  std::string n = "RC ladder\nV1 n0 0 PULSE(0 1 0 1n 1n 1 2)\n";
  for (int i = 1; i <= sections; ++i) {
    n += "R" + std::to_string(i) + " n" + std::to_string(i - 1) + " n" + std::to_string(i) + " 100\n";
    n += "C" + std::to_string(i) + " n" + std::to_string(i) + " 0 1p\n";
  }
  return n + ".tran 1n 20u 0 1n\n.end\n";
}

inline std::string handshake_text(const std::string& origin = "http://localhost:3000") {
  return R"({"id":"h1","type":"handshake","origin":")" + origin + R"(","version":"1.0","timestamp":1})";
}
inline std::string ping_text(const std::string& id = "p1") {
  return R"({"id":")" + id + R"(","type":"ping","timestamp":1})";
}
inline std::string simulate_text(const std::string& id, const std::string& netlist,
                                 const std::string& simulator = "ngspice") {
  boost::json::object o{
      {"id", id}, {"type", "simulate"}, {"netlist", netlist}, {"simulator", simulator}, {"timestamp", 1}};
  return boost::json::serialize(o);
}
inline std::string cancel_text(const std::string& request_id) {
  return R"({"id":"c1","type":"cancel","requestId":")" + request_id + R"(","timestamp":1})";
}

}  // namespace sorvane::test
