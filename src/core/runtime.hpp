#pragma once
// The asynchronous runtime: a multi-threaded io_context for tasks and a
// separate pool for blocking work (simulator child jobs). Only the executor
// and awaitable types are part of this header; a file that needs the
// io_context or the pool itself includes their Asio headers.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace sorvane {

namespace asio = boost::asio;

class Runtime {
 public:
  // worker_threads 0: two. Every further worker adds hand-overs between
  // threads to each message a socket answers (a ping took three times as
  // long with eight); the long work has pools of its own.
  explicit Runtime(unsigned worker_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io();
  asio::any_io_executor executor();

  // Stops the workers and joins their threads. Idempotent.
  void shutdown();

 private:
  struct Workers;
  std::unique_ptr<Workers> workers_;
};

// The process-wide pool for blocking work, apart from the task workers so a
// waiting simulator job never takes a worker away from the sockets.
asio::thread_pool& blocking_pool();

// Starts a task that nobody awaits; an escaping exception is logged.
void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task);

namespace detail {
// Runs job() on the pool, then resumes the awaiting coroutine on its own executor.
asio::awaitable<void> run_on_pool(std::function<void()> job, asio::thread_pool& pool);
}  // namespace detail

// Runs f() on the blocking pool and resumes the awaiting coroutine on its own
// executor with f's result. An exception thrown by f is rethrown to the awaiter.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f, asio::thread_pool& pool = blocking_pool()) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot out{};
  std::exception_ptr error;
  // A named job, not a temporary in the awaited call (g++ 12 coroutine fault).
  std::function<void()> job = [&] {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
      } else {
        out.emplace(f());
      }
    } catch (...) {
      error = std::current_exception();
    }
  };
  co_await detail::run_on_pool(std::move(job), pool);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace sorvane
