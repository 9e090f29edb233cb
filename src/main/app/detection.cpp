#include "main/app/detection.hpp"

#include "core/logging.hpp"
#include "simulator/discovery.hpp"

namespace sorvane {

boost::asio::awaitable<void> detect_simulators(SharedAppState state) {
  // The finders run right here on the worker: they only check a few paths
  // and may wait for `which`.
  if (auto path = find_ltspice()) {
    state->ltspice_path.write([&](std::optional<std::string>& slot) {
      slot = *path;
      log::agent().info("LTspice detected at: {}", *path);
    });
  } else {
    log::agent().warn("LTspice not found");
  }

  if (auto path = find_ngspice()) {
    state->ngspice_path.write([&](std::optional<std::string>& slot) {
      slot = *path;
      log::agent().info("ngspice detected at: {}", *path);
    });
  } else {
    log::agent().warn("ngspice not found");
  }
  co_return;
}

}  // namespace sorvane
