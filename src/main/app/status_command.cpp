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

namespace {

using protocol::append_json_text;
using protocol::append_json_unsigned;

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) append_json_text(out, *text);
  else out += "null";
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace

std::string to_json(const AgentStatus& s) {
  std::string out;
  out.reserve(256);
  out += "{\"ltspice_path\":";
  append_optional_string(out, s.ltspice_path);
  out += ",\"ltspice_available\":";
  append_bool(out, s.ltspice_available);
  out += ",\"ngspice_path\":";
  append_optional_string(out, s.ngspice_path);
  out += ",\"ngspice_available\":";
  append_bool(out, s.ngspice_available);
  out += ",\"is_simulating\":";
  append_bool(out, s.is_simulating);
  out += ",\"ws_connections\":";
  append_json_unsigned(out, s.ws_connections);
  out += ",\"simulation_count\":";
  append_json_unsigned(out, s.simulation_count);
  out += ",\"last_simulation_time\":";
  if (s.last_simulation_time) append_json_unsigned(out, *s.last_simulation_time);
  else out += "null";
  out += ",\"ws_port\":";
  append_json_unsigned(out, s.ws_port);
  out += ",\"version\":";
  append_json_text(out, s.version);
  out += '}';
  return out;
}

}  // namespace sorvane
