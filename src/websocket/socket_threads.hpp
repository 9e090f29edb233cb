#pragma once
// The connections' sockets run on a few threads of their own, each with a
// single-threaded io_context: a message's read, its reply and the reply's
// write then happen on one thread. On the runtime's many workers every step
// may wake another thread, which costs several times what the socket does.
// Work that takes long (simulations, file walks) stays on the runtime.

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace sorvane {

class SocketThreads {
 public:
  // count 0: two, or one on a single core.
  explicit SocketThreads(unsigned count = 0);
  // Stops the threads and joins them; what still waits on them is destroyed.
  ~SocketThreads();
  SocketThreads(const SocketThreads&) = delete;
  SocketThreads& operator=(const SocketThreads&) = delete;

  // One thread's executor, in turn.
  boost::asio::any_io_executor next();

 private:
  struct Thread {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io);
    std::thread thread;
  };
  std::vector<std::unique_ptr<Thread>> threads_;
  unsigned next_ = 0;
};

}  // namespace sorvane
