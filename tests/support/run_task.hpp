#pragma once
// Runs one coroutine to its end from a test's own thread.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/runtime.hpp"

namespace sorvane::test {
namespace detail {

template <class T>
asio::awaitable<void> settle(asio::awaitable<T> task, std::promise<T>* out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->set_value();
    } else {
      T value = co_await std::move(task);
      out->set_value(std::move(value));
    }
  } catch (...) {
    out->set_exception(std::current_exception());
  }
}

}  // namespace detail

// Runs `task` on the runtime's workers and returns its value, or throws what
// it threw. A task that is still running after `limit` fails the test and
// ends the process, since it may still use what the caller holds.
template <class T>
T run_to_end(Runtime& rt, asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(rt.executor(), detail::settle(std::move(task), &promise), asio::detached);
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not finish within " << limit.count() << " s";
    std::abort();
  }
  return future.get();
}

// The same on a runtime of its own with two workers, as the agent's tasks run.
template <class T>
T run_to_end(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(120)) {
  Runtime rt(2);
  return run_to_end(rt, std::move(task), limit);
}

}  // namespace sorvane::test
