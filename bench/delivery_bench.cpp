// Result delivery as a page sees it, the agent run as its own process:
// - a simulate request's round trip to the last byte of its result against
//   bare `ngspice -b` on the same netlist and control block, alternated round
//   by round so both see the same load (ladder-sized, small and 100,000-point
//   netlists);
// - ping round trip, idle and while the same connection's large result is
//   still being prepared;
// - peak resident memory of a fresh agent per result value above its idle size.
//
// SORVANE_BENCH_AGENT names another agent binary (for example one built from
// an older tree), so before and after run under the same harness.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "agent_process.hpp"
#include "bench_support.hpp"

extern char** environ;

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using sorvane::bench::AgentClient;
using sorvane::bench::AgentProcess;
using sorvane::bench::kHandshake;
using sorvane::bench::ladder_netlist;
using sorvane::bench::median;
using sorvane::bench::small_netlist;
using sorvane::bench::status_kib;

double ms_since(Clock::time_point t0, Clock::time_point t1 = Clock::now()) {
  return sorvane::bench::ms_between(t0, t1);
}

constexpr const char* kPing = R"({"id":"p","type":"ping","timestamp":1})";

std::string simulate_text(const std::string& netlist) {
  boost::json::object o{
      {"id", "b"}, {"type", "simulate"}, {"netlist", netlist}, {"simulator", "ngspice"}, {"timestamp", 1}};
  return boost::json::serialize(o);
}

class Client : public AgentClient {
 public:
  explicit Client(const AgentProcess& agent)
      : AgentClient(agent, [](const boost::json::value& caps) { return caps.at("ngspiceAvailable").as_bool(); }) {}
  // Sends the request, reads the progress message, returns the result text.
  std::string simulate(const std::string& request_text) {
    send(request_text);
    receive();
    return receive();
  }
  // The same, reading the result into one reused buffer to its last byte, so
  // that the client's own memory does not weigh in: its first bytes and its size.
  std::pair<std::string, std::size_t> simulate_to_last_byte(const std::string& request_text) {
    send(request_text);
    receive();
    std::string head;
    std::size_t size = 0;
    do {
      const std::size_t n = ws_.read_some(boost::asio::buffer(chunk_));
      if (head.size() < 256) head.append(chunk_.data(), std::min(n, 256 - head.size()));
      size += n;
    } while (!ws_.is_message_done());
    return {head, size};
  }

 private:
  std::vector<char> chunk_ = std::vector<char>(1 << 20);
};

// The netlist with the agent's control block, written once, run as `ngspice -b`.
class BareNgspice {
 public:
  explicit BareNgspice(std::string netlist) {
    std::string tmpl = (fs::temp_directory_path() / "sorvane-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    netlist.erase(netlist.rfind(".end"));
    netlist += ".control\nrun\nwrite " + (dir_ / "circuit.raw").string() + " all\nquit\n.endc\n.end";
    std::ofstream(dir_ / "circuit.cir") << netlist;
  }
  ~BareNgspice() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool run() const {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string path = (dir_ / "circuit.cir").string();
    char* argv[] = {const_cast<char*>("ngspice"), const_cast<char*>("-b"), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "ngspice", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  fs::path dir_;
};

AgentProcess& shared_agent() {
  static AgentProcess a;
  return a;
}

Client& shared_client() {
  static Client c(shared_agent());
  return c;
}

void round_trip_vs_bare(benchmark::State& state, const std::string& netlist) {
  auto& c = shared_client();
  const std::string request = simulate_text(netlist);
  const BareNgspice bare(netlist);
  std::vector<double> agent_ms, bare_ms;
  std::size_t bytes = 0;
  bool bare_first = false;
  for (auto _ : state) {
    // Which of the two goes first alternates: a run right after another one
    // tends to be slower, whichever it is.
    bare_first = !bare_first;
    double bare_time = 0;
    auto run_bare = [&] {
      const auto t = Clock::now();
      if (!bare.run()) state.SkipWithError("ngspice failed");
      bare_time = ms_since(t);
    };
    if (bare_first) run_bare();
    const auto t0 = Clock::now();
    const auto [head, size] = c.simulate_to_last_byte(request);
    const auto t1 = Clock::now();
    if (!bare_first) run_bare();
    if (head.find("\"success\":true") == std::string::npos) state.SkipWithError("simulation failed");
    bytes = size;
    agent_ms.push_back(ms_since(t0, t1));
    bare_ms.push_back(bare_time);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["agent_ms"] = median(agent_ms);
  state.counters["bare_ms"] = median(bare_ms);
  state.counters["ratio"] = median(agent_ms) / median(bare_ms);
  state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_LadderRoundTripVsBare(benchmark::State& state) { round_trip_vs_bare(state, ladder_netlist()); }
BENCHMARK(BM_LadderRoundTripVsBare)->Unit(benchmark::kMillisecond)->Iterations(11)->UseManualTime();

void BM_SmallRoundTripVsBare(benchmark::State& state) { round_trip_vs_bare(state, small_netlist()); }
BENCHMARK(BM_SmallRoundTripVsBare)->Unit(benchmark::kMillisecond)->Iterations(41)->UseManualTime();

// 100,000 points of 4 vectors: a step and maximum step of 1 us over 100 ms.
void BM_Transient100kRoundTripVsBare(benchmark::State& state) {
  round_trip_vs_bare(state, "RC transient\nV1 in 0 SIN(0 1 50)\nR1 in out 1k\nC1 out 0 1u\n.tran 1u 100m 0 1u\n.end\n");
}
BENCHMARK(BM_Transient100kRoundTripVsBare)->Unit(benchmark::kMillisecond)->Iterations(9)->UseManualTime();

void BM_PingRoundTrip(benchmark::State& state) {
  auto& c = shared_client();
  for (auto _ : state) benchmark::DoNotOptimize(c.request(kPing));
}
BENCHMARK(BM_PingRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// Pings sent every few milliseconds from the moment the ladder's progress
// message arrives. "before_max_ms": the slowest pong that came before the
// result, i.e. while the result was prepared; pings that reach the agent once
// the message is under way are answered after it ("after" counts them).
void BM_PingDuringLargeResult(benchmark::State& state) {
  auto& c = shared_client();
  const std::string request = simulate_text(ladder_netlist());
  std::vector<double> before_max, before_median;
  double after = 0;
  for (auto _ : state) {
    c.send(request);
    c.receive();  // progress
    std::vector<double> rtt;
    for (;;) {
      const auto t0 = Clock::now();
      c.send(kPing);
      std::string text = c.receive();
      if (text.find("\"type\":\"simulation_result\"") != std::string::npos) {
        c.receive();  // the pong behind it
        ++after;
        break;
      }
      rtt.push_back(ms_since(t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    before_max.push_back(rtt.empty() ? 0 : *std::max_element(rtt.begin(), rtt.end()));
    before_median.push_back(median(rtt));
  }
  state.counters["before_max_ms"] = median(before_max);
  state.counters["before_median_ms"] = median(before_median);
  state.counters["after"] = after;
}
BENCHMARK(BM_PingDuringLargeResult)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A fresh agent: its resident size once detection is done, then its peak over
// one ladder-sized result.
void BM_LargeResultPeakMemory(benchmark::State& state) {
  AgentProcess agent;
  Client c(agent);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idle_kib = status_kib(agent.pid(), "VmRSS:");
  const std::string request = simulate_text(ladder_netlist());
  double values = 0;
  for (auto _ : state) {
    const std::string text = c.simulate(request);
    const auto reply = boost::json::parse(text);
    if (!reply.at("success").as_bool()) {
      state.SkipWithError("simulation failed");
      break;
    }
    const auto& results = reply.at("results");
    values = static_cast<double>(results.at("time").as_array().size());
    for (const auto& t : results.at("traces").as_array()) values += static_cast<double>(t.at("data").as_array().size());
  }
  const long peak_kib = status_kib(agent.pid(), "VmHWM:");
  state.counters["values"] = values;
  state.counters["idle_MB"] = idle_kib / 1024.0;
  state.counters["peak_MB"] = peak_kib / 1024.0;
  state.counters["bytes_per_value"] = values > 0 ? (peak_kib - idle_kib) * 1024.0 / values : 0;
}
BENCHMARK(BM_LargeResultPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
