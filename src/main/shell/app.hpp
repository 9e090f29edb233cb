#pragma once
// The desktop shell around Qt: an application built from a Context, a registry
// of managed state, a command bridge to the pages, a setup step run when the
// loop is ready, a run-event callback that can refuse an exit, windows looked
// up by label, and the asynchronous runtime.
//
// Threads: Qt's objects belong to the thread that built the App (the main
// thread), so everything here runs on it unless marked "any thread": the
// builder, run(), the setup step, the run events, the windows, the trays and
// dispatch() (the bridge calls it there). Tasks of the runtime never touch
// them; they answer a page's call through Invoke, which posts the answer back.
//
// One job a file: builder.cpp builds, window_factory.cpp makes the windows,
// dispatch.cpp answers the pages' calls, run.cpp runs the loop and exits.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "main/shell/context.hpp"
#include "main/shell/opener.hpp"
#include "main/shell/window.hpp"

class QApplication;
class QSystemTrayIcon;
class QWebEngineProfile;
class QWebEngineView;

namespace sorvane::shell {

class App;
class Bridge;

// One command call from a page. Answered at most once, from any thread.
class Invoke {
 public:
  struct Responder;
  Invoke(App& app, std::string window, std::string command, std::string args_json, std::shared_ptr<Responder> responder,
         int id);
  Invoke(Invoke&&) noexcept = default;
  Invoke& operator=(Invoke&&) noexcept = default;
  ~Invoke();

  App& app() const { return *app_; }
  const std::string& window() const { return window_; }
  const std::string& command() const { return command_; }
  const std::string& args_json() const { return args_json_; }

  // Success: `json` is one JSON value handed to the page as such.
  void resolve_json(std::string json);
  void reject(std::string error);

 private:
  void answer(bool ok, std::string payload);
  App* app_;
  std::string window_;
  std::string command_;
  std::string args_json_;
  std::shared_ptr<Responder> responder_;
  int id_;
};

// Returns true when it took the call (and answers it itself); false leaves
// the call to the shell, which fails it as not found.
using InvokeHandler = std::function<bool(Invoke&)>;
using SetupHandler = std::function<Result<Ok>(App&)>;

std::string command_not_found_error(std::string_view command);
std::string state_not_managed_error(std::string_view parameter, std::string_view command);

class ExitRequestApi {
 public:
  void prevent_exit() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

struct RunEvent {
  enum class Kind { ready, exit_requested, exit };
  Kind kind;
  std::optional<int> code;        // exit_requested: the asked code, if any; exit: the loop's code
  ExitRequestApi* api = nullptr;  // exit_requested only
};

using RunHandler = std::function<void(App&, RunEvent&)>;

class Builder {
 public:
  // Draws the command bridge's key from the system's entropy source.
  static Result<Builder> create();

  Builder& plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
  }
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    states_.try_emplace(std::type_index(typeid(T)), std::move(state));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler) {
    invoke_handler_ = std::move(handler);
    return *this;
  }
  Builder& setup(SetupHandler handler) {
    setup_ = std::move(handler);
    return *this;
  }

  // Creates the Qt application; argc and argv must outlive it.
  Result<std::unique_ptr<App>> build(int& argc, char** argv, Context context);

 private:
  Builder() = default;
  std::array<std::uint8_t, 16> key_{};
  std::vector<Plugin> plugins_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  InvokeHandler invoke_handler_;
  SetupHandler setup_;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Context& context() const { return context_; }

  // Any thread: the registry is filled before the loop runs and never changes.
  template <class T>
  std::shared_ptr<T> try_state() const {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  Runtime& runtime() { return *runtime_; }
  // Any thread: starts a task on the runtime that nobody awaits.
  void spawn(boost::asio::awaitable<void> task);

  std::optional<Window> get_window(const std::string& label) const;
  const std::optional<RgbaImage>& default_window_icon() const { return context_.default_window_icon; }

  // Any thread: posts an exit request with this code to the loop.
  void exit(int code);
  // Main thread: an exit request with this code once `fd` has something to
  // read, which is then read away (the program's signal pipe).
  void exit_when_readable(int fd, int code);

  // Runs the event loop on this thread; the process ends with its code.
  [[noreturn]] void run(RunHandler on_event);

  // Keeps a tray icon for the rest of the run.
  void adopt_tray(std::unique_ptr<QSystemTrayIcon> tray, std::shared_ptr<void> keep_alive);
  std::vector<QSystemTrayIcon*> tray_icons() const;

  // For the bridge: handles a call that arrived from a window's page.
  void dispatch(const std::string& window, int id, std::string command, std::string args_json,
                std::shared_ptr<Invoke::Responder> responder);

 private:
  friend class Builder;
  App() = default;
  Result<Ok> create_windows();
  Result<Ok> create_window(const WindowConfig& config);
  void request_exit(std::optional<int> code);
  void window_destroyed(const std::string& label);
  void cleanup();

  Context context_;
  std::array<std::uint8_t, 16> key_{};
  std::vector<Plugin> plugins_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  InvokeHandler invoke_handler_;
  SetupHandler setup_;
  RunHandler on_event_;
  std::unique_ptr<QApplication> qt_;
  std::unique_ptr<Runtime> runtime_;
  QWebEngineProfile* profile_ = nullptr;
  std::map<std::string, QWebEngineView*> windows_;
  struct TrayEntry {
    std::unique_ptr<QSystemTrayIcon> icon;
    std::shared_ptr<void> keep_alive;
  };
  std::vector<TrayEntry> trays_;
};

}  // namespace sorvane::shell
