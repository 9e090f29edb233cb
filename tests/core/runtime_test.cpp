/*
 * Checks that run_blocking hands a callable to a separate pool and brings its value, or its
 * exception, back into the awaiting coroutine on the Runtime's io workers. Each test drives one
 * coroutine to completion with run_to_end.
 */
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "support/run_task.hpp"

namespace sorvane {
namespace {

using test::run_to_end;

TEST(Runtime, BlockingWorkRunsOnItsOwnPoolAndResumesOnTheWorkers) {
  // The runtime gets two io workers, and the blocking work must run on a thread other than the
  // caller's.
  Runtime rt(2);
  auto result = run_to_end(rt, [&]() -> asio::awaitable<std::string> {
    auto caller = std::this_thread::get_id();
    auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, caller);
    // After the co_await, the coroutine is running on the io executor again, not on the blocking
    // thread.
    EXPECT_TRUE(rt.io().get_executor().running_in_this_thread());
    // A larger value checks that results are carried back whole.
    std::string s = co_await run_blocking([] { return std::string(1000, 'x'); });
    co_return s;
  }());
  EXPECT_EQ(result.size(), 1000u);
}

TEST(Runtime, ExceptionsOfBlockingWorkReachTheAwaiter) {
  Runtime rt(1);
  auto result = run_to_end(rt, [&]() -> asio::awaitable<std::string> {
    try {
      // The callable's exception is rethrown at the co_await and can be caught there.
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no exception");
  }());
  EXPECT_EQ(result, "boom");
}

}  // namespace
}  // namespace sorvane
