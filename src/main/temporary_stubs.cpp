// Temporary until the detection, server and status branches are merged.
#include "main/app/detection.hpp"
#include "main/app/status_command.hpp"
#include "websocket/server.hpp"

namespace sorvane {
boost::asio::awaitable<void> detect_simulators(SharedAppState) { co_return; }
boost::asio::awaitable<void> start_server(SharedAppState, std::uint16_t) { co_return; }
boost::asio::awaitable<AgentStatus> get_agent_status(SharedAppState) {
  co_return AgentStatus{kServerPort, 0, false, std::nullopt, false, std::nullopt, 0, false, std::nullopt, "1.0.0"};
}
std::string to_json(const AgentStatus&) { return "{}"; }
}  // namespace sorvane
