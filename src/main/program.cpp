/*
 * Connects the agent to the shell. setup_app starts simulator detection and the server as detached
 * tasks, then builds the tray. The tray and run-event handlers turn clicks and exit requests into
 * focusing the window, quitting, or cleaning up simulators. dispatch_command sends the one page
 * command to a task that answers it later.
 */
#include "main/program.hpp"

#include <chrono>

#include "core/constants.hpp"
#include "core/logging.hpp"
#include "main/app/detection.hpp"
#include "main/app/status_command.hpp"
#include "simulator/child/confinement.hpp"
#include "simulator/child/live_runs.hpp"
#include "websocket/server.hpp"

namespace sorvane {

Result<Ok> setup_app(shell::App& app, SharedAppState detection_state, SharedAppState server_state) {
  // Both tasks are already running when a tray failure is returned below.
  app.spawn(detect_simulators(std::move(detection_state)));
  app.spawn(start_server(std::move(server_state)));
  auto tray = build_tray(app);
  if (!tray) return tray;
  log::agent().info("Sorvane Agent started on port {}", kServerPort);
  if (auto warning = confinement_warning()) log::simulator().warn("{}", *warning);
  return Ok{};
}

Result<Ok> build_tray(shell::App& app) {
  auto quit = shell::MenuItem::create(app, "quit", "Quit Sorvane Agent", true);
  if (!quit) return fail(quit.error());
  // on_menu_event reacts only to the "quit" id, so choosing this item does nothing.
  auto status = shell::MenuItem::create(app, "status", "Status: Ready", false);
  if (!status) return fail(status.error());
  auto menu = shell::Menu::create(app);
  if (!menu) return fail(menu.error());
  // Appended first, so the status line sits above Quit.
  if (auto added = menu->append(*status); !added) return added;
  if (auto added = menu->append(*quit); !added) return added;

  shell::TrayIconBuilder tray;
  tray.menu(std::move(*menu)).show_menu_on_left_click(true);
  if (const auto& window_icon = app.default_window_icon()) {
    // A failed conversion leaves the icon without an image.
    if (auto image = shell::TrayImage::from_rgba(*window_icon)) tray.icon(*image);
  }
  tray.icon_as_template(false).on_menu_event(on_menu_event).on_tray_icon_event(on_tray_icon_event);
  auto built = tray.build(app);
  if (!built) return fail(built.error());
  return Ok{};
}

void on_menu_event(shell::App& app, const shell::MenuEvent& event) {
  if (event.id == "quit") app.exit(0);
}

void on_tray_icon_event(shell::TrayIcon& tray, const shell::TrayIconEvent& event) {
  // Only a released left click brings the main window up; presses and other buttons are ignored.
  if (event.kind != shell::TrayIconEvent::Kind::click || event.button != shell::MouseButton::left ||
      event.state != shell::ButtonState::released)
    return;
  auto window = tray.app().get_window("main");
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
}

void on_run_event(shell::App&, shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::exit_requested) return;
  // The shell asks without a code when its last window has closed: keep serving.
  if (!event.code) {
    event.api->prevent_exit();
    return;
  }
  // Quitting: a running simulator and its folder do not outlive the agent.
  end_simulations_for_exit(kExitReapLimit);
}

namespace {

asio::awaitable<void> answer_status(shell::Invoke call) {
  // Null when no AppState was registered; the call is then rejected instead of being left pending.
  auto state = call.app().try_state<AppState>();
  if (!state) {
    call.reject(shell::state_not_managed_error("state", "get_agent_status"));
    co_return;
  }
  AgentStatus status = co_await get_agent_status(std::move(state));
  call.resolve_json(to_json(status));
}

}  // namespace

bool dispatch_command(shell::Invoke& call) {
  if (call.command() != "get_agent_status") return false;
  shell::App& app = call.app();
  // app is taken before the move, because call is empty afterwards; the task now owns the Invoke
  // and answers it.
  app.spawn(answer_status(std::move(call)));
  return true;
}

}  // namespace sorvane
