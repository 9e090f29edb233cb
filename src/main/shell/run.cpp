// The event loop and the ways out of it: the run events, exit requests that
// the program may refuse, and the end of the process.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <spdlog/spdlog.h>
#include <QApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <boost/asio/io_context.hpp>

#include "core/logging.hpp"
#include "main/shell/app.hpp"
#include "main/shell/fatal.hpp"

namespace sorvane::shell {
namespace {

void flush_logs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

}  // namespace

void App::run(RunHandler on_event) {
  on_event_ = std::move(on_event);
  // The zero-delay timer runs this block once exec has started. The ready event, the windows and
  // the setup hook therefore all see a running loop. Any failure here aborts the process.
  QTimer::singleShot(0, qt_.get(), [this] {
    RunEvent ready{RunEvent::Kind::ready, std::nullopt, nullptr};
    if (on_event_) on_event_(*this, ready);
    auto windows = create_windows();
    if (!windows) fatal("Failed to setup app: error encountered during setup hook: " + windows.error());
    if (setup_) {
      auto done = setup_(*this);
      if (!done) fatal("Failed to setup app: error encountered during setup hook: " + done.error());
    }
  });
  int code = qt_->exec();
  // After the loop ends, the exit event fires and cleanup runs. Then logs and both streams are
  // flushed, because _Exit skips static destructors and atexit handlers.
  RunEvent finished{RunEvent::Kind::exit, code, nullptr};
  if (on_event_) on_event_(*this, finished);
  cleanup();
  flush_logs();
  std::fflush(stdout);
  std::fflush(stderr);
  // Running tasks and simulator jobs are not waited for.
  std::_Exit(code);
}

void App::exit(int code) {
  // The request is queued, so it runs from the Qt event loop. If posting fails, the process ends
  // at once after cleanup.
  bool posted = QMetaObject::invokeMethod(
      qt_.get(), [this, code] { request_exit(code); }, Qt::QueuedConnection);
  if (!posted) {
    log::agent().error("failed to exit the application");
    cleanup();
    flush_logs();
    std::fflush(stderr);
    std::_Exit(0);
  }
}

void App::exit_when_readable(int fd, int code) {
  // The notifier is parented to the QApplication. Reading until read returns zero or an error
  // consumes the pending bytes before the notifier is disabled.
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, qt_.get());
  QObject::connect(notifier, &QSocketNotifier::activated, qt_.get(), [this, notifier, fd, code] {
    char drained[64];
    while (::read(fd, drained, sizeof drained) > 0) {
    }
    // One request is enough; the loop ends with it.
    notifier->setEnabled(false);
    request_exit(code);
  });
}

void App::request_exit(std::optional<int> code) {
  // The exit_requested event hands the handler an ExitRequestApi. The loop ends only if the
  // handler did not prevent it. A request without a code exits with 0.
  ExitRequestApi api;
  RunEvent event{RunEvent::Kind::exit_requested, code, &api};
  if (on_event_) on_event_(*this, event);
  if (!api.prevented()) QCoreApplication::exit(code.value_or(0));
}

void App::cleanup() {
  // The loop walks a copy of windows_, so deleting a view cannot disturb the iteration. The map is
  // cleared afterwards.
  for (auto& [label, view] : std::map<std::string, QWebEngineView*>(windows_)) {
    delete view;
  }
  windows_.clear();
  trays_.clear();
  // The profile is deleted only after the views that used it. The runtime's io context is stopped
  // last.
  delete profile_;
  profile_ = nullptr;
  if (runtime_) runtime_->io().stop();
}

}  // namespace sorvane::shell
