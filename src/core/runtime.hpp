#pragma once
// The asynchronous runtime: a multi-threaded io_context for tasks and a
// separate pool for blocking work (simulator child jobs).

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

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

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Stops the workers and joins their threads. Idempotent.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The process-wide pool for blocking work, apart from the task workers so a
// waiting simulator job never takes a worker away from the sockets.
asio::thread_pool& blocking_pool();

// Starts a task that nobody awaits; an escaping exception is logged.
void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task);

// Runs f() on the blocking pool and resumes the awaiting coroutine on its own
// executor with f's result. An exception thrown by f is rethrown to the awaiter.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f, asio::thread_pool& pool = blocking_pool()) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot out{};
  std::exception_ptr error;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        asio::post(pool, [&, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              f();
            } else {
              out.emplace(f());
            }
          } catch (...) {
            error = std::current_exception();
          }
          // Back to the awaiting coroutine's executor.
          asio::post(std::move(handler));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace sorvane
