#pragma once
// The status command of the status page.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app_state.hpp"

namespace sorvane {

struct AgentStatus {
  std::uint16_t ws_port;
  std::uint32_t ws_connections;
  bool ltspice_available;
  std::optional<std::string> ltspice_path;
  bool ngspice_available;
  std::optional<std::string> ngspice_path;
  std::uint32_t simulation_count;
  bool is_simulating;
  std::optional<std::uint64_t> last_simulation_time;
  std::string version;
};

boost::asio::awaitable<AgentStatus> get_agent_status(SharedAppState state);

// Compact JSON in the record's key order; absent values are null.
std::string to_json(const AgentStatus& status);

}  // namespace sorvane
