// Reply records as compact JSON, keys in the protocol's order, absent fields left out.

#include <string>

#include "core/memory.hpp"
#include "protocol/json_text.hpp"
#include "protocol/messages.hpp"

namespace sorvane::protocol {
namespace {

class Object {
 public:
  explicit Object(std::string& out) : out_(out) { out_.push_back('{'); }
  ~Object() { out_.push_back('}'); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // Keys are constants of this file and never need escapes.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
    return out_;
  }
  void text(std::string_view name, std::string_view value) { append_json_text(key(name), value); }
  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) text(name, *value);
  }
  void boolean(std::string_view name, bool value) { key(name).append(value ? "true" : "false"); }
  void number(std::string_view name, std::uint64_t value) { append_json_unsigned(key(name), value); }
  void texts(std::string_view name, const std::vector<std::string>& values) {
    std::string& out = key(name);
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i != 0) out.push_back(',');
      append_json_text(out, values[i]);
    }
    out.push_back(']');
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void append_trace(std::string& out, const Trace& trace) {
  Object o(out);
  o.text("name", trace.name);
  append_json_float_list(o.key("data"), trace.data);
  o.text("unit", trace.unit);
}

void append_results(std::string& out, const SimulationResults& results) {
  Object o(out);
  append_json_float_list(o.key("time"), results.time);
  std::string& traces = o.key("traces");
  traces.push_back('[');
  for (std::size_t i = 0; i < results.traces.size(); ++i) {
    if (i != 0) traces.push_back(',');
    append_trace(traces, results.traces[i]);
  }
  traces.push_back(']');
  o.text("analysis_type", results.analysis_type);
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
  return values * 25 + texts + 128;
}

}  // namespace

std::string to_json(const HandshakeResponse& reply) {
  std::string out;
  out.reserve(512);
  {
    Object o(out);
    o.text("id", reply.id);
    o.text("type", reply.type);
    o.number("timestamp", reply.timestamp);
    o.boolean("success", reply.success);
    o.text("agentVersion", reply.agent_version);
    o.optional_text("ltspicePath", reply.ltspice_path);
    o.optional_text("ngspicePath", reply.ngspice_path);
    {
      Object c(o.key("capabilities"));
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
    Object o(out);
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
    Object o(out);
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
  out.reserve(256 + reply.request_id.size() + reply.simulator.size() + (reply.error ? reply.error->size() * 2 : 0) +
              (reply.results ? size_guess(*reply.results) : 0));
  if (out.capacity() >= kLargeOutput) prefer_huge_pages(out.data(), out.capacity());
  {
    Object o(out);
    o.text("id", reply.id);
    o.text("type", reply.type);
    o.text("requestId", reply.request_id);
    o.number("timestamp", reply.timestamp);
    o.boolean("success", reply.success);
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
    Object o(out);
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
    Object o(out);
    o.text("id", reply.id);
    o.text("type", reply.type);
    o.number("timestamp", reply.timestamp);
    o.boolean("success", reply.success);
    o.texts("libraries", reply.libraries);
    o.optional_text("libPath", reply.lib_path);
    o.optional_text("error", reply.error);
  }
  return out;
}

std::string to_json(const SimulationResults& results) {
  std::string out;
  out.reserve(size_guess(results));
  if (out.capacity() >= kLargeOutput) prefer_huge_pages(out.data(), out.capacity());
  append_results(out, results);
  return out;
}

std::string to_json(const Trace& trace) {
  std::string out;
  out.reserve(trace.data.size() * 25 + trace.name.size() + trace.unit.size() + 64);
  append_trace(out, trace);
  return out;
}

}  // namespace sorvane::protocol
