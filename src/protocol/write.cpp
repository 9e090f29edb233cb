// Reply records as compact JSON, keys in the protocol's order, absent fields left out.

#include <string>

#include "core/memory.hpp"
#include "protocol/json_text.hpp"
#include "protocol/messages.hpp"

namespace sorvane::protocol {
namespace {

// Writes name, data and unit in that order; JsonObject's destructor adds the closing brace when o
// leaves scope.
void append_trace(std::string& out, const Trace& trace) {
  JsonObject o(out);
  o.text("name", trace.name);
  append_json_float_list(o.key("data"), trace.data);
  o.text("unit", trace.unit);
}

// ReplyPieces' constructor rebuilds this same member order in pieces that must join to this text
// byte for byte, so any change here must be made there too.
void append_results(std::string& out, const SimulationResults& results) {
  JsonObject o(out);
  append_json_float_list(o.key("time"), results.time);
  std::string& traces = o.key("traces");
  traces.push_back('[');
  for (std::size_t i = 0; i < results.traces.size(); ++i) {
    if (i != 0) traces.push_back(',');
    append_trace(traces, results.traces[i]);
  }
  traces.push_back(']');
  o.text("analysis_type", results.analysis_type);
  // x_axis_label is left out entirely when absent, not written as null.
  o.optional_text("x_axis_label", results.x_axis_label);
}

constexpr std::size_t kLargeOutput = 4u << 20;

// A close guess of the written size, so that a large result is written without regrowing.
std::size_t size_guess(const SimulationResults& results) {
  std::size_t values = results.time.size();
  std::size_t texts = results.analysis_type.size() + results.x_axis_label.value_or("").size();
  for (const Trace& t : results.traces) {
    values += t.data.size();
    texts += t.name.size() + t.unit.size() + 32;
  }
  // 25 bytes per value covers kMaxFloatTextSize plus a separating comma; each trace adds 32 for
  // keys and punctuation, and 128 covers the outer object. For example, 1000 time points and two
  // traces of 1000 values each give 3000 × 25 = 75000 bytes before the texts.
  return values * 25 + texts + 128;
}

}  // namespace

std::string to_json(const HandshakeResponse& reply) {
  std::string out;
  out.reserve(512);
  {
    // The enclosing block ends o before the return, so the closing brace is already in out when it
    // is returned.
    JsonObject o(out);
    o.text("id", reply.id);
    o.text("type", reply.type);
    o.number("timestamp", reply.timestamp);
    o.boolean("success", reply.success);
    o.text("agentVersion", reply.agent_version);
    o.optional_text("ltspicePath", reply.ltspice_path);
    o.optional_text("ngspicePath", reply.ngspice_path);
    {
      // Scoped so the nested object's closing brace is written before the error member.
      JsonObject c(o.key("capabilities"));
      c.boolean("ltspiceAvailable", reply.capabilities.ltspice_available);
      c.boolean("ngspiceAvailable", reply.capabilities.ngspice_available);
      c.texts("supportedAnalyses", reply.capabilities.supported_analyses);
      c.number("maxSimulationTime", reply.capabilities.max_simulation_time);
    }
    o.optional_text("error", reply.error);
  }
  return out;
}

std::string to_json(const PongMessage& reply) {
  std::string out;
  {
    JsonObject o(out);
    o.text("id", reply.id);
    o.text("type", reply.type);
    o.number("timestamp", reply.timestamp);
    o.text("status", reply.status);
  }
  return out;
}

std::string to_json(const SimulationProgress& reply) {
  std::string out;
  out.reserve(256);
  {
    JsonObject o(out);
    o.text("id", reply.id);
    o.text("type", reply.type);
    o.text("requestId", reply.request_id);
    o.number("timestamp", reply.timestamp);
    o.text("stage", reply.stage);
    o.text("message", reply.message);
  }
  return out;
}

std::string to_json(const SimulationResponse& reply) {
  std::string out;
  // Error text is counted twice to leave room for escapes; the results' guess is added only when
  // results are present.
  out.reserve(256 + reply.request_id.size() + reply.simulator.size() + (reply.error ? reply.error->size() * 2 : 0) +
              (reply.results ? size_guess(*reply.results) : 0));
  // Only a reservation of at least kLargeOutput is passed to prefer_huge_pages.
  if (out.capacity() >= kLargeOutput) prefer_huge_pages(out.data(), out.capacity());
  {
    JsonObject o(out);
    o.text("id", reply.id);
    o.text("type", reply.type);
    o.text("requestId", reply.request_id);
    o.number("timestamp", reply.timestamp);
    o.boolean("success", reply.success);
    // results is left out when absent; error and the remaining members still follow in fixed
    // order.
    if (reply.results) append_results(o.key("results"), *reply.results);
    o.optional_text("error", reply.error);
    o.number("executionTime", reply.execution_time);
    o.text("simulator", reply.simulator);
  }
  return out;
}

std::string to_json(const CancelResponse& reply) {
  std::string out;
  {
    JsonObject o(out);
    o.text("id", reply.id);
    o.text("type", reply.type);
    o.text("requestId", reply.request_id);
    o.number("timestamp", reply.timestamp);
    o.boolean("success", reply.success);
  }
  return out;
}

std::string to_json(const ListLibrariesResponse& reply) {
  std::string out;
  {
    JsonObject o(out);
    o.text("id", reply.id);
    o.text("type", reply.type);
    o.number("timestamp", reply.timestamp);
    o.boolean("success", reply.success);
    // libraries is always written, as [] when the list is empty, unlike libPath and error.
    o.texts("libraries", reply.libraries);
    o.optional_text("libPath", reply.lib_path);
    o.optional_text("error", reply.error);
  }
  return out;
}

// The same text as the results member of a SimulationResponse, written on its own.
std::string to_json(const SimulationResults& results) {
  std::string out;
  out.reserve(size_guess(results));
  if (out.capacity() >= kLargeOutput) prefer_huge_pages(out.data(), out.capacity());
  append_results(out, results);
  return out;
}

std::string to_json(const Trace& trace) {
  std::string out;
  // About 25 bytes per value, plus the name, the unit and 64 for keys and braces.
  out.reserve(trace.data.size() * 25 + trace.name.size() + trace.unit.size() + 64);
  append_trace(out, trace);
  return out;
}

}  // namespace sorvane::protocol
