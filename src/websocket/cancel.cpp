#include "websocket/cancel.hpp"

#include <csignal>
#include <chrono>
#include <string>
#include <thread>

#include "core/logging.hpp"
#include "simulator/process.hpp"

namespace sorvane {

namespace asio = boost::asio;
namespace {

// Signals the child's whole process group, only while the id still names our
// child; one that has been reaped meanwhile is left alone. Failures are ignored.
void signal_child(std::uint32_t pid, int sig) { (void)signal_simulator_group(pid, sig); }

}  // namespace

asio::awaitable<protocol::CancelResponse> handle_cancel(const protocol::CancelRequest& request, AppState& state) {
  const auto current = state.current_simulation.get();
  bool success = false;
  if (!current) {
    log::websocket().warn("Cancel request but no simulation running");
  } else if (*current != request.request_id) {
    log::websocket().warn("Cancel request for {} but current simulation is {}", request.request_id, *current);
  } else {
    state.cancel_requested.store(true);
    log::websocket().info("Cancel requested for simulation: {}", request.request_id);
    const std::uint32_t pid = state.current_pid->load();
    if (pid != 0) {
      log::websocket().info("Attempting to kill LTspice process with PID: {}", pid);
      // Blocks this worker on purpose: the sequence is short and the other workers go on.
      signal_child(pid, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      signal_child(pid, SIGKILL);
      log::websocket().info("Sent kill signals to process {}", pid);
    }
    success = true;
  }
  protocol::CancelResponse reply;
  reply.request_id = request.request_id;
  reply.success = success;
  co_return reply;
}

}  // namespace sorvane
