// A cancel meant for run A while A finishes and run B takes the slot: at
// every point where the two can meet, the cancel acts on A or on nothing,
// never on B. And a cancel that comes while A is still being prepared, or
// races the start of A's child, ends A all the same.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "simulator/child/process.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "websocket/cancel.hpp"
#include "websocket/simulation.hpp"
#include "ws_client.hpp"

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::LogCapture;
using test::TempDir;
namespace fs = std::filesystem;

// The stand-in simulator: started as `<exe> -b <folder>`, it notes every
// SIGTERM in <folder>/signals (and ends on it when <folder>/exit_on_term
// exists), and otherwise waits for <folder>/go.
const char* const kScript =
    "#!/bin/sh\n"
    "d=\"$2\"\n"
    "trap 'echo TERM >> \"$d/signals\"; [ -e \"$d/exit_on_term\" ] && exit 0' TERM\n"
    ": > \"$d/ready\"\n"
    "while [ ! -e \"$d/go\" ]; do sleep 0.01; done\n"
    "exit 0\n";

// One run holding the slot, with its simulator child, as a simulation task holds it.
class HeldRun {
 public:
  HeldRun(AppState& state, const std::string& exe, const fs::path& folder, std::string id, bool exit_on_term)
      : state_(state), folder_(folder), claim_(SlotClaim::take(state, id)) {
    fs::create_directories(folder_);
    if (exit_on_term) std::ofstream(folder_ / "exit_on_term").put('x');
    child_ = std::async(std::launch::async, [this, exe] {
      return run_simulator_process(exe, folder_.string(), state_.current_pid, "ngspice");
    });
  }
  ~HeldRun() {
    std::ofstream(folder_ / "go").put('x');
    if (child_.valid()) child_.wait();
  }

  bool claimed() const { return claim_.has_value(); }
  std::uint32_t wait_started() {
    EXPECT_TRUE(eventually([&] { return fs::exists(folder_ / "ready") && state_.current_pid->load() != 0; }));
    pid_ = state_.current_pid->load();
    return pid_;
  }
  bool running() const { return child_.wait_for(0s) == std::future_status::timeout; }
  bool got_term() const { return fs::exists(folder_ / "signals"); }

  // The end of the run as the simulation task has it: the child is waited
  // for, the flag read, the slot released. Whether the run was cancelled.
  bool finish() {
    std::ofstream(folder_ / "go").put('x');
    outcome_ = child_.get();
    const bool cancelled = state_.cancel_requested.load();
    claim_->release();
    return cancelled;
  }
  // The child's exit code; -1 when a signal ended it.
  int exit_code() const {
    if (!outcome_ || !*outcome_) return -2;
    return (*outcome_)->exit_code().value_or(-1);
  }

 private:
  AppState& state_;
  fs::path folder_;
  std::optional<SlotClaim> claim_;
  std::uint32_t pid_ = 0;
  std::future<Result<SimulatorOutput, std::error_code>> child_;
  std::optional<Result<SimulatorOutput, std::error_code>> outcome_;
};

protocol::CancelRequest cancel_for(const std::string& id) {
  protocol::CancelRequest request;
  request.id = "c";
  request.request_id = id;
  return request;
}

// When A finishes and B takes the slot, relative to the cancel for A.
enum class When { before_cancel, slot_free, while_cancel_marks, between_signals, after_cancel };

struct Case {
  When when;
  const char* name;
  bool cancel_succeeds;
  bool a_cancelled;
  const char* log;  // a line the cancel writes
};

TEST(CancelRace, NeverTouchesTheNextRun) {
  const Case cases[] = {
      {When::before_cancel, "B holds the slot when the cancel comes", false, false,
       "Cancel request for A but current simulation is B"},
      {When::slot_free, "A is over and the slot free", false, false, "Cancel request but no simulation running"},
      {When::while_cancel_marks, "A ends and B claims while the cancel marks A", true, true,
       "Cancel requested for simulation: A"},
      {When::between_signals, "A ends on the first signal and B starts before the second", true, true,
       "Sent kill signals to process"},
      {When::after_cancel, "A is killed, then B runs", true, true, "Sent kill signals to process"},
  };
  TempDir dir;
  const std::string exe = dir.write("stand-in", kScript, true).string();
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = dir.path() / std::to_string(round++);
    AppState state;
    Runtime runtime(2);
    LogCapture logs("sorvane_agent::websocket=info");  // the child job logs nothing meanwhile

    std::optional<HeldRun> a(std::in_place, state, exe, base / "a", "A", c.when == When::between_signals);
    ASSERT_TRUE(a->claimed());
    a->wait_started();
    std::optional<HeldRun> b;
    auto start_b = [&] {
      b.emplace(state, exe, base / "b", "B", false);
      ASSERT_TRUE(b->claimed());
      b->wait_started();
    };
    const auto request = cancel_for("A");
    std::future<protocol::CancelResponse> cancel;
    auto send_cancel = [&](std::chrono::milliseconds pause) {
      cancel = boost::asio::co_spawn(runtime.executor(), handle_cancel(request, state, pause), boost::asio::use_future);
    };

    bool a_cancelled = false;
    std::future<void> meanwhile;
    switch (c.when) {
      case When::before_cancel:
        a_cancelled = a->finish();
        start_b();
        send_cancel(kSignalPause);
        break;
      case When::slot_free:
        a_cancelled = a->finish();
        send_cancel(kSignalPause);
        cancel.wait();
        start_b();
        break;
      case When::while_cancel_marks:
        // Right as the cancel writes that it marks A, A ends and B claims the
        // slot and starts its child, unless the cancel holds them off.
        logs.set_hook([&](const test::LogRecord& r) {
          if (r.message != "Cancel requested for simulation: A") return;
          meanwhile = std::async(std::launch::async, [&] {
            a_cancelled = a->finish();
            start_b();
          });
          meanwhile.wait_for(1s);
        });
        send_cancel(kSignalPause);
        cancel.wait();
        logs.set_hook(nullptr);
        ASSERT_TRUE(meanwhile.valid());
        meanwhile.get();
        break;
      case When::between_signals:
        send_cancel(3s);
        ASSERT_TRUE(eventually([&] { return !a->running(); }));  // ended by the first signal
        a_cancelled = a->finish();
        start_b();
        break;
      case When::after_cancel:
        send_cancel(kSignalPause);
        cancel.wait();
        a_cancelled = a->finish();
        start_b();
        break;
    }
    const auto reply = cancel.get();
    EXPECT_EQ(reply.success, c.cancel_succeeds);
    EXPECT_EQ(reply.request_id, "A");
    EXPECT_EQ(a_cancelled, c.a_cancelled);
    EXPECT_FALSE(logs.matching(c.log).empty());

    // B: not marked, not signalled, still running, and it ends on its own.
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE(state.cancel_requested.load());
    EXPECT_FALSE(b->got_term());
    EXPECT_TRUE(b->running());
    EXPECT_FALSE(b->finish());
    EXPECT_EQ(b->exit_code(), 0);
    EXPECT_FALSE(state.is_simulating.get());
    EXPECT_EQ(state.current_pid->load(), 0u);
  }
}

// A cancel while the run holds the slot but its simulator has not started:
// before any child, or after an earlier child of the run (as the include
// search is) has ended. Nothing is signalled and no kill is logged, and the
// simulator then never starts.
TEST(CancelBeforeStart, TheSimulatorNeverStarts) {
  TempDir dir;
  const auto ran = dir.path() / "ran";
  const std::string exe = dir.write("stand-in", "#!/bin/sh\necho x >> '" + ran.string() + "'\n", true).string();
  for (const bool earlier_child : {false, true}) {
    SCOPED_TRACE(earlier_child ? "after an earlier child ended" : "before any child");
    AppState state;
    Runtime runtime(1);
    auto claim = SlotClaim::take(state, "A");
    ASSERT_TRUE(claim);
    if (earlier_child) {
      ASSERT_TRUE(run_simulator_process(exe, "x", state.current_pid, "ngspice").ok());
      ASSERT_NE(state.current_pid->load(), 0u);  // its id stays published
      fs::remove(ran);
    }
    LogCapture logs;
    const auto reply = test::run_to_end(runtime, handle_cancel(cancel_for("A"), state));
    EXPECT_TRUE(reply.success);
    EXPECT_TRUE(state.cancel_requested.load());
    EXPECT_TRUE(logs.matching("Attempting to kill").empty());
    EXPECT_TRUE(logs.matching("Sent kill signals").empty());

    auto started = run_simulator_process(exe, "x", state.current_pid, "ngspice");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), std::errc::operation_canceled);
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_TRUE(logs.matching("process started with PID").empty());

    // The next run starts afresh.
    claim->release();
    auto next = SlotClaim::take(state, "B");
    ASSERT_TRUE(next);
    EXPECT_TRUE(run_simulator_process(exe, "x", state.current_pid, "ngspice").ok());
    EXPECT_TRUE(fs::exists(ran));
    fs::remove(ran);
  }
}

// A cancel and the start of the child let go at the same moment, many times:
// either the child never starts or it is signalled, never does it run on.
TEST(CancelBeforeStart, ACancelRacingTheStartEndsTheRun) {
  TempDir dir;
  const std::string exe = dir.write("stand-in", "#!/bin/sh\nexec sleep 30\n", true).string();
  AppState state;
  Runtime runtime(2);
  int never_started = 0, signalled = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    auto claim = SlotClaim::take(state, "A");
    ASSERT_TRUE(claim);
    std::latch go(2);
    // The start held back a little more each round, so the two meet at
    // every point from "cancel first" to "child first".
    const auto lag = std::chrono::microseconds(round % 40 * 10);
    auto child = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      std::this_thread::sleep_for(lag);
      return run_simulator_process(exe, "x", state.current_pid, "ngspice");
    });
    const auto request = cancel_for("A");
    go.arrive_and_wait();
    const auto reply = test::run_to_end(runtime, handle_cancel(request, state, std::chrono::milliseconds(1)));
    EXPECT_TRUE(reply.success);
    if (child.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the child runs on after the cancel";
      signal_simulator_group(child_pid(state.current_pid->load()), SIGKILL);
      child.wait();
      break;
    }
    auto outcome = child.get();
    if (!outcome.ok()) {
      EXPECT_EQ(outcome.error(), std::errc::operation_canceled);
      ++never_started;
    } else {
      EXPECT_TRUE(outcome->signal().has_value());
      ++signalled;
    }
    claim->release();
  }
  RecordProperty("never_started", never_started);
  RecordProperty("signalled", signalled);
}

}  // namespace
}  // namespace sorvane
