/*
 * Tests the agent status record that get_agent_status produces from a shared app state, and its
 * JSON text from to_json. A parameterized table first prepares a fresh AppState through its
 * setters. Each case then compares the exact compact JSON and also checks that the text parses as
 * a single object. Separate tests check that stored paths survive a JSON round trip and that the
 * record keeps its own copies. A last test checks that many concurrent calls on one io_context
 * give consistent records while another thread keeps changing the state.
 */
#include "main/app/status_command.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_task.hpp"

namespace sorvane {
namespace {

namespace asio = boost::asio;

// Runs the get_agent_status awaitable to its end through test::run_to_end and returns the record,
// so most tests need no event loop; the concurrent test spawns the same awaitable on an io_context
// instead.
AgentStatus status_of(const SharedAppState& state) { return test::run_to_end(get_agent_status(state)); }

// One table row: name labels the generated test, prepare changes a fresh state before the call,
// and json is the exact text expected from to_json.
struct Case {
  const char* name;
  std::function<void(AppState&)> prepare;
  std::string json;
};

// gtest calls this to print a parameter, so a failing row is shown by its name rather than by its
// raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StatusRecord : public ::testing::TestWithParam<Case> {};

// The exact comparison pins key order, the lack of whitespace and null for unset optionals; the
// parse check then catches output that is not valid JSON even if an expected string in the table
// were wrong.
TEST_P(StatusRecord, IsWrittenCompactInKeyOrderWithNulls) {
  auto state = make_app_state();
  GetParam().prepare(*state);
  const std::string text = to_json(status_of(state));
  EXPECT_EQ(text, GetParam().json);
  // Whatever it holds, it must be one valid JSON object.
  boost::system::error_code ec;
  auto parsed = boost::json::parse(text, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parsed.is_object());
}

// Across the rows, each availability flag follows only whether its path is set: any set path, even
// an empty one, gives true, and an unset path gives null and false.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusRecord,
    ::testing::Values(
        Case{"Initial", [](AppState&) {},
             R"({"ltspice_path":null,"ltspice_available":false,"ngspice_path":null,"ngspice_available":false,)"
             R"("is_simulating":false,"ws_connections":0,"simulation_count":0,"last_simulation_time":null,)"
             R"("ws_port":9347,"version":"1.0.0"})"},
        Case{"LtspiceFoundNgspiceMissing",
             [](AppState& s) { s.ltspice_path.set("/Applications/LTspice.app/Contents/MacOS/LTspice"); },
             R"({"ltspice_path":"/Applications/LTspice.app/Contents/MacOS/LTspice","ltspice_available":true,)"
             R"("ngspice_path":null,"ngspice_available":false,"is_simulating":false,"ws_connections":0,)"
             R"("simulation_count":0,"last_simulation_time":null,"ws_port":9347,"version":"1.0.0"})"},
        Case{"NgspiceFoundDuringASimulationWithTwoPages",
             [](AppState& s) {
               s.ngspice_path.set("/usr/bin/ngspice");
               s.is_simulating.set(true);
               // Two connection_opened calls show up as ws_connections 2 in the expected text, so
               // each call adds one to the counter.
               s.connection_opened();
               s.connection_opened();
               s.simulation_count.set(1);
               s.last_simulation_time.set(1765800000123ull);
               // current_simulation is set here, but the expected JSON has no key for it, so the
               // record leaves it out.
               s.current_simulation.set("req-1");
             },
             R"({"ltspice_path":null,"ltspice_available":false,"ngspice_path":"/usr/bin/ngspice",)"
             R"("ngspice_available":true,"is_simulating":true,"ws_connections":2,"simulation_count":1,)"
             R"("last_simulation_time":1765800000123,"ws_port":9347,"version":"1.0.0"})"},
        Case{"WidestCounters",
             [](AppState& s) {
               // The largest 32-bit values for both counters and the largest 64-bit value for the
               // time must print as plain digits, with no sign, exponent or rounding.
               s.ws_connections.set(4294967295u);
               s.simulation_count.set(4294967295u);
               s.last_simulation_time.set(18446744073709551615ull);
             },
             R"({"ltspice_path":null,"ltspice_available":false,"ngspice_path":null,"ngspice_available":false,)"
             R"("is_simulating":false,"ws_connections":4294967295,"simulation_count":4294967295,)"
             R"("last_simulation_time":18446744073709551615,"ws_port":9347,"version":"1.0.0"})"},
        Case{"EmptyPathIsStillAPath", [](AppState& s) { s.ltspice_path.set(""); },
             R"({"ltspice_path":"","ltspice_available":true,"ngspice_path":null,"ngspice_available":false,)"
             R"("is_simulating":false,"ws_connections":0,"simulation_count":0,"last_simulation_time":null,)"
             R"("ws_port":9347,"version":"1.0.0"})"},
        Case{"EscapedPaths",
             [](AppState& s) {
               s.ltspice_path.set("C:\\Program Files\\\"LT\"spice");
               s.ngspice_path.set(std::string("/a\nb\tc\x01\x1f") + '\0' + "\x7f/\xc3\xa9");
             },
             R"({"ltspice_path":"C:\\Program Files\\\"LT\"spice","ltspice_available":true,)"
             "\"ngspice_path\":\"/a\\nb\\tc\\u0001\\u001f\\u0000\x7f/\xc3\xa9\",\"ngspice_available\":true,"
             R"("is_simulating":false,"ws_connections":0,"simulation_count":0,"last_simulation_time":null,)"
             R"("ws_port":9347,"version":"1.0.0"})"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Checks the reverse direction: parsing the output must give back the stored bytes exactly,
// including a quote, a backslash, multi-byte UTF-8, backspace, form feed, carriage return and an
// embedded NUL.
TEST(StatusRecord, PathsParseBackToTheStoredText) {
  const std::string ltspice = "/Users/o\"brien/back\\slash/\xe2\x82\xac/LTspice";
  const std::string ngspice = std::string("/tmp/ctl\b\f\r") + '\0' + "/ngspice";
  auto state = make_app_state();
  state->ltspice_path.set(ltspice);
  state->ngspice_path.set(ngspice);
  const auto record = status_of(state);
  auto parsed = boost::json::parse(to_json(record)).as_object();
  EXPECT_EQ(std::string(parsed.at("ltspice_path").as_string()), ltspice);
  EXPECT_EQ(std::string(parsed.at("ngspice_path").as_string()), ngspice);
}

// The record must hold its own copy of a path, so setting a new path afterwards leaves it
// unchanged; reading the status must also leave the connection count, the simulating flag and the
// current simulation as they are in a fresh state.
TEST(StatusRecord, OwnsItsCopiesAndDoesNotChangeTheState) {
  auto state = make_app_state();
  state->ltspice_path.set("/opt/ltspice");
  auto record = status_of(state);
  state->ltspice_path.set("/elsewhere");
  EXPECT_EQ(record.ltspice_path, "/opt/ltspice");
  EXPECT_EQ(state->ws_connections.get(), 0u);
  EXPECT_FALSE(state->is_simulating.get());
  EXPECT_FALSE(state->current_simulation.get());
}

// Readers and writers at once on several workers: every call completes and
// every record stays well-formed, whatever mix of fields it caught.
TEST(StatusRecord, ConcurrentCallsWhileTheStateChanges) {
  auto state = make_app_state();
  asio::io_context io;
  std::vector<std::future<AgentStatus>> calls;
  // The 200 calls are only queued here; none of them runs until the workers below start io.run, so
  // they overlap with the writer thread.
  for (int i = 0; i < 200; ++i) calls.push_back(asio::co_spawn(io, get_agent_status(state), asio::use_future));
  // Each round opens one connection and closes it again, so the live count is only ever 0 or 1,
  // and the ngspice path switches between set and unset.
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      state->connection_opened();
      state->ngspice_path.set(i % 2 ? std::optional<std::string>("/usr/bin/ngspice") : std::nullopt);
      state->connection_closed();
    }
  });
  std::vector<std::thread> workers;
  // Four threads run the same io_context, so queued calls can read the state on different threads
  // at the same time.
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run(); });
  for (auto& w : workers) w.join();
  writer.join();
  for (auto& c : calls) {
    const auto record = c.get();
    // A record that took the path and the availability flag from different moments would fail
    // here; within one record the two must agree.
    EXPECT_EQ(record.ngspice_available, record.ngspice_path.has_value());
    // The writer never holds more than one connection open, so any count above 1 would point to a
    // torn or lost update.
    EXPECT_LE(record.ws_connections, 1u);
    EXPECT_TRUE(boost::json::parse(to_json(record)).is_object());
  }
}

}  // namespace
}  // namespace sorvane
