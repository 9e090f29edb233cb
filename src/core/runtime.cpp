#include "core/runtime.hpp"

#include <algorithm>

#include <boost/asio/detached.hpp>

#include "core/logging.hpp"

namespace sorvane {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

Runtime::Runtime(unsigned worker_threads) : work_(asio::make_work_guard(io_)) {
  if (worker_threads == 0) worker_threads = 2;
  threads_.reserve(worker_threads);
  for (unsigned i = 0; i < worker_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task) {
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

}  // namespace sorvane
