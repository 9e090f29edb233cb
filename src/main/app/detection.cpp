#include "main/app/detection.hpp"

#include "core/logging.hpp"
#include "simulator/child/confinement.hpp"
#include "simulator/discovery/simulators.hpp"

namespace sorvane {
namespace {

// Stores a found path under its write lock, which the log line shares.
void store(Guarded<std::optional<std::string>>& slot, std::string_view simulator, std::optional<std::string> path) {
  if (!path) {
    log::agent().warn("{} not found", simulator);
    return;
  }
  slot.write([&](std::optional<std::string>& value) {
    value = *path;
    log::agent().info("{} detected at: {}", simulator, *path);
  });
}

}  // namespace

boost::asio::awaitable<void> detect_simulators(SharedAppState state) {
  // The finders run right here on the worker: they only check a few paths
  // and may wait for `which`.
  store(state->ltspice_path, "LTspice", find_ltspice());
  auto ngspice = find_ngspice();
  store(state->ngspice_path, "ngspice", ngspice);
  // Known only now, unlike the warnings of start-up: a wrapper script on
  // PATH is confined with more room.
  if (ngspice) {
    if (auto warning = script_warning(*ngspice)) log::simulator().warn("{}", *warning);
  }
  co_return;
}

}  // namespace sorvane
