/*
 * Checks that a simulation reply sent through ReplyStream arrives as a single WebSocket text
 * message, one frame per piece, and that a client leaving partway through ends the write and
 * releases the stream. StreamingServer runs one accepting coroutine on its own thread. It waits
 * for the client's "go", then hands the socket to write_streamed and publishes that call's error
 * code through a promise. RawFrameClient upgrades with Beast, then parses frame headers straight
 * off the TCP socket so frame boundaries stay visible. The last test drives the full in-process
 * server with a real ngspice run.
 */
#include "websocket/stream_writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "protocol/messages.hpp"
#include "ws_client.hpp"

namespace sorvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// Time and trace values are random 64-bit patterns reinterpreted as doubles, so any bit pattern
// can appear; the fixed seed 3 makes every run produce the same reply.
protocol::SimulationResponse large_reply(std::size_t traces, std::size_t points) {
  std::mt19937_64 rng(3);
  SimulationResults r{Values(points), {}, "transient", "time"};
  for (double& d : r.time) d = std::bit_cast<double>(rng());
  for (std::size_t k = 0; k < traces; ++k) {
    Values data(points);
    for (double& d : data) d = std::bit_cast<double>(rng());
    r.traces.push_back({"v(" + std::to_string(k) + ")", std::move(data), "V"});
  }
  return protocol::SimulationResponse{.id = "i",
                                      .request_id = "r",
                                      .timestamp = 1,
                                      .success = true,
                                      .results = std::move(r),
                                      .execution_time = 2,
                                      .simulator = "ngspice"};
}

// One server connection that streams `reply` once the client has said "go",
// so the client's first raw read starts at the first frame.
class StreamingServer {
 public:
  StreamingServer(protocol::SimulationResponse reply, std::size_t values_per_piece) {
    auto stream_of_reply = protocol::ReplyStream::start(std::move(reply), protocol::reply_writer_pool(),
                                                        values_per_piece);
    // The piece count is read here because the stream itself is moved into the coroutine below.
    pieces_ = stream_of_reply->piece_count();
    asio::co_spawn(
        io_,
        [this, s = std::move(stream_of_reply)]() mutable -> asio::awaitable<void> {
          websocket::stream<tcp::socket> ws(co_await acceptor_.async_accept(asio::use_awaitable));
          co_await ws.async_accept(asio::use_awaitable);
          // Turned off so Beast does not split frames on its own, leaving frame boundaries to
          // write_streamed's writes.
          ws.auto_fragment(false);
          beast::flat_buffer go;
          co_await ws.async_read(go, asio::use_awaitable);
          // If the coroutine throws, the empty completion handler swallows the exception and this
          // promise is never set.
          outcome_.set_value(co_await write_streamed(ws, std::move(s)));
        },
        [](std::exception_ptr) {});
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StreamingServer() {
    // Stopping first lets join return even while an accept or write is still pending.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t pieces() const { return pieces_; }
  std::future<boost::system::error_code> outcome() { return outcome_.get_future(); }

 private:
  asio::io_context io_;
  // Port 0 lets the OS pick a free port, and the acceptor listens from construction, so port() is
  // valid before any client connects.
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::size_t pieces_ = 0;
  std::promise<boost::system::error_code> outcome_;
  std::thread thread_;
};

struct Frame {
  bool fin;
  int opcode;
  std::string payload;
};

// A client that upgrades with Beast, then reads the server's unmasked frames itself.
class RawFrameClient {
 public:
  explicit RawFrameClient(std::uint16_t port) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws_.handshake("127.0.0.1", "/");
    ws_.write(asio::buffer(std::string("go")));
  }
  // Reads the two-byte header: bit 0x80 of the first byte is FIN and its low 4 bits the opcode. A
  // 7-bit length of 126 or 127 means a 2- or 8-byte big-endian length follows; for example, 126
  // followed by 0x03 0xE8 gives 1000. No mask key is read because server frames are unmasked.
  Frame next() {
    unsigned char h[2];
    asio::read(ws_.next_layer(), asio::buffer(h));
    std::uint64_t size = h[1] & 0x7f;
    if (size >= 126) {
      unsigned char ext[8];
      const std::size_t n = size == 126 ? 2 : 8;
      asio::read(ws_.next_layer(), asio::buffer(ext, n));
      size = 0;
      for (std::size_t i = 0; i < n; ++i) size = size << 8 | ext[i];
    }
    Frame f{(h[0] & 0x80) != 0, h[0] & 0x0f, std::string(size, '\0')};
    asio::read(ws_.next_layer(), asio::buffer(f.payload));
    return f;
  }
  void close() { ws_.next_layer().close(); }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

TEST(StreamedReply, OneTextMessageInOneFramePerPieceWithTheWholeTextsBytes) {
  auto reply = large_reply(12, 3000);
  const std::string expected = protocol::to_json(reply);
  StreamingServer server(std::move(reply), 1000);
  // With 12 traces of 3000 points at 1000 values per piece, the reply must span more than 30
  // pieces for the per-frame checks to mean anything.
  ASSERT_GT(server.pieces(), 30u);
  RawFrameClient client(server.port());
  std::string message;
  for (std::size_t i = 0; i < server.pieces(); ++i) {
    Frame f = client.next();
    // Opcode 1 is text and opcode 0 is continuation.
    EXPECT_EQ(f.opcode, i == 0 ? 1 : 0) << i;  // text, then continuations
    EXPECT_EQ(f.fin, i + 1 == server.pieces()) << i;
    message += f.payload;
  }
  EXPECT_EQ(message, expected);
  // An empty error code means the whole message was written without error.
  EXPECT_FALSE(server.outcome().get());
}

TEST(StreamedReply, AClientThatClosesHalfwayEndsTheMessageAndFreesTheStream) {
  // Far more than the socket buffers hold, so the server is still writing.
  StreamingServer server(large_reply(100, 20000), protocol::ReplyPieces::kValuesPerPiece);
  auto outcome = server.outcome();
  {
    RawFrameClient client(server.port());
    for (int i = 0; i < 3; ++i) client.next();
    client.close();
  }
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // A set error code shows write_streamed noticed the closed socket instead of blocking.
  EXPECT_TRUE(outcome.get());
  // The pieces under way finish on the pool, then nothing of the reply is left.
  for (int i = 0; i < 3000 && protocol::ReplyStream::alive() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above polls for up to 30 s, 3000 times at 10 ms.
  EXPECT_EQ(protocol::ReplyStream::alive(), 0u);
}

TEST(StreamedReply, AnAgentWhosePageLeavesMidResultServesTheOthersAndKeepsNothingOfIt) {
  test::TestServer server;
  // Needs an ngspice binary at this path.
  server.state->ngspice_path.set(std::string("/usr/bin/ngspice"));
  {
    test::WsClient leaving(server.port);
    leaving.send(test::handshake_text());
    leaving.receive_json();
    leaving.send(test::simulate_text("big", test::ladder_netlist()));
    EXPECT_EQ(std::string(leaving.receive_json()["type"].as_string()), "simulation_progress");
    // A few megabytes of the result, then the page is gone.
    std::vector<char> chunk(1 << 16);
    std::string head;
    std::size_t got = 0;
    while (got < (4u << 20)) {
      // The loop stops after 4 MiB of message payload; head holds roughly the first 200 bytes,
      // enough to find the message type.
      const std::size_t n = leaving.stream().read_some(asio::buffer(chunk));
      if (head.size() < 200) head.append(chunk.data(), std::min<std::size_t>(n, 200));
      got += n;
      ASSERT_FALSE(leaving.stream().is_message_done()) << "the result was smaller than expected";
    }
    EXPECT_NE(head.find(R"("type":"simulation_result")"), std::string::npos) << head;
    // The TCP socket is closed without a close frame, the way a vanishing page would leave.
    leaving.drop();
  }
  test::WsClient staying(server.port);
  staying.send(test::handshake_text());
  EXPECT_TRUE(staying.receive_json()["success"].as_bool());
  staying.send(test::ping_text());
  EXPECT_EQ(std::string(staying.receive_json()["type"].as_string()), "pong");
  // A count of 1 shows the dropped connection was removed and only the staying one remains.
  EXPECT_TRUE(test::eventually([&] { return server.state->ws_connections.get() == 1; }));
  // The pieces under way finish; then nothing of the left page's result remains.
  EXPECT_TRUE(test::eventually([] { return protocol::ReplyStream::alive() == 0; }));
}

}  // namespace
}  // namespace sorvane
