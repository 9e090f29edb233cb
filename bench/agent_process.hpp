#pragma once
// The agent run as its own process for a benchmark, and a page's connection
// to it. SORVANE_BENCH_AGENT names another agent binary (one built from an
// older tree, say), so before and after run under one harness; otherwise the
// benchmark's SORVANE_HEADLESS is run.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

extern char** environ;

namespace sorvane::bench {

// A line of /proc/<pid>/status in kB ("VmRSS:", "VmHWM:"), or -1.
inline long status_kib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// A port nobody listens on now, so parallel runs on one machine do not collide.
inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

class AgentProcess {
 public:
  // `path_first`, when given, goes first on the agent's PATH (where stand-in
  // simulators wait to be found).
  explicit AgentProcess(const std::filesystem::path& path_first = {}) : port_(free_port()) {
    const char* override_path = std::getenv("SORVANE_BENCH_AGENT");
    std::string exe = override_path && *override_path ? override_path : SORVANE_HEADLESS;
    std::string port = std::to_string(port_);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (path_first.empty() || std::string_view(*e).rfind("PATH=", 0) != 0) env.emplace_back(*e);
    }
    if (!path_first.empty()) {
      const char* path = std::getenv("PATH");
      env.push_back("PATH=" + path_first.string() + ":" + (path ? path : "/usr/bin:/bin"));
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {exe.data(), port.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~AgentProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

inline constexpr const char* kHandshake =
    R"({"id":"h","type":"handshake","origin":"http://localhost:3000","version":"b","timestamp":1})";

// A page's connection: one frame per message, as browsers send them.
class AgentClient {
 public:
  // Detection runs beside the server: handshakes until `ready` holds for the
  // capabilities reported.
  AgentClient(const AgentProcess& agent, const std::function<bool(const boost::json::value&)>& ready) {
    using boost::asio::ip::tcp;
    namespace websocket = boost::beast::websocket;
    for (int i = 0; i < 500; ++i) {
      boost::system::error_code ec;
      ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), agent.port()), ec);
      if (!ec) break;
      ws_.next_layer().close(ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(boost::beast::http::field::origin, "http://localhost:3000"); }));
    ws_.read_message_max(std::size_t{1} << 31);
    ws_.handshake("127.0.0.1", "/");
    ws_.auto_fragment(false);
    for (int i = 0; i < 500; ++i) {
      const auto hello = boost::json::parse(request(kHandshake));
      if (ready(hello.at("capabilities"))) return;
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
  std::string request(const std::string& text) {
    send(text);
    return receive();
  }

 protected:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
};

}  // namespace sorvane::bench
