/*
 * Each thread runs its own io_context, which a work guard keeps alive. next() deals out their
 * executors in turn, and the destructor stops and joins them all.
 */
#include "websocket/socket_threads.hpp"

#include <algorithm>

namespace sorvane {

SocketThreads::SocketThreads(unsigned count) {
  if (count == 0) count = std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
  for (unsigned i = 0; i < count; ++i) {
    auto t = std::make_unique<Thread>();
    // Each Thread lives on the heap, so the captured io address stays valid while the vector
    // grows.
    t->thread = std::thread([io = &t->io] { io->run(); });
    threads_.push_back(std::move(t));
  }
}

SocketThreads::~SocketThreads() {
  for (auto& t : threads_) {
    t->work.reset();
    t->io.stop();
  }
  for (auto& t : threads_) t->thread.join();
}

boost::asio::any_io_executor SocketThreads::next() {
  auto& t = *threads_[next_++ % threads_.size()];
  return t.io.get_executor();
}

}  // namespace sorvane
