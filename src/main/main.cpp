// Entry point: logger, agent state, runtime; runs until interrupted.

#include <csignal>
#include <future>

#include <boost/asio/signal_set.hpp>

#include "core/app_state.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"

int main() {
  sorvane::log::install_from_environment();
  auto state = sorvane::make_app_state();
  sorvane::Runtime runtime;

  boost::asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  std::promise<void> stop;
  signals.async_wait([&](const boost::system::error_code&, int) { stop.set_value(); });
  stop.get_future().wait();
  runtime.shutdown();
  return 0;
}
