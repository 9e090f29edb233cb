#pragma once
// The program's own parts of the desktop shell: the setup step, the tray with
// its handlers, the run-event callback and the command dispatcher.

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "main/shell/app.hpp"
#include "main/shell/tray.hpp"

namespace sorvane {

Result<Ok> setup_app(shell::App& app, SharedAppState detection_state, SharedAppState server_state);

// The tray icon with "Status: Ready" and "Quit Sorvane Agent".
Result<Ok> build_tray(shell::App& app);

void on_menu_event(shell::App& app, const shell::MenuEvent& event);
void on_tray_icon_event(shell::TrayIcon& tray, const shell::TrayIconEvent& event);
void on_run_event(shell::App& app, shell::RunEvent& event);

// Takes "get_agent_status" (exact bytes); anything else is left to the shell.
bool dispatch_command(shell::Invoke& call);

}  // namespace sorvane
