// The server end to end through an in-process Beast client.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/reply_stream.hpp"
#include "simulator/child/confinement.hpp"
#include "support/env_var.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"
#include "websocket/cancel.hpp"
#include "websocket/connection.hpp"
#include "ws_client.hpp"

namespace sorvane {
namespace {

using namespace sorvane::test;
namespace json = boost::json;

const std::string kRcNetlist =
    "RC test\n"
    "V1 in 0 PULSE(0 1 0 1n 1n 1 2)\n"
    "R1 in out 1k\n"
    "C1 out 0 1u\n"
    ".tran 10u 5m\n"
    ".end\n";

std::string dump(const LogCapture& logs) {
  std::string out;
  for (const auto& r : logs.records()) out += r.target + ": " + r.message + "\n";
  return out;
}

std::string str(const json::value& v) { return std::string(v.as_string()); }

std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

// Simulator stand-ins that start other programs, which a confined child may not.
struct Unconfined {
  Unconfined() { set_confinement_mode(ConfinementMode::off); }
  ~Unconfined() { set_confinement_mode(ConfinementMode::automatic); }
};

// A simulator stand-in that waits for a gate file, then runs the real ngspice.
struct GatedNgspice {
  Unconfined unconfined;
  TempDir dir;
  std::filesystem::path gate = dir.path() / "go";
  std::string exe;
  explicit GatedNgspice(bool ignore_term = false) {
    std::string body = "#!/bin/sh\n";
    if (ignore_term) {
      body += "trap '' TERM\nexec sleep 60\n";
    } else {
      body += "while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done\nexec /usr/bin/ngspice \"$@\"\n";
    }
    exe = dir.write("ngspice", body, true).string();
  }
  void open() const { std::ofstream(gate) << "go"; }
};

void handshake(WsClient& c) {
  c.send(handshake_text());
  auto reply = c.receive_json();
  ASSERT_EQ(str(reply["type"]), "handshake_response");
  ASSERT_TRUE(reply["success"].as_bool());
}

// Each case opens a fresh client, so an accepted case must raise the connection count to 1 and
// bring it back to 0 after closing, while a refused one gets HTTP 403 and is never counted; the
// table accepts only exact origins, so a trailing slash, an uppercase scheme or another port is
// refused.
TEST(Upgrade, OriginDecidesAndRefusalsAreNotCounted) {
  TestServer server;
  LogCapture logs;
  struct Case {
    std::optional<std::string> origin;
    bool accepted;
  };
  const Case cases[] = {
      {"http://localhost:3000", true},
      {"http://127.0.0.1:3000", true},
      {"https://sorvane.com", true},
      {"https://www.sorvane.com", true},
      {std::nullopt, false},
      {"http://localhost:3001", false},
      {"http://localhost:3000/", false},
      {"HTTP://localhost:3000", false},
      {"https://evil.example", false},
  };
  for (const auto& c : cases) {
    // Adds the origin to any failure in this iteration; a missing origin shows as "(none)".
    SCOPED_TRACE(c.origin.value_or("(none)"));
    WsClient client(server.port, c.origin);
    EXPECT_EQ(client.upgraded(), c.accepted);
    if (c.accepted) {
      // Polled, because the server raises its counter on its own side some time after the upgrade
      // completes.
      EXPECT_TRUE(eventually([&] { return server.state->ws_connections.get() == 1; }));
      client.close();
      EXPECT_TRUE(eventually([&] { return server.state->ws_connections.get() == 0; }));
    } else {
      EXPECT_EQ(client.status(), 403u);
      EXPECT_EQ(server.state->ws_connections.get(), 0u);
    }
  }
  // Five is the number of refused cases in the table and four the accepted ones; only an accepted
  // connection that then closes logs "Connection closed", so refusals must add nothing to the
  // second count.
  EXPECT_TRUE(eventually([&] { return logs.matching("Connection error: WebSocket upgrade refused").size() == 5; }))
      << dump(logs);
  EXPECT_EQ(logs.matching("Connection closed").size(), 4u);
}

// The nonexistent ngspice path makes an admitted simulate fail fast, so the test sees at once
// whether a simulate was run or ignored.
TEST(Connection, HandshakeGatesSimulateOnly) {
  TestServer server;
  server.state->ngspice_path.set(std::string("/nonexistent/ngspice"));
  LogCapture logs;
  WsClient c(server.port);

  // Before any handshake: simulate is ignored, ping answered.
  c.send(simulate_text("s0", kRcNetlist));
  // A ping sent right behind the simulate: had the simulate been answered, its progress message
  // would arrive first, so a pong as the first reply shows it was dropped without a reply.
  c.send(ping_text());
  EXPECT_EQ(str(c.receive_json()["type"]), "pong");
  EXPECT_TRUE(logs.contains("sorvane_agent::websocket", spdlog::level::warn, "Simulation request before handshake"));

  // A refused handshake.
  c.send(handshake_text("http://localhost:3001"));
  auto refused = c.receive_json();
  // A refusal still carries the full reply shape; keys() keeps the object's stored order, so this
  // also checks the field order.
  EXPECT_EQ(keys(refused),
            (std::vector<std::string>{"id", "type", "timestamp", "success", "agentVersion", "capabilities", "error"}));
  EXPECT_FALSE(refused["success"].as_bool());
  EXPECT_EQ(str(refused["error"]), "Invalid origin");
  EXPECT_TRUE(refused["capabilities"].as_object()["supportedAnalyses"].as_array().empty());
  EXPECT_TRUE(logs.contains("sorvane_agent::websocket", spdlog::level::warn,
                            "Rejected connection from origin: http://localhost:3001"));
  c.send(simulate_text("s1", kRcNetlist));
  c.send(ping_text());
  EXPECT_EQ(str(c.receive_json()["type"]), "pong");

  // An accepted one opens simulate.
  c.send(handshake_text());
  auto accepted = c.receive_json();
  EXPECT_TRUE(accepted["success"].as_bool());
  // The reply reports the configured path as is, and ngspice counts as available though the path
  // does not exist.
  EXPECT_EQ(str(accepted["ngspicePath"]), "/nonexistent/ngspice");
  EXPECT_FALSE(accepted.contains("ltspicePath"));
  EXPECT_FALSE(accepted.contains("error"));
  auto caps = accepted["capabilities"].as_object();
  EXPECT_FALSE(caps["ltspiceAvailable"].as_bool());
  EXPECT_TRUE(caps["ngspiceAvailable"].as_bool());
  EXPECT_EQ(json::serialize(caps["supportedAnalyses"]), R"(["transient","ac","dc"])");
  EXPECT_TRUE(logs.contains("sorvane_agent::websocket", spdlog::level::info,
                            "Handshake successful from: http://localhost:3000 (LTspice: false, ngspice: true)"));
  // Once admitted, a simulate is answered with a "preparing" progress message and then a result,
  // which fails here because of the missing path.
  c.send(simulate_text("s2", kRcNetlist));
  auto progress = c.receive_json();
  EXPECT_EQ(str(progress["type"]), "simulation_progress");
  EXPECT_EQ(str(progress["requestId"]), "s2");
  EXPECT_EQ(str(progress["stage"]), "preparing");
  auto result = c.receive_json();
  EXPECT_EQ(str(result["type"]), "simulation_result");
  EXPECT_FALSE(result["success"].as_bool());  // the path does not exist

  // A refused handshake after an accepted one closes simulate again.
  c.send(handshake_text("https://sorvane.com/"));
  EXPECT_FALSE(c.receive_json()["success"].as_bool());
  c.send(simulate_text("s3", kRcNetlist));
  c.send(ping_text());
  EXPECT_EQ(str(c.receive_json()["type"]), "pong");
}

// The pong carries its own id, not the ping's, and its status follows the shared is_simulating
// flag, set directly here without any run.
TEST(Connection, PingReportsTheSlot) {
  TestServer server;
  WsClient c(server.port);
  c.send(ping_text("x"));
  auto pong = c.receive_json();
  EXPECT_EQ(keys(pong), (std::vector<std::string>{"id", "type", "timestamp", "status"}));
  EXPECT_EQ(str(pong["status"]), "ready");
  EXPECT_NE(str(pong["id"]), "x");
  server.state->is_simulating.set(true);
  c.send(ping_text());
  EXPECT_EQ(str(c.receive_json()["status"]), "busy");
}

// The first four inputs are logged and skipped with the connection kept open; the last four, a
// missing or repeated timestamp, a non-object and a null simulator, end the connection with
// "Connection error".
TEST(Connection, DecodingFailures) {
  TestServer server;
  LogCapture logs;
  struct Case {
    std::string text;
    bool ends_connection;
    std::string log;
  };
  const Case cases[] = {
      {R"({"type":"ping","timestamp":1})", false, "Failed to parse message: "},
      {R"({"id":"1","id":"2","type":"ping","timestamp":1})", false, "Failed to parse message: "},
      {"not json", false, "Failed to parse message: "},
      {R"({"id":"1","type":"Ping","timestamp":1})", false, "Unknown message type: Ping"},
      {R"({"id":"1","type":"ping"})", true, "Connection error: "},
      {R"({"id":"1","type":"ping","timestamp":1,"timestamp":2})", true, "Connection error: "},
      {R"(["1","ping"])", true, "Connection error: "},
      {R"({"id":"1","type":"list_libraries","simulator":null,"timestamp":1})", true, "Connection error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Cleared per case, so the expected log line must come from this case and not an earlier one.
    logs.clear();
    WsClient client(server.port);
    // Waiting for the count before sending makes the later drop to 0 belong to this client alone.
    ASSERT_TRUE(eventually([&] { return server.state->ws_connections.get() == 1; }));
    client.send(c.text);
    if (c.ends_connection) {
      boost::system::error_code ec;
      // A connection ended by the server yields no text and sets the error code.
      EXPECT_FALSE(client.receive(&ec).has_value());
      EXPECT_TRUE(ec);
      EXPECT_TRUE(eventually([&] { return server.state->ws_connections.get() == 0; }));
      // A connection ended by a decoding error logs an error but never "Connection closed".
      EXPECT_TRUE(logs.matching("Connection closed").empty());
    } else {
      client.send(ping_text());
      EXPECT_EQ(str(client.receive_json()["type"]), "pong");
      client.close();
      EXPECT_TRUE(eventually([&] { return server.state->ws_connections.get() == 0; }));
    }
    // The log line may be written after the reply or the close is seen, so it is polled.
    EXPECT_TRUE(eventually([&] { return !logs.matching(c.log).empty(); }));
  }
}

// Neither a binary frame nor a control ping produces a text message; the control ping is answered
// with a pong frame echoing its payload, and a clean close logs one "Connection closed" and no
// read error.
TEST(Connection, ControlAndBinaryFramesGetNoMessage) {
  TestServer server;
  LogCapture logs;
  WsClient c(server.port);
  c.send_binary("\x01\x02");
  c.ping("abc");
  c.send(ping_text());
  EXPECT_EQ(str(c.receive_json()["type"]), "pong");  // the first message back is the pong reply
  // The client records the payloads of the pong frames it received; "abc" matches the ping sent
  // above.
  EXPECT_EQ(c.pongs(), std::vector<std::string>{"abc"});
  c.close();
  EXPECT_TRUE(eventually([&] { return server.state->ws_connections.get() == 0; }));
  EXPECT_EQ(logs.matching("Connection closed").size(), 1u);
  EXPECT_TRUE(logs.matching("WebSocket read error").empty());
}

// Invalid UTF-8 and a message one byte over kMaxMessageBytes each end only the connection that
// sent them; the bystander opened first must still answer.
TEST(Connection, BadFramesEndOnlyTheirConnection) {
  TestServer server;
  LogCapture logs;
  WsClient bystander(server.port);

  {
    WsClient c(server.port);
    c.send(std::string("\xff\xfe not utf-8"));
    boost::system::error_code ec;
    EXPECT_FALSE(c.receive(&ec).has_value());
  }
  {
    WsClient c(server.port);
    c.send(std::string(kMaxMessageBytes + 1, 'a'));
    boost::system::error_code ec;
    EXPECT_FALSE(c.receive(&ec).has_value());
  }
  // Only the bystander remains after both bad connections are closed.
  EXPECT_TRUE(eventually([&] { return server.state->ws_connections.get() == 1; }));
  // One read error per bad frame, two in all.
  EXPECT_EQ(logs.matching("WebSocket read error: ").size(), 2u);
  bystander.send(ping_text());
  EXPECT_EQ(str(bystander.receive_json()["type"]), "pong");

  // A dropped TCP connection is a read error too.
  WsClient dropped(server.port);
  ASSERT_TRUE(eventually([&] { return server.state->ws_connections.get() == 2; }));
  // The third read error comes from this drop, with no close frame sent.
  dropped.drop();
  EXPECT_TRUE(eventually([&] { return server.state->ws_connections.get() == 1; }));
  EXPECT_TRUE(eventually([&] { return logs.matching("WebSocket read error: ").size() == 3; }));
}

// The keep-alive limit shortened for a while.
struct ShortKeepAlive {
  // Initialised before the constructor body runs, so it holds the limit in force before this
  // object, which the destructor restores.
  std::chrono::milliseconds before = keep_alive_limit();
  explicit ShortKeepAlive(std::chrono::milliseconds limit) { set_keep_alive_limit(limit); }
  ~ShortKeepAlive() { set_keep_alive_limit(before); }
};

// A quiet page is pinged and kept; a peer that answers nothing is dropped.
TEST(Connection, QuietPagesAreKeptAndSilentPeersDropped) {
  // With a 2 s limit, 4.5 s of waiting spans more than two limits; the reading client must be
  // pinged at least three times in that span and kept.
  ShortKeepAlive limit(std::chrono::seconds(2));
  TestServer server;
  LogCapture logs;
  WsClient quiet(server.port);   // reads, so its end answers the agent's pings
  WsClient silent(server.port);  // never reads: no pong leaves it
  ASSERT_TRUE(eventually([&] { return server.state->ws_connections.get() == 2; }));

  // Over two limits, and ending between two pings.
  boost::system::error_code ec;
  // Only the reading client's receive runs here; it answers pings while it waits.
  EXPECT_FALSE(quiet.receive(&ec, std::chrono::milliseconds(4500)).has_value());
  // timed_out means the wait ran out with the connection still open, not that the server closed
  // it.
  EXPECT_EQ(ec, boost::asio::error::timed_out) << ec.message();  // nothing came, and it stayed open
  EXPECT_GE(quiet.pings(), 3u);
  // Exactly one timeout close, the silent peer's, by this time.
  EXPECT_EQ(logs.matching("WebSocket read error: The socket was closed due to a timeout").size(), 1u);
  // The silent peer was already closed by the server during the earlier wait, so this read fails
  // with an error other than a timeout.
  EXPECT_FALSE(silent.receive(&ec, std::chrono::seconds(5)).has_value());
  EXPECT_NE(ec, boost::asio::error::timed_out) << "the silent peer is still connected";
  EXPECT_TRUE(eventually([&] { return server.state->ws_connections.get() == 0; }));
}

// The time the agent spends on the page's own request is not the page's
// silence: a listing held up for three limits by a `which` that hangs is
// answered and the page stays, also when the pong to the agent's ping came
// behind the request and waited unread.
TEST(Connection, APageBusyWithItsOwnRequestIsKept) {
  using ms = std::chrono::milliseconds;
  // A 1 s limit against a `which` that sleeps 3 s: the request takes three limits to answer.
  ShortKeepAlive limit(ms(1000));
  test::StubWhich which("/bin/sleep 3\nexit 1");
  // HOME is an empty folder, so the LTspice listing falls back to asking `which`.
  TempDir home;  // no LTspice library folder: the listing asks `which`
  test::EnvVar home_env("HOME", home.path().string());
  TestServer server;
  LogCapture logs;
  struct Case {
    const char* name;
    ms quiet_first;  // before the request; the agent pings after half the limit
  };
  // In the second case the request follows 700 ms of quiet, after the agent's ping at half the 1 s
  // limit, so the page's pong is queued behind the request.
  for (const Case& k : {Case{"request at once", ms(0)}, Case{"request after the agent's ping", ms(700)}}) {
    SCOPED_TRACE(k.name);
    WsClient page(server.port);
    std::this_thread::sleep_for(k.quiet_first);
    page.send(R"({"id":"l1","type":"list_libraries","simulator":"ltspice","timestamp":1})");
    boost::system::error_code ec;
    // 20 s is far above the 3 s the `which` script sleeps.
    auto reply = page.receive(&ec, std::chrono::seconds(20));
    ASSERT_TRUE(reply.has_value()) << ec.message();
    EXPECT_NE(reply->find(R"("type":"list_libraries_response")"), std::string::npos) << *reply;
    // Quiet again, the page is pinged and kept.
    const auto pings = page.pings();
    EXPECT_FALSE(page.receive(&ec, ms(1500)).has_value());
    EXPECT_EQ(ec, boost::asio::error::timed_out) << ec.message();  // nothing came, and it stayed open
    EXPECT_GT(page.pings(), pings);
  }
  // Neither case may end in a timeout close, even though each request held the agent for three
  // limits.
  EXPECT_TRUE(logs.matching("closed due to a timeout").empty()) << dump(logs);
}

// A peer that stops reading while a large result is written to it: that
// write never ends, yet the peer is dropped once it has been silent for the
// limit, and what the unsent reply held is freed.
TEST(Connection, APeerThatNeverReadsIsDroppedWithItsUnsentReply) {
  using ms = std::chrono::milliseconds;
  // A 4 s limit, long enough for the result to be ready and the writes to block before the agent's
  // ping is due.
  const ms limit(4000);
  ShortKeepAlive short_limit(limit);
  TestServer server;
  server.state->ngspice_path.set(std::string("/usr/bin/ngspice"));
  LogCapture logs;
  {
    WsClient hog(server.port);
    // A small window: the send buffers are full after a few megabytes.
    const int window = 4096;
    ::setsockopt(hog.stream().next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    // The receive buffer is set before the handshake, so the small window applies to all traffic
    // that follows.
    handshake(hog);
    // About 15 MB of result, ready well before the agent's ping is due.
    hog.send(simulate_text("big", ladder_netlist(40)));
    // Timing starts at the request, so the drop is measured from the point the peer stopped
    // reading.
    const auto sent = std::chrono::steady_clock::now();
    // The last message read; after this the socket fills and the agent's write stalls.
    ASSERT_EQ(str(hog.receive_json()["type"]), "simulation_progress");
    // From here on it reads nothing.
    while (server.state->ws_connections.get() != 0 && std::chrono::steady_clock::now() - sent < 3 * limit) {
      std::this_thread::sleep_for(ms(20));
    }
    const auto waited = std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - sent);
    ASSERT_EQ(server.state->ws_connections.get(), 0u) << "still connected after " << waited.count() << " ms";
    // The drop must come within the limit plus 1.5 s of the request, under 5.5 s, despite the
    // stuck write.
    EXPECT_LT(waited, limit + ms(1500));
    // The run itself completes and is counted though its reply never reached the peer.
    ASSERT_TRUE(eventually([&] { return server.state->simulation_count.get() == 1; }));
    // ReplyStream::alive reports live reply streams; zero means the unsent reply was released with
    // the connection.
    EXPECT_TRUE(eventually([] { return protocol::ReplyStream::alive() == 0; })) << "the unsent reply is kept";
  }
  // The simulation slot is free again after the drop.
  EXPECT_FALSE(server.state->is_simulating.get());
  EXPECT_EQ(logs.matching("WebSocket read error: The socket was closed due to a timeout").size(), 1u) << dump(logs);
  EXPECT_EQ(logs.matching("Connection closed").size(), 1u) << dump(logs);
  EXPECT_TRUE(logs.matching("Failed to send response").empty()) << dump(logs);

  // A new connection is answered "ready", so nothing of the dropped run holds the slot.
  WsClient next(server.port);
  handshake(next);
  next.send(ping_text());
  EXPECT_EQ(str(next.receive_json()["status"]), "ready");
}

// The real ngspice binary runs the RC netlist; progress and result are checked field by field,
// including their order.
TEST(Simulation, RealNgspiceGivesProgressThenResult) {
  TestServer server;
  server.state->ngspice_path.set(std::string("/usr/bin/ngspice"));
  LogCapture logs;
  WsClient c(server.port);
  handshake(c);
  c.send(simulate_text("run-1", kRcNetlist));
  auto progress = c.receive_json();
  EXPECT_EQ(keys(progress), (std::vector<std::string>{"id", "type", "requestId", "timestamp", "stage", "message"}));
  EXPECT_EQ(str(progress["message"]), "Preparing simulation...");
  auto result = c.receive_json();
  EXPECT_EQ(keys(result), (std::vector<std::string>{"id", "type", "requestId", "timestamp", "success", "results",
                                                    "executionTime", "simulator"}));
  ASSERT_TRUE(result["success"].as_bool()) << json::serialize(result);
  EXPECT_EQ(str(result["requestId"]), "run-1");
  EXPECT_EQ(str(result["simulator"]), "ngspice");
  auto results = result["results"].as_object();
  EXPECT_EQ(str(results["analysis_type"]), "transient");
  const auto& time = results["time"].as_array();
  // More than 100 time points for a 5 ms transient at a 10 µs step.
  ASSERT_GT(time.size(), 100u);
  // The last time point is the 5 ms end of the transient.
  EXPECT_NEAR(time.back().to_number<double>(), 5e-3, 1e-6);
  bool found = false;
  for (const auto& t : results["traces"].as_array()) {
    auto trace = t.as_object();
    if (str(trace["name"]) != "v(out)") continue;
    found = true;
    const auto& data = trace["data"].as_array();
    // Each trace holds one value per time point.
    ASSERT_EQ(data.size(), time.size());
    // With a 1 ms time constant, at 5 ms the output has reached 1 − e^−5, about 0.9933, tolerance
    // 0.01.
    EXPECT_NEAR(data.back().to_number<double>(), 1.0 - std::exp(-5.0), 0.01);
  }
  EXPECT_TRUE(found);
  // The run updates the counters and clears the busy flag before its result is sent.
  EXPECT_EQ(server.state->simulation_count.get(), 1u);
  EXPECT_TRUE(server.state->last_simulation_time.get().has_value());
  EXPECT_FALSE(server.state->is_simulating.get());
  EXPECT_EQ(logs.matching("Simulation completed with ngspice: ").size(), 1u);
}

// Pings sent after the simulator exits, while the agent reads its output and builds a result of
// more than 50 MB, must still be answered quickly on the same connection.
TEST(Simulation, PingsAreAnsweredWhileTheSameConnectionsLargeResultIsPrepared) {
  TestServer server;
  Unconfined unconfined;  // the stand-in starts the real ngspice
  TempDir dir;
  // Real ngspice, with a mark once it has exited: from then on the agent
  // reads the raw file and writes the reply.
  const auto exited = dir.path() / "exited";
  // The script keeps ngspice's exit status in s, touches the mark and exits with that status, so
  // the run sees ngspice's own outcome.
  server.state->ngspice_path.set(
      dir.write("ngspice", "#!/bin/sh\n/usr/bin/ngspice \"$@\"\ns=$?\n: > '" + exited.string() + "'\nexit $s\n", true)
          .string());
  WsClient c(server.port);
  handshake(c);
  c.send(simulate_text("ladder", ladder_netlist()));
  ASSERT_EQ(str(c.receive_json()["type"]), "simulation_progress");

  std::vector<double> late_ms;  // round trips of pings sent after the simulator exited
  bool have_result = false;
  for (int i = 0; !have_result; ++i) {
    // Sampled before the ping is sent, so only pings whose whole round trip falls after the
    // simulator exited are counted as late.
    const bool late = std::filesystem::exists(exited);
    const auto sent = std::chrono::steady_clock::now();
    c.send(ping_text("p" + std::to_string(i)));
    // Reads until the pong to this ping; any other message on the way must be the successful large
    // result, which ends the outer loop after this pong.
    for (;;) {
      boost::system::error_code ec;
      auto text = c.receive(&ec);
      ASSERT_TRUE(text.has_value()) << ec.message();
      if (text->find(R"("type":"pong")") != std::string::npos) break;
      const std::string head = text->substr(0, 300);
      ASSERT_NE(head.find(R"("type":"simulation_result")"), std::string::npos) << head;
      ASSERT_NE(head.find(R"("success":true)"), std::string::npos) << head;
      // The result's size is what makes its preparation long enough to overlap several pings.
      EXPECT_GT(text->size(), 50'000'000u);
      have_result = true;
    }
    if (late)
      late_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
  }
  // At least three late pings, or the connection was blocked while the result was built.
  ASSERT_GE(late_ms.size(), 3u) << "the connection answered hardly any ping while the result was prepared";
  std::sort(late_ms.begin(), late_ms.end());
  // Median round trip after sorting: with five samples, index 2 is the middle one.
  EXPECT_LT(late_ms[late_ms.size() / 2], 50.0) << late_ms.size() << " pings, slowest " << late_ms.back() << " ms";
}

// The LTspice program's result reports its trace as "V(out)" in upper case, unlike ngspice's
// "v(out)".
TEST(Simulation, LtspiceStandInGivesResult) {
  TestServer server;
  server.state->ltspice_path.set(std::string(FAKE_LTSPICE));
  WsClient c(server.port);
  handshake(c);
  c.send(simulate_text("lt-1", kRcNetlist, "LTspice"));  // anything but "ngspice" runs LTspice
  EXPECT_EQ(str(c.receive_json()["type"]), "simulation_progress");
  auto result = c.receive_json();
  ASSERT_TRUE(result["success"].as_bool()) << json::serialize(result);
  EXPECT_EQ(str(result["simulator"]), "ltspice");
  auto results = result["results"].as_object();
  EXPECT_GT(results["time"].as_array().size(), 10u);
  bool found = false;
  for (const auto& t : results["traces"].as_array()) {
    auto trace = t.as_object();
    if (str(trace["name"]) != "V(out)") continue;
    found = true;
    EXPECT_NEAR(trace["data"].as_array().back().to_number<double>(), 1.0 - std::exp(-5.0), 0.01);
  }
  EXPECT_TRUE(found) << json::serialize(results["traces"]);
}

// No simulator path is set yet, so the first two requests hit the not-found replies; each simulate
// still sends a progress message first, which the bare receive_json calls discard.
TEST(Simulation, NotFoundAndBusyReplies) {
  TestServer server;
  GatedNgspice sim;
  WsClient c(server.port);
  handshake(c);
  c.send(simulate_text("a", kRcNetlist, "ngspice"));
  c.receive_json();
  auto missing = c.receive_json();
  EXPECT_EQ(str(missing["error"]).rfind("ngspice not found on this system. Install ngspice", 0), 0u);
  // A request refused before any run reports an execution time of 0.
  EXPECT_EQ(missing["executionTime"].as_int64(), 0);
  c.send(simulate_text("b", kRcNetlist, ""));
  c.receive_json();
  auto lt = c.receive_json();
  EXPECT_EQ(str(lt["error"]), "LTspice not found on this system");
  // An empty simulator text goes to LTspice and is reported as "ltspice" in the not-found reply.
  EXPECT_EQ(str(lt["simulator"]), "ltspice");

  // Two requests at once on one connection: exactly one runs; both replies arrive.
  server.state->ngspice_path.set(sim.exe);
  c.send(simulate_text("r1", kRcNetlist));
  c.send(simulate_text("r2", kRcNetlist));
  // Both requests get progress before either learns whether it won.
  EXPECT_EQ(str(c.receive_json()["type"]), "simulation_progress");
  EXPECT_EQ(str(c.receive_json()["type"]), "simulation_progress");
  auto busy = c.receive_json();
  EXPECT_EQ(str(busy["error"]), "Another simulation is already running");
  EXPECT_EQ(busy["executionTime"].as_int64(), 0);
  // The losing request's id, so the final result can be checked to belong to the other one.
  const std::string loser = str(busy["requestId"]);
  // A busy request with another simulator text keeps it.
  c.send(simulate_text("r3", kRcNetlist, "LTspice"));
  c.receive_json();
  auto busy2 = c.receive_json();
  // The busy reply echoes the request's text as sent, "LTspice", where the not-found reply used
  // "ltspice".
  EXPECT_EQ(str(busy2["simulator"]), "LTspice");
  EXPECT_EQ(str(busy2["error"]), "Another simulation is already running");
  // Opening the gate lets the waiting script exec the real ngspice, which finishes the run.
  sim.open();
  auto done = c.receive_json();
  EXPECT_TRUE(done["success"].as_bool());
  EXPECT_NE(str(done["requestId"]), loser);
  // Busy and not-found replies are not counted; only the one completed run is.
  EXPECT_EQ(server.state->simulation_count.get(), 1u);
}

// A client gone mid-run leaves the run going: the slot stays busy, the run completes and is
// counted, and its reply is dropped without a send failure being logged.
TEST(Simulation, DisconnectMidRunDropsTheReply) {
  TestServer server;
  GatedNgspice sim;
  server.state->ngspice_path.set(sim.exe);
  LogCapture logs;
  {
    WsClient c(server.port);
    handshake(c);
    c.send(simulate_text("gone", kRcNetlist));
    c.receive_json();
    // Waits for the child's pid, so the drop happens while the simulator runs and not during
    // preparation.
    ASSERT_TRUE(eventually([&] { return server.state->current_pid->load() != 0; }));
    c.drop();
  }
  EXPECT_TRUE(eventually([&] { return server.state->ws_connections.get() == 0; }));
  // The connection is gone but its run still holds the slot.
  EXPECT_TRUE(server.state->is_simulating.get());
  sim.open();
  EXPECT_TRUE(eventually([&] { return server.state->simulation_count.get() == 1; }));
  EXPECT_TRUE(eventually([&] { return !server.state->is_simulating.get(); }));
  EXPECT_TRUE(logs.matching("Failed to send response").empty());
}

// handle_cancel is driven directly on a one-thread runtime, with an AppState and no server or
// connection.
TEST(Cancel, RefusedWithoutAMatchingSimulation) {
  AppState state;
  LogCapture logs;
  Runtime runtime(1);
  auto run = [&](const std::string& id) {
    protocol::CancelRequest request;
    request.id = "own-id";
    request.request_id = id;
    // Runs the cancel handler on the runtime to its end and returns its reply.
    return test::run_to_end(runtime, handle_cancel(request, state));
  };
  auto none = run("x");
  EXPECT_FALSE(none.success);
  // A refused cancel echoes the id it was asked about.
  EXPECT_EQ(none.request_id, "x");
  EXPECT_TRUE(
      logs.contains("sorvane_agent::websocket", spdlog::level::warn, "Cancel request but no simulation running"));
  EXPECT_FALSE(state.cancel_requested.load());

  // Set directly, with no child started, so current_pid stays unpublished.
  state.current_simulation.set(std::string("Run-1"));
  // The id differs only in case, and the match is case-sensitive, so it is refused.
  auto other = run("run-1");
  EXPECT_FALSE(other.success);
  EXPECT_TRUE(logs.contains("sorvane_agent::websocket", spdlog::level::warn,
                            "Cancel request for run-1 but current simulation is Run-1"));
  EXPECT_FALSE(state.cancel_requested.load());

  // Matching before a child was published: flag raised, nothing signalled.
  auto early = run("Run-1");
  EXPECT_TRUE(early.success);
  EXPECT_TRUE(state.cancel_requested.load());
  EXPECT_TRUE(logs.matching("Attempting to kill").empty());
}

TEST(Cancel, KillsTheRunningChildFromAnotherConnection) {
  struct Case {
    // A trap on TERM survives the exec of sleep, so that script ignores the first signal.
    bool ignore_term;  // then only the second signal ends it
  };
  for (const Case& k : {Case{false}, Case{true}}) {
    SCOPED_TRACE(k.ignore_term);
    TestServer server;
    GatedNgspice sim(k.ignore_term);
    server.state->ngspice_path.set(sim.exe);
    LogCapture logs;
    // The cancel comes from a second connection, not the one that started the run.
    WsClient runner(server.port), canceller(server.port);
    handshake(runner);
    runner.send(simulate_text("job", kRcNetlist));
    runner.receive_json();
    ASSERT_TRUE(eventually([&] { return server.state->current_pid->load() != 0; }));
    // Read once the child is published; the logs and the reaping check below use this value.
    const auto pid = server.state->current_pid->load();

    canceller.send(cancel_text("job"));
    auto reply = canceller.receive_json();
    EXPECT_EQ(keys(reply), (std::vector<std::string>{"id", "type", "requestId", "timestamp", "success"}));
    EXPECT_TRUE(reply["success"].as_bool());
    EXPECT_EQ(str(reply["requestId"]), "job");
    auto result = runner.receive_json();
    EXPECT_FALSE(result["success"].as_bool());
    // A cancelled run is reported as cancelled, never as a failed simulation.
    EXPECT_EQ(str(result["error"]), "Simulation cancelled");
    EXPECT_TRUE(logs.contains("sorvane_agent::websocket", spdlog::level::info,
                              "Attempting to kill LTspice process with PID: " + std::to_string(pid)));
    EXPECT_TRUE(logs.contains("sorvane_agent::websocket", spdlog::level::info,
                              "Sent kill signals to process " + std::to_string(pid)));
    EXPECT_TRUE(logs.matching("Simulation failed").empty());
    // Signal 0 only tests for the process; a zombie would still pass, so failure means the child
    // was also reaped.
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);  // reaped and gone
    EXPECT_FALSE(server.state->is_simulating.get());
    EXPECT_FALSE(server.state->current_simulation.get().has_value());
    EXPECT_FALSE(server.state->cancel_requested.load());
    EXPECT_EQ(server.state->current_pid->load(), 0u);
    // A cancelled run is not counted as a simulation.
    EXPECT_EQ(server.state->simulation_count.get(), 0u);
    runner.send(ping_text());
    // The same runner connection sees the slot free again.
    EXPECT_EQ(str(runner.receive_json()["status"]), "ready");
  }
}

// On the connection that cancels, the cancel's answer comes before the
// cancelled result, though the result is ready while the cancel still waits
// to send its second signal.
TEST(Cancel, AnswerPrecedesTheCancelledResultOnItsConnection) {
  TestServer server;
  server.state->ngspice_path.set(std::string("/usr/bin/ngspice"));
  const std::string endless = "endless\nV1 in 0 SIN(0 1 1k)\nR1 in out 1k\nC1 out 0 1u\n.tran 1u 100000\n.end\n";
  WsClient c(server.port);
  handshake(c);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::string id = "run-" + std::to_string(i);
    c.send(simulate_text(id, endless));
    ASSERT_EQ(str(c.receive_json()["type"]), "simulation_progress");
    // Waits for the child, so the cancel has a process to signal and the result is produced by
    // that kill.
    ASSERT_TRUE(eventually([&] { return server.state->current_pid->load() != 0; }));
    c.send(cancel_text(id));
    auto first = c.receive_json();
    ASSERT_EQ(str(first["type"]), "cancel_response") << json::serialize(first);
    EXPECT_TRUE(first["success"].as_bool());
    auto second = c.receive_json();
    ASSERT_EQ(str(second["type"]), "simulation_result") << json::serialize(second);
    EXPECT_EQ(str(second["requestId"]), id);
    EXPECT_EQ(str(second["error"]), "Simulation cancelled");
  }
}

// The ids of this process's children named `name`, from the process table.
std::vector<pid_t> children_named(std::string_view name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string id = entry.path().filename().string();
    // Skips entries such as "self" that are not process ids.
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read, which then fails
    // (ESRCH): it is no child any more.
    const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0) continue;
    const std::string stat(buffer, static_cast<size_t>(got));
    // The last ')' is searched, as a command name may itself contain parentheses; close + 4 must
    // fall inside the text to reach the parent field.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    // The stat line reads "pid (comm) S ppid …", so the parent id starts four characters after the
    // ')'.
    const pid_t parent = std::atoi(stat.c_str() + close + 4);  // after ") S "
    // id passed the digit check above, so stoi gets digits only.
    if (parent == ::getpid() && comm == name) found.push_back(std::stoi(id));
  }
  return found;
}

// Runs whose preparation takes a while: an endless ngspice transient that
// pulls in many files found only through the sourcepath, so its run first
// asks ngspice where it looks (a child of its own) and then checks every
// file; and an LTspice run (the stand-in, set to hang) whose many library
// lines each have a file to copy.
struct SlowToPrepare {
  // home is declared first, so its path exists when HOME is set to it.
  TempDir home;
  EnvVar home_env{"HOME", home.path().string()};
  EnvVar hang{"FAKE_LTSPICE_MODE", "hang"};
  std::string ngspice_netlist = "endless with includes\n";
  std::string ltspice_netlist = "* many libraries\n";
  // 300 parts, each an ngspice include reachable only through the sourcepath set in .spiceinit and
  // an LTspice library under the LTspice lib folder.
  SlowToPrepare() {
    home.write(".spiceinit", "setcs sourcepath = ( " + (home.path() / "parts").string() + " )\n");
    for (int i = 0; i < 300; ++i) {
      const std::string name = "part" + std::to_string(i);
      home.write("parts/" + name + ".inc", "* part " + std::to_string(i) + "\n");
      ngspice_netlist += ".include " + name + ".inc\n";
      home.write("Documents/LTspiceXVII/lib/" + name + ".lib", "* library " + std::to_string(i) + "\n");
      ltspice_netlist += ".lib " + name + ".lib\n";
    }
    // The same endless circuit ends both netlists, so once started neither run ends without a
    // cancel.
    const std::string circuit = "V1 in 0 SIN(0 1 1k)\nR1 in out 1k\nC1 out 0 1u\n.tran 1u 100000\n.end\n";
    ngspice_netlist += circuit;
    ltspice_netlist += circuit;
  }
};

// The next message within `wait`, or none (a failure) when the run goes on.
std::optional<json::object> next_within(WsClient& c, std::chrono::milliseconds wait) {
  boost::system::error_code ec;
  auto text = c.receive(&ec, wait);
  if (!text) return std::nullopt;
  return json::parse(*text).as_object();
}

// A cancel sent right behind its "simulate", while the run is being
// prepared: each time the run ends within a second and no simulator is left.
TEST(Cancel, ACancelWhileTheRunIsPreparedEndsIt) {
  SlowToPrepare runs;
  TestServer server;
  server.state->ngspice_path.set(std::string("/usr/bin/ngspice"));
  server.state->ltspice_path.set(std::string(FAKE_LTSPICE));
  LogCapture logs;
  WsClient c(server.port);
  handshake(c);
  // Rounds alternate: even ones run ngspice, odd ones LTspice.
  for (int i = 0; i < 60; ++i) {
    const bool ngspice = i % 2 == 0;
    SCOPED_TRACE(testing::Message() << "round " << i << (ngspice ? ", ngspice" : ", LTspice"));
    const std::string id = "prep-" + std::to_string(i);
    c.send(simulate_text(id, ngspice ? runs.ngspice_netlist : runs.ltspice_netlist, ngspice ? "ngspice" : "ltspice"));
    // At once, or a little later each round, so the cancel meets every step
    // of the preparation: the folder, the search, the files, the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(i / 2 % 10 * 15));
    c.send(cancel_text(id));
    const auto sent = std::chrono::steady_clock::now();
    std::vector<std::string> types;
    std::optional<json::object> result;
    // Collects message types until the result arrives or 10 s pass with no message.
    while (!result) {
      auto message = next_within(c, std::chrono::seconds(10));
      if (!message) break;
      types.push_back(str((*message)["type"]));
      if (types.back() == "cancel_response") {
        EXPECT_TRUE((*message)["success"].as_bool()) << json::serialize(*message);
      }
      if (types.back() == "simulation_result") result = std::move(message);
    }
    const auto took = std::chrono::steady_clock::now() - sent;
    // Without a result the run is still going; a cancel from a second connection ends it so the
    // server can shut down, and no further rounds run.
    if (!result) {
      ADD_FAILURE() << "no result: the run goes on after its cancel\n" << dump(logs);
      WsClient rescue(server.port);  // a second cancel ends it, so the server can stop
      rescue.send(cancel_text(id));
      rescue.receive_json();
      break;
    }
    // The exact order: progress, then the cancel's answer, then the cancelled result.
    EXPECT_EQ(types, (std::vector<std::string>{"simulation_progress", "cancel_response", "simulation_result"}));
    EXPECT_EQ(str((*result)["error"]), "Simulation cancelled");
    // Measured from the cancel, the run ends within a second.
    EXPECT_LT(took, std::chrono::seconds(1));
    // No simulator child is left behind, whichever step the cancel met.
    EXPECT_EQ(children_named("ngspice"), std::vector<pid_t>{});
    EXPECT_EQ(children_named("fake_ltspice"), std::vector<pid_t>{});
  }
  // A kill is logged only for a child that was there to be signalled.
  for (const auto& line : logs.matching("Attempting to kill LTspice process with PID: ")) {
    // The pid is the text after the last space of the line.
    const std::string pid = line.message.substr(line.message.rfind(' ') + 1);
    EXPECT_EQ(logs.matching("process started with PID: " + pid).size(), 1u) << pid;
  }
}

// The include search is part of the run: a cancel while it runs ends it,
// and the run's own simulator never starts.
TEST(Cancel, ACancelDuringTheIncludeSearchEndsTheSearchAndTheRun) {
  SlowToPrepare run;
  Unconfined unconfined;  // the stand-in starts programs
  TempDir dir;
  const auto searching = dir.path() / "searching";
  // Holds the search until it is ended; runs ngspice for anything else.
  const std::string exe = dir.write("ngspice",
                                    "#!/bin/sh\n"
                                    "case \"$2\" in */search.cir) : > '" +
                                        searching.string() +
                                        "'; while :; do sleep 0.02; done;; esac\n"
                                        "exec /usr/bin/ngspice \"$@\"\n",
                                    true)
                              .string();
  TestServer server;
  server.state->ngspice_path.set(exe);
  LogCapture logs;
  WsClient c(server.port);
  handshake(c);
  c.send(simulate_text("q", run.ngspice_netlist));
  ASSERT_EQ(str(c.receive_json()["type"]), "simulation_progress");
  // Both the mark and a published pid are needed, so the pid read next is the search's own
  // process.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(searching) && server.state->current_pid->load() != 0; }));
  const auto search_pid = std::to_string(server.state->current_pid->load());
  c.send(cancel_text("q"));
  const auto sent = std::chrono::steady_clock::now();
  auto answer = next_within(c, std::chrono::seconds(10));
  ASSERT_TRUE(answer);
  EXPECT_EQ(str((*answer)["type"]), "cancel_response");
  EXPECT_TRUE((*answer)["success"].as_bool());
  // The cancelled result follows the cancel's answer.
  auto result = next_within(c, std::chrono::seconds(10));
  ASSERT_TRUE(result) << dump(logs);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
  EXPECT_EQ(str((*result)["error"]), "Simulation cancelled");
  EXPECT_EQ(logs.matching("Attempting to kill LTspice process with PID: " + search_pid).size(), 1u) << dump(logs);
  EXPECT_EQ(logs.matching("Sent kill signals to process " + search_pid).size(), 1u);
  // Only one ngspice start is logged, the search's, so the run's simulator never started.
  EXPECT_EQ(logs.matching("ngspice process started with PID: ").size(), 1u) << dump(logs);  // the search's only
  // The cancelled search leaves no pid published.
  EXPECT_EQ(server.state->current_pid->load(), 0u);
  EXPECT_EQ(children_named("ngspice"), std::vector<pid_t>{});
}

// a.lib sits in both ngspice folders and LTC.lib in two LTspice folders, so the listings must drop
// duplicate names; the LTspice files in subfolders are found too.
TEST(Libraries, ListingsAreSortedAndUnique) {
  TempDir home;
  home.write("ngspice/lib/b.lib", "*");
  home.write("ngspice/lib/a.lib", "*");
  home.write(".ngspice/lib/a.lib", "*");
  home.write("Documents/LTspiceXVII/lib/sub/adi.lib", "*");
  home.write("Documents/LTspiceXVII/lib/LTC.lib", "*");
  home.write("Documents/LTspiceXVII/lib/x/LTC.lib", "*");
  test::EnvVar home_env("HOME", home.path().string());
  TestServer server;
  LogCapture logs;
  WsClient c(server.port);

  c.send(R"({"id":"l1","type":"list_libraries","simulator":"ngspice","timestamp":1})");
  auto ng = c.receive_json();
  // libPath is the ngspice/lib folder, though a.lib was also written under .ngspice/lib.
  EXPECT_EQ(keys(ng), (std::vector<std::string>{"id", "type", "timestamp", "success", "libraries", "libPath"}));
  EXPECT_EQ(str(ng["libPath"]), (home.path() / "ngspice/lib").string());
  std::vector<std::string> names;
  for (const auto& n : ng["libraries"].as_array()) names.push_back(str(n));
  // Sorted with no equal neighbours, so every name is strictly ordered and unique.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  EXPECT_EQ(std::count(names.begin(), names.end(), "a.lib"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "b.lib"), 1);

  // "NGSPICE" gets the LTspice listing: only the exact text "ngspice" selects ngspice, and the log
  // echoes the simulator text as sent.
  for (const char* simulator : {"NGSPICE", "ltspice"}) {
    c.send(std::string(R"({"id":"l2","type":"list_libraries","simulator":")") + simulator + R"(","timestamp":1})");
    auto lt = c.receive_json();
    // Byte order puts "LTC.lib" before "adi.lib", as upper-case letters sort before lower-case
    // ones.
    EXPECT_EQ(json::serialize(lt["libraries"]), R"(["LTC.lib","adi.lib"])");
    EXPECT_EQ(str(lt["libPath"]), (home.path() / "Documents/LTspiceXVII/lib").string());
    EXPECT_TRUE(logs.contains("sorvane_agent::websocket", spdlog::level::info,
                              std::string("Found 2 libraries for ") + simulator));
  }
  // With no simulator field, the request is listed for LTspice.
  c.send(R"({"id":"l3","type":"list_libraries","timestamp":1})");  // default: LTspice
  EXPECT_EQ(json::serialize(c.receive_json()["libraries"]), R"(["LTC.lib","adi.lib"])");
  EXPECT_TRUE(
      logs.contains("sorvane_agent::websocket", spdlog::level::info, "Listing available libraries for ltspice"));
}

// A second server on a port the first already holds: start_server returns and one error is logged
// under the "sorvane_agent" target naming the address conflict.
TEST(Server, BindFailureIsLogged) {
  TestServer first;
  LogCapture logs;
  Runtime runtime(1);
  auto state = make_app_state();
  // Runs the start on the runtime until it returns after the bind fails.
  test::run_to_end(runtime, start_server(state, first.port));
  auto lines = logs.matching("WebSocket server error: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "sorvane_agent");
  EXPECT_NE(lines[0].message.find("Address already in use"), std::string::npos);
}

// Qt and the web engine leave many descriptors open across exec; a simulator
// started while the server has connections gets none of them.
TEST(Simulation, ChildHoldsOnlyStandardDescriptors) {
  TestServer server;
  server.state->ngspice_path.set(std::string(CHILD_PROBE));
  int leaky_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, leaky_pair), 0);
  const int leaky_file = ::open("/etc/hostname", O_RDONLY);
  ASSERT_GE(leaky_file, 0);
  WsClient other(server.port);
  handshake(other);
  WsClient c(server.port);
  handshake(c);
  // The probe writes no raw file, so the run fails and its output reaches the error text.
  c.send(simulate_text("fds-1", "fds\n.end"));
  c.receive_json();  // progress
  auto result = c.receive_json();
  ASSERT_FALSE(result["success"].as_bool());
  // The probe's answer comes back in the no-raw-file error's standard output.
  EXPECT_NE(str(result["error"]).find("\nStdout: fds: 0 1 2\n"), std::string::npos) << str(result["error"]);
  ::close(leaky_pair[0]);
  ::close(leaky_pair[1]);
  ::close(leaky_file);
}

}  // namespace
}  // namespace sorvane
