/*
 * Builds the agent's status record from the shared state and turns it into JSON for the status
 * page. get_agent_status copies each guarded field under its own lock, derives the two
 * availability flags from whether a path is stored, and fills an AgentStatus. to_json then writes
 * that record as one JSON object.
 */
#include "main/app/status_command.hpp"

#include <string_view>

#include "core/constants.hpp"
#include "protocol/json_text.hpp"

namespace sorvane {

boost::asio::awaitable<AgentStatus> get_agent_status(SharedAppState state) {
  // Six separate reads, one lock at a time: the record is not a snapshot, and
  // the page's next poll corrects any mix of old and new values.
  auto ltspice_path = state->ltspice_path.get();
  auto ngspice_path = state->ngspice_path.get();
  const bool is_simulating = state->is_simulating.get();
  const std::uint32_t ws_connections = state->ws_connections.get();
  const std::uint32_t simulation_count = state->simulation_count.get();
  const auto last_simulation_time = state->last_simulation_time.get();

  AgentStatus status{};
  status.ws_port = kServerPort;
  status.ws_connections = ws_connections;
  // Availability follows the stored path, so a detected simulator always reports true along with
  // its path.
  status.ltspice_available = ltspice_path.has_value();
  status.ltspice_path = std::move(ltspice_path);
  status.ngspice_available = ngspice_path.has_value();
  status.ngspice_path = std::move(ngspice_path);
  status.simulation_count = simulation_count;
  status.is_simulating = is_simulating;
  status.last_simulation_time = last_simulation_time;
  status.version = std::string(kAgentVersion);
  co_return status;
}

std::string to_json(const AgentStatus& s) {
  std::string out;
  // 256 bytes is only a capacity hint; long simulator paths just make the string grow.
  out.reserve(256);
  {
    protocol::JsonObject o(out);
    o.text_or_null("ltspice_path", s.ltspice_path);
    o.boolean("ltspice_available", s.ltspice_available);
    o.text_or_null("ngspice_path", s.ngspice_path);
    o.boolean("ngspice_available", s.ngspice_available);
    o.boolean("is_simulating", s.is_simulating);
    o.number("ws_connections", s.ws_connections);
    o.number("simulation_count", s.simulation_count);
    o.number_or_null("last_simulation_time", s.last_simulation_time);
    o.number("ws_port", s.ws_port);
    o.text("version", s.version);
  }
  return out;
}

}  // namespace sorvane
