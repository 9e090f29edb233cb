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
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "bench_support.hpp"

extern char** environ;

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the stand-in reads it

long status_kib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

std::uint16_t free_port() {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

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

class Agent {
 public:
  explicit Agent(const fs::path& stubs) : port_(free_port()) {
    const char* override_path = std::getenv("SORVANE_BENCH_AGENT");
    std::string exe = override_path && *override_path ? override_path : SORVANE_HEADLESS;
    std::string port = std::to_string(port_);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("PATH=", 0) != 0) env.emplace_back(*e);
    }
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + stubs.string() + ":" + (path ? path : "/usr/bin:/bin"));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {exe.data(), port.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~Agent() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

constexpr const char* kHandshake =
    R"({"id":"h","type":"handshake","origin":"http://localhost:3000","version":"b","timestamp":1})";

class Client {
 public:
  explicit Client(const Agent& agent) {
    for (int i = 0; i < 500; ++i) {
      boost::system::error_code ec;
      ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), agent.port()), ec);
      if (!ec) break;
      ws_.next_layer().close(ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::origin, "http://localhost:3000"); }));
    ws_.handshake("127.0.0.1", "/");
    ws_.auto_fragment(false);  // one frame per message, as browsers send them
    // Detection runs beside the server: wait until both stand-ins are known.
    for (int i = 0; i < 500; ++i) {
      send(kHandshake);
      const auto caps = boost::json::parse(receive()).at("capabilities");
      if (caps.at("ngspiceAvailable").as_bool() && caps.at("ltspiceAvailable").as_bool()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
  std::string receive() {
    std::string out;
    auto buffer = boost::asio::dynamic_buffer(out);
    ws_.read(buffer);
    return out;
  }

 private:
  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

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
  Agent agent(stubs.path());
  Client client(agent);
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
