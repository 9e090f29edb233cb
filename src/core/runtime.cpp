/*
 * Runtime starts N threads that all run one io_context, kept running by a work guard until
 * shutdown releases it, stops the context and joins them. Blocking work goes to a separate
 * four-thread pool made on first use; run_on_pool posts a job there and then posts the coroutine's
 * completion handler back, so the coroutine resumes on its own executor.
 */
#include "core/runtime.hpp"

#include <thread>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging.hpp"

namespace sorvane {

struct Runtime::Workers {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  std::vector<std::thread> threads;
};

asio::thread_pool& blocking_pool() {
  // Four threads, created on the first call and kept until the process exits.
  static asio::thread_pool pool(4);
  return pool;
}

Runtime::Runtime(unsigned worker_threads) : workers_(std::make_unique<Workers>()) {
  if (worker_threads == 0) worker_threads = 2;
  workers_->threads.reserve(worker_threads);
  // Each thread captures this; workers_ is built in the initializer list before any thread starts.
  for (unsigned i = 0; i < worker_threads; ++i) workers_->threads.emplace_back([this] { workers_->io.run(); });
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::io() { return workers_->io; }
asio::any_io_executor Runtime::executor() { return workers_->io.get_executor(); }

void Runtime::shutdown() {
  // Dropping the guard and stopping the context makes run() return even with work queued; a second
  // call finds no threads left to join.
  workers_->work.reset();
  workers_->io.stop();
  for (auto& t : workers_->threads) {
    if (t.joinable()) t.join();
  }
  workers_->threads.clear();
}

void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  // The handler only logs, so an exception never leaves a detached task.
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::agent().error("Task failed: {}", ex.what());
    } catch (...) {
      log::agent().error("Task failed");
    }
  });
}

namespace detail {

asio::awaitable<void> run_on_pool(std::function<void()> job, asio::thread_pool& pool) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        // job is taken by reference: it lives in this coroutine's frame, which stays suspended
        // until the handler is posted back.
        asio::post(pool, [&job, handler = std::move(handler)]() mutable {
          job();
          // Back to the awaiting coroutine's executor.
          asio::post(std::move(handler));
        });
      },
      asio::use_awaitable);
}

}  // namespace detail
}  // namespace sorvane
