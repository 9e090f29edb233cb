// Test-only agent without the desktop shell: logger, state, runtime,
// simulator detection and the server. Usage: sorvane-headless [port]
#include <csignal>
#include <cstdlib>
#include <future>

#include <boost/asio/signal_set.hpp>

#include "core/app_state.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "main/app/detection.hpp"
#include "websocket/server.hpp"

int main(int argc, char** argv) {
  sorvane::log::install_from_environment();
  const auto port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : sorvane::kServerPort;
  auto state = sorvane::make_app_state();
  sorvane::Runtime runtime;

  boost::asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  std::promise<void> stop;
  signals.async_wait([&](const boost::system::error_code&, int) { stop.set_value(); });

  sorvane::spawn_detached(runtime.executor(), sorvane::detect_simulators(state));
  sorvane::spawn_detached(runtime.executor(), sorvane::start_server(state, port));
  stop.get_future().wait();
  runtime.shutdown();
  std::_Exit(0);  // simulation tasks may still hold the state; nothing to save
}
