// Test-only agent without the desktop shell: logger, state, runtime,
// simulator detection and the server. Usage: sorvane-headless [port]
// SIGINT, SIGTERM and SIGHUP end it as they end the real program.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "core/app_state.hpp"
#include "core/exit_signals.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "main/app/detection.hpp"
#include "simulator/child/live_runs.hpp"
#include "websocket/server.hpp"

int main(int argc, char** argv) {
  sorvane::log::install_from_environment();
  const auto signals = sorvane::catch_exit_signals();
  if (!signals) {
    sorvane::log::agent().error("Cannot catch signals: {}", signals.error().message());
    return 1;
  }
  const auto port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : sorvane::kServerPort;
  auto state = sorvane::make_app_state();
  sorvane::Runtime runtime;

  sorvane::spawn_detached(runtime.executor(), sorvane::detect_simulators(state));
  sorvane::spawn_detached(runtime.executor(), sorvane::start_server(state, port));
  pollfd watch{*signals, POLLIN, 0};
  while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
  }
  // As Quit: a running simulator and its folder do not outlive the agent.
  sorvane::end_simulations_for_exit(sorvane::kExitReapLimit);
  runtime.shutdown();
  std::_Exit(0);  // simulation tasks may still hold the state; nothing to save
}
