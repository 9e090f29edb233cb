// The agent as a page sees it: a ping round trip, a 100,000-point ngspice
// transient through the agent against bare `ngspice -b`, and the agent's
// peak memory while it serves a large result (200 traces x 20,000 points).
// The agent is the headless test binary, run as its own process.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

extern char** environ;

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;

constexpr std::uint16_t kPort = 19347;

std::string transient_netlist() {
  // Step and maximum step of 1 us over 100 ms: about 100,000 points.
  return "RC transient\nV1 in 0 SIN(0 1 50)\nR1 in out 1k\nC1 out 0 1u\n.tran 1u 100m 0 1u\n.end\n";
}

std::string ladder_netlist() {
  std::ostringstream n;
  n << "RC ladder\nV1 n0 0 PULSE(0 1 0 1n 1n 1 2)\n";
  for (int i = 1; i <= 200; ++i) n << "R" << i << " n" << i - 1 << " n" << i << " 100\nC" << i << " n" << i << " 0 1p\n";
  n << ".tran 1n 20u 0 1n\n.end\n";
  return n.str();
}

long status_kib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

struct Agent {
  pid_t pid = -1;
  Agent() {
    std::string port = std::to_string(kPort);
    char* argv[] = {const_cast<char*>(SORVANE_HEADLESS), port.data(), nullptr};
    posix_spawn(&pid, SORVANE_HEADLESS, nullptr, nullptr, argv, environ);
  }
  ~Agent() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

class Client {
 public:
  Client() {
    for (int i = 0; i < 500; ++i) {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws_).connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), kPort), ec);
      if (!ec) break;
      beast::get_lowest_layer(ws_).close(ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::origin, "http://localhost:3000"); }));
    ws_.read_message_max(std::size_t{1} << 31);
    ws_.handshake("127.0.0.1", "/");
    request(R"({"id":"h","type":"handshake","origin":"http://localhost:3000","version":"b","timestamp":1})");
  }
  std::string request(const std::string& text) {
    ws_.write(boost::asio::buffer(text));
    return receive();
  }
  std::string receive() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  // simulate, skip the progress message, return the result text.
  std::string simulate(const std::string& netlist) {
    boost::json::object o{{"id", "b"}, {"type", "simulate"}, {"netlist", netlist}, {"simulator", "ngspice"},
                          {"timestamp", 1}};
    request(boost::json::serialize(o));
    return receive();
  }

 private:
  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

Agent& agent() {
  static Agent a;
  return a;
}

Client& client() {
  agent();
  static Client c;
  // Detection runs beside the server: wait until ngspice is known.
  static bool ready = [] {
    for (int i = 0; i < 500; ++i) {
      auto hello = boost::json::parse(
          c.request(R"({"id":"h","type":"handshake","origin":"http://localhost:3000","version":"b","timestamp":1})"));
      if (hello.at("capabilities").at("ngspiceAvailable").as_bool()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }();
  (void)ready;
  return c;
}

void BM_PingRoundTrip(benchmark::State& state) {
  auto& c = client();
  for (auto _ : state) benchmark::DoNotOptimize(c.request(R"({"id":"p","type":"ping","timestamp":1})"));
}
BENCHMARK(BM_PingRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// The agent's total (request to result text) and bare ngspice on the same
// netlist (with the control block the agent adds), alternated round by round
// so that both see the same machine load. The reported time is the agent's.
void BM_AgentVsBareTransient100k(benchmark::State& state) {
  auto& c = client();
  const std::string netlist = transient_netlist();
  char dir_template[] = "/tmp/sorvane-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  std::string bare = netlist;
  bare.erase(bare.rfind(".end"));
  bare += ".control\nrun\nwrite " + dir + "/circuit.raw all\nquit\n.endc\n.end\n";
  std::ofstream(dir + "/circuit.cir") << bare;
  const std::string command = "ngspice -b " + dir + "/circuit.cir >/dev/null 2>&1";

  std::vector<double> agent_ms, bare_ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto text = c.simulate(netlist);
    auto t1 = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("ngspice failed");
    auto t2 = std::chrono::steady_clock::now();
    if (text.find("\"success\":true") == std::string::npos) state.SkipWithError("simulation failed");
    bytes = text.size();
    agent_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  std::system(("rm -rf " + dir).c_str());
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["agent_ms_median"] = median(agent_ms);
  state.counters["bare_ms_median"] = median(bare_ms);
  state.counters["ratio"] = median(agent_ms) / median(bare_ms);
  state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_AgentVsBareTransient100k)->Unit(benchmark::kMillisecond)->Iterations(9)->UseManualTime();

// Peak resident size of the agent above its idle size, per result value.
void BM_AgentLargeResultMemory(benchmark::State& state) {
  auto& c = client();
  const long idle_kib = status_kib(agent().pid, "VmRSS:");
  const std::string netlist = ladder_netlist();
  double values = 0;
  for (auto _ : state) {
    auto text = c.simulate(netlist);
    auto reply = boost::json::parse(text);
    if (!reply.at("success").as_bool()) {
      state.SkipWithError("simulation failed");
      break;
    }
    const auto& results = reply.at("results");
    values = static_cast<double>(results.at("time").as_array().size());
    for (const auto& t : results.at("traces").as_array()) values += static_cast<double>(t.at("data").as_array().size());
  }
  const long peak_kib = status_kib(agent().pid, "VmHWM:");
  state.counters["values"] = values;
  state.counters["idle_MB"] = idle_kib / 1024.0;
  state.counters["peak_MB"] = peak_kib / 1024.0;
  state.counters["bytes_per_value"] = values > 0 ? (peak_kib - idle_kib) * 1024.0 / values : 0;
}
BENCHMARK(BM_AgentLargeResultMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
