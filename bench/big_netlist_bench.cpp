// A big netlist sent to the agent run as its own process, with a stand-in
// simulator that ends at once (started_stub.cpp) under both simulators' names:
// - the agent's peak resident memory above its idle size, and that as a
//   multiple of the message's size: after the first message ("first_ratio")
//   and after all three ("ratio", where what the allocator keeps between
//   messages shows);
// - the time from sending the message to the simulator's start.
// Netlists of 10 and 50 MB for both runs, in three shapes: lines of 50 bytes,
// lines of 10 bytes (where a text per line cost most), and lines of 50 bytes
// ending in "\r\n" (which ngspice reads otherwise than they stand), and
// lines that each include one small file (where each include cost most). A fresh
// agent for each case. SORVANE_BENCH_AGENT names another agent binary (one
// built from an older tree, say), so before and after run under one harness.
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "agent_process.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the stand-in reads it
using sorvane::bench::AgentClient;
using sorvane::bench::AgentProcess;
using sorvane::bench::status_kib;

// The stand-in as "ngspice" and "ltspice" in a folder of its own, which goes
// first on the agent's PATH, so that detection finds both.
class StubFolder {
 public:
  StubFolder() {
    std::string tmpl = (fs::temp_directory_path() / "sorvane-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    for (const char* name : {"ngspice", "ltspice"}) fs::copy_file(STARTED_STUB, dir_ / name);
    std::ofstream(dir_ / "part.inc") << "* a small model file\nR9 x y 1k\n";
  }
  ~StubFolder() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  StubFolder(const StubFolder&) = delete;
  StubFolder& operator=(const StubFolder&) = delete;
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

// Both stand-ins found.
bool both_found(const boost::json::value& caps) {
  return caps.at("ngspiceAvailable").as_bool() && caps.at("ltspiceAvailable").as_bool();
}

enum class Shape { lines_of_50, lines_of_10, crlf_lines_of_50, include_lines };

// `folder` holds "part.inc", which every line of include_lines names.
std::string netlist_of(std::size_t bytes, Shape shape, const fs::path& folder) {
  const std::string line = shape == Shape::lines_of_10     ? "R1 a b 1k\n"
                           : shape == Shape::include_lines ? ".include " + (folder / "part.inc").string() + "\n"
                                                           : "R1 a b 1k ; a line of about fifty bytes .......\n";
  std::string netlist = "big netlist\n";
  netlist.reserve(bytes + 64);
  while (netlist.size() + line.size() < bytes) netlist += line;
  netlist += ".end\n";
  if (shape != Shape::crlf_lines_of_50) return netlist;
  std::string crlf;
  crlf.reserve(netlist.size() + netlist.size() / 40);
  for (char c : netlist) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

std::string simulate_text(const std::string& netlist, const char* simulator) {
  boost::json::object o{
      {"id", "big"}, {"type", "simulate"}, {"netlist", netlist}, {"simulator", simulator}, {"timestamp", 1}};
  return boost::json::serialize(o);
}

// The stand-in's start, from the failed result's error text.
std::optional<long long> started_ns(const std::string& result) {
  const auto reply = boost::json::parse(result).as_object();
  if (!reply.contains("error")) return std::nullopt;
  const std::string error(reply.at("error").as_string());
  const auto at = error.find("started ");
  if (at == std::string::npos) return std::nullopt;
  return std::stoll(error.substr(at + 8));
}

void BM_BigNetlist(benchmark::State& state, Shape shape) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) * 1'000'000;
  const char* simulator = state.range(1) ? "ltspice" : "ngspice";
  StubFolder stubs;
  AgentProcess agent(stubs.path());
  AgentClient client(agent, both_found);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idle_kib = status_kib(agent.pid(), "VmRSS:");
  const std::string text = simulate_text(netlist_of(bytes, shape, stubs.path()), simulator);
  std::vector<double> to_child_ms;
  long first_peak_kib = 0;
  for (auto _ : state) {
    const auto sent = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    client.send(text);
    client.receive();  // progress
    const auto started = started_ns(client.receive());
    if (!started) {
      state.SkipWithError("no start time in the result");
      break;
    }
    const double ms = static_cast<double>(*started - sent) / 1e6;
    if (to_child_ms.empty()) first_peak_kib = status_kib(agent.pid(), "VmHWM:");
    to_child_ms.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  const long peak_kib = status_kib(agent.pid(), "VmHWM:");
  const double above = static_cast<double>(peak_kib - idle_kib) * 1024;
  const double first_above = static_cast<double>(first_peak_kib - idle_kib) * 1024;
  state.counters["message_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["idle_MB"] = static_cast<double>(idle_kib) * 1024 / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peak_kib) * 1024 / 1e6;
  state.counters["above_idle_MB"] = above / 1e6;
  state.counters["first_ratio"] = first_above / static_cast<double>(text.size());
  state.counters["ratio"] = above / static_cast<double>(text.size());
  state.counters["to_child_ms"] = sorvane::bench::median(to_child_ms);
}

void cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"MB", "ltspice"})
      ->ArgsProduct({{10, 50}, {0, 1}})
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->UseManualTime();
}
BENCHMARK_CAPTURE(BM_BigNetlist, lines_of_50, Shape::lines_of_50)->Apply(cases);
BENCHMARK_CAPTURE(BM_BigNetlist, lines_of_10, Shape::lines_of_10)->Apply(cases);
BENCHMARK_CAPTURE(BM_BigNetlist, crlf_lines_of_50, Shape::crlf_lines_of_50)->Apply(cases);
BENCHMARK_CAPTURE(BM_BigNetlist, include_lines, Shape::include_lines)->Apply(cases);

}  // namespace
