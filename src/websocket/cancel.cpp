#include "websocket/cancel.hpp"

#include <csignal>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "simulator/child/process.hpp"

namespace sorvane {

namespace asio = boost::asio;
namespace {

// Signals the child's whole process group, only while the id still names our
// unreaped child; failures are ignored. Called under the read lock of
// `current_simulation`, so it must never wait for the slot.
void signal_child(std::uint32_t pid, int sig) { (void)signal_simulator_group(pid, sig); }

// Whether the run `id` with child `pid` still holds the slot; `f` runs under
// the read lock of `current_simulation` when it does, so the slot cannot
// change hands meanwhile.
template <class F>
bool while_run_holds_slot(AppState& state, const std::string& id, std::uint32_t pid, F&& f) {
  return state.current_simulation.read([&](const std::optional<std::string>& current) {
    if (!current || *current != id || child_pid(state.current_pid->load()) != pid) return false;
    f();
    return true;
  });
}

}  // namespace

asio::awaitable<protocol::CancelResponse> handle_cancel(const protocol::CancelRequest& request, AppState& state,
                                                        std::chrono::milliseconds pause) {
  std::uint32_t pid = 0;
  const bool matched = state.current_simulation.read([&](const std::optional<std::string>& current) {
    if (!current) {
      log::websocket().warn("Cancel request but no simulation running");
      return false;
    }
    if (*current != request.request_id) {
      log::websocket().warn("Cancel request for {} but current simulation is {}", one_line(request.request_id),
                            one_line(*current));
      return false;
    }
    state.cancel_requested.store(true);
    log::websocket().info("Cancel requested for simulation: {}", one_line(request.request_id));
    // A child that has started is signalled; one that has not never starts,
    // so a run still being prepared ends before its simulator runs.
    pid = cancel_simulator(*state.current_pid, SIGTERM, [](std::uint32_t child) {
      log::websocket().info("Attempting to kill LTspice process with PID: {}", child);
    });
    return true;
  });

  if (pid != 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    while_run_holds_slot(state, request.request_id, pid, [&] { signal_child(pid, SIGKILL); });
    log::websocket().info("Sent kill signals to process {}", pid);
  }
  protocol::CancelResponse reply;
  reply.request_id = request.request_id;
  reply.success = matched;
  co_return reply;
}

}  // namespace sorvane
