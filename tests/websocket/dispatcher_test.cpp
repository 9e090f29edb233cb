// The message dispatch without a socket: what it writes, what reaches the
// reply channel, what it logs and what it keeps in memory.
#include <malloc.h>

#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "core/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "websocket/dispatcher.hpp"
#include "ws_client.hpp"

namespace sorvane {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using boost::system::error_code;
using test::eventually;
using test::LogCapture;

// Bytes the program has allocated and not freed.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = mallinfo2();
  // glibc counts bytes in use inside the arenas (uordblks) apart from those in separately mapped
  // blocks (hblkhd), so both are added.
  return info.uordblks + info.hblkhd;
#endif
}

// A dispatcher whose writer records what it writes; the reply channel is
// read only when a test asks.
struct Harness {
  // Members are built in declaration order, so state, runtime, replies, mutex and written already
  // exist when the dispatcher is built from them; it is also destroyed first.
  explicit Harness(Engine engine = real_engine())
      : dispatcher(
            state, runtime.executor(), replies,
            [this](Reply reply) -> asio::awaitable<error_code> {
              // The writer may run on either runtime worker, so appends are guarded by the same
              // mutex that last_written takes.
              std::lock_guard lock(mutex);
              written.push_back(std::move(reply.text));
              co_return error_code{};
            },
            std::move(engine)) {}

  // Blocks the test thread until handle_text completes on the runtime's workers; a truthy Result
  // is what the tests assert.
  Result<Next> handle(const std::string& text) { return test::run_to_end(runtime, dispatcher.handle_text(text)); }
  json::object last_written() {
    std::lock_guard lock(mutex);
    return written.empty() ? json::object() : json::parse(written.back()).as_object();
  }
  std::optional<Reply> next_reply() {
    // receive() is started on the runtime and waited for with a 30 s limit; when it times out, a
    // failure is recorded and nullopt returned.
    auto reply = asio::co_spawn(runtime.executor(), replies->receive(), asio::use_future);
    if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no reply in the channel";
      return std::nullopt;
    }
    return reply.get();
  }
  json::object next_reply_json() {
    auto reply = next_reply();
    if (!reply) return {};
    // A reply without a stream carries its whole JSON in text.
    if (!reply->stream) return json::parse(reply->text).as_object();
    // A result comes as pieces, joined here as the connection's writer sends them.
    auto joined = test::run_to_end(runtime,
                                   [](std::shared_ptr<protocol::ReplyStream> stream) -> asio::awaitable<std::string> {
                                     std::string text;
                                     while (auto piece = co_await stream->next()) text += piece->text;
                                     co_return text;
                                   }(reply->stream));
    return json::parse(joined).as_object();
  }

  SharedAppState state = make_app_state();
  Runtime runtime{2};
  SharedReplyChannel replies = std::make_shared<ReplyChannel>(runtime.executor());
  std::mutex mutex;
  std::vector<std::string> written;
  Dispatcher dispatcher;
};

// as_string throws when the value is not a string, so a missing or mistyped field fails the test.
std::string str(const json::value& v) { return std::string(v.as_string()); }

// Only the ngspice run is replaced; the rest of the engine stays as real_engine builds it.
Engine ngspice_only(Engine::Run run) {
  Engine engine = real_engine();
  engine.ngspice = std::move(run);
  return engine;
}

SimulationResults two_points() {
  SimulationResults r;
  r.time = {0.0, 1.0};
  r.analysis_type = "transient";
  return r;
}

TEST(Dispatch, ThrowingEngineGivesAFailedReplyAndFreesTheSlot) {
  struct Case {
    const char* name;
    bool after_a_wait;  // throws once it has been suspended, or straight away
  };
  for (const Case& k : {Case{"at once", false}, Case{"after a wait", true}}) {
    SCOPED_TRACE(k.name);
    auto calls = std::make_shared<std::atomic<int>>(0);
    Harness h(ngspice_only(
        [calls, k](std::string, std::string, std::string, SharedPidCell) -> asio::awaitable<Result<SimulationResults>> {
          // fetch_add returns the previous count, so only the first call (0) throws and the second
          // request gets two_points.
          if (calls->fetch_add(1) == 0) {
            // Posting to its own executor suspends and resumes the coroutine, so the throw comes
            // after a suspension point instead of before the first one.
            if (k.after_a_wait) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            throw std::bad_alloc();
          }
          co_return two_points();
        }));
    h.state->ngspice_path.set(std::string("/stand-in/ngspice"));
    ASSERT_TRUE(h.handle(test::handshake_text()));

    ASSERT_TRUE(h.handle(test::simulate_text("boom", "x\n.end\n")));
    EXPECT_EQ(str(h.last_written()["type"]), "simulation_progress");
    auto failed = h.next_reply_json();
    EXPECT_EQ(str(failed["requestId"]), "boom");
    EXPECT_FALSE(failed["success"].as_bool());
    EXPECT_EQ(str(failed["error"]), "Simulation engine failed: std::bad_alloc");
    EXPECT_FALSE(h.state->is_simulating.get());
    EXPECT_FALSE(h.state->current_simulation.get().has_value());

    // The slot is free for the next run.
    ASSERT_TRUE(h.handle(test::ping_text()));
    EXPECT_EQ(str(h.last_written()["status"]), "ready");
    ASSERT_TRUE(h.handle(test::simulate_text("next", "x\n.end\n")));
    auto done = h.next_reply_json();
    EXPECT_TRUE(done["success"].as_bool()) << json::serialize(done);
    // Only the successful "next" run is counted, not the one that threw.
    EXPECT_EQ(h.state->simulation_count.get(), 1u);
  }
}

TEST(Dispatch, RequestsWaitingWhileBusyHoldNoNetlist) {
  Harness h;
  h.state->ngspice_path.set(std::string("/stand-in/ngspice"));
  // Set directly, without a SlotClaim, so every simulate request finds the slot busy.
  h.state->is_simulating.set(true);  // another run holds the slot
  ASSERT_TRUE(h.handle(test::handshake_text()));

  // 1 << 20 is 1,048,576 stars, so each netlist is just over 1 MiB.
  const std::string netlist = "big\n" + std::string(1 << 20, '*') + "\n.end\n";
  const std::string text = test::simulate_text("flood", netlist);
  constexpr int kRequests = 200;
  const std::size_t before = heap_in_use();
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(h.handle(text));
  // Nobody reads the channel: every task but one waits for room with its reply.
  const std::size_t total = kRequests * netlist.size();
  // For 200 netlists total is about 200 MiB, and total / 20 is about 10 MiB, so the heap may grow
  // by roughly ten netlists' worth at most.
  EXPECT_TRUE(eventually([&] { return heap_in_use() < before + total / 20; }))
      << "grew by " << (heap_in_use() - before) / (1 << 20) << " MiB of " << total / (1 << 20);

  for (int i = 0; i < kRequests; ++i) {
    auto reply = h.next_reply();
    ASSERT_TRUE(reply.has_value());
    // The busy reply stays under 400 bytes, so it does not echo the netlist back.
    EXPECT_LT(reply->text.size(), 400u);
    EXPECT_NE(reply->text.find("Another simulation is already running"), std::string::npos);
  }
}

TEST(Dispatch, PageTextsStayOnOneLogLine) {
  struct Case {
    std::string message;
    std::string logged;
  };
  // Each JSON message decodes to raw CR, LF or control characters; the expected log line, a raw
  // string, has them escaped instead, e.g. type "pi\r\nng" must appear as the backslash pairs in
  // "Unknown message type: pi\r\nng".
  const Case cases[] = {
      {R"({"id":"1","type":"handshake","origin":"http://x\n2030-01-01T00:00:00Z error sorvane_agent: forged","version":"1","timestamp":1})",
       R"(Rejected connection from origin: http://x\n2030-01-01T00:00:00Z error sorvane_agent: forged)"},
      {R"({"id":"1","type":"pi\r\nng","timestamp":1})", R"(Unknown message type: pi\r\nng)"},
      {R"({"id":"1","type":"cancel","requestId":"a\nb\u0007","timestamp":1})",
       R"(Cancel request for a\nb\u{7} but current simulation is run\t1\\)"},
      {R"({"id":"1","type":"list_libraries","simulator":"ng\u2028spice","timestamp":1})",
       R"(Listing available libraries for ng\u{2028}spice)"},
      {test::simulate_text("s\n1", "x\n.end\n"), R"(Simulation failed with ngspice: line one\nline two)"},
  };
  // This engine always fails with a two-line message, so the failure case logs text that contains
  // a newline.
  Harness h(ngspice_only(
      [](std::string, std::string, std::string, SharedPidCell) -> asio::awaitable<Result<SimulationResults>> {
        co_return fail(std::string("line one\nline two"));
      }));
  h.state->ngspice_path.set(std::string("/stand-in/ngspice"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    ASSERT_TRUE(h.handle(test::handshake_text()));
    // Capture starts after the handshake, so only lines caused by this case's message are checked.
    LogCapture logs;
    const bool cancel = c.message.find("cancel") != std::string::npos;
    // A current id holding a tab and a backslash makes the cancel's mismatch line show that both
    // get escaped; it is cleared afterwards for the next case.
    if (cancel) h.state->current_simulation.set(std::string("run\t1\\"));
    ASSERT_TRUE(h.handle(c.message));
    if (cancel) h.state->current_simulation.set(std::nullopt);
    if (c.message.find("simulate") != std::string::npos) h.next_reply();
    // The line may be written on a worker after handle returns, so it is polled for; on failure
    // every captured line is printed.
    EXPECT_TRUE(eventually([&] { return !logs.matching(c.logged).empty(); })) << [&] {
      std::string all;
      for (const auto& r : logs.records()) all += r.message + "\n";
      return all;
    }();
    // Every captured line must be free of raw CR and LF, not only the one that matched.
    for (const auto& r : logs.records()) {
      EXPECT_EQ(r.message.find_first_of("\n\r"), std::string::npos) << r.message;
    }
  }
}

}  // namespace
}  // namespace sorvane
