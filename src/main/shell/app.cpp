// The application's registries: windows by label, tray icons, the runtime.
// Building, the windows, the page calls and the loop live in builder.cpp,
// window_factory.cpp, dispatch.cpp and run.cpp.

#include "main/shell/app.hpp"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QWebEngineView>

namespace sorvane::shell {

App::~App() { cleanup(); }

void App::spawn(boost::asio::awaitable<void> task) { spawn_detached(runtime_->executor(), std::move(task)); }

std::optional<Window> App::get_window(const std::string& label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return Window(it->second, label);
}

void App::adopt_tray(std::unique_ptr<QSystemTrayIcon> tray, std::shared_ptr<void> keep_alive) {
  trays_.push_back(TrayEntry{std::move(tray), std::move(keep_alive)});
}

std::vector<QSystemTrayIcon*> App::tray_icons() const {
  std::vector<QSystemTrayIcon*> out;
  for (const auto& t : trays_) out.push_back(t.icon.get());
  return out;
}

}  // namespace sorvane::shell
