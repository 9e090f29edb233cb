// The windows of the context: each a web view on one embedded page, with the
// command bridge and the page scripts injected, kept to its own pages.

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "core/text.hpp"
#include "main/shell/app.hpp"
#include "main/shell/bridge.hpp"
#include "main/shell/scheme.hpp"

namespace sorvane::shell {
namespace {

// Shows the embedded pages and nothing else: any other address, whether
// typed, clicked, dropped or asked for by a script, in the main frame or a
// sub-frame, is refused, and no page opens a window of its own.
class ShellPage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override { return is_embedded_url(url); }
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

// Leaves the label table as soon as a close is accepted, so the window cannot
// be found again while its deletion is pending. Takes no drops, and its
// context menu holds nothing that leads away from its own page.
class ShellWindow : public QWebEngineView {
 public:
  ShellWindow(QUrl home, std::function<void()> on_closed) : home_(std::move(home)), on_closed_(std::move(on_closed)) {
    setAcceptDrops(false);
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    QWebEngineView::closeEvent(event);
    if (event->isAccepted() && on_closed_) std::exchange(on_closed_, nullptr)();
  }
  void contextMenuEvent(QContextMenuEvent* event) override {
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(QStringLiteral("Reload"), this, [this] { load(home_); });
    menu->popup(event->globalPos());
  }
  void dragEnterEvent(QDragEnterEvent* event) override { event->ignore(); }
  void dragMoveEvent(QDragMoveEvent* event) override { event->ignore(); }
  void dropEvent(QDropEvent* event) override { event->ignore(); }

 private:
  QUrl home_;
  std::function<void()> on_closed_;
};

}  // namespace

Result<Ok> App::create_windows() {
  for (const auto& config : context_.windows) {
    auto made = create_window(config);
    if (!made) return made;
  }
  return Ok{};
}

Result<Ok> App::create_window(const WindowConfig& config) {
  const QUrl home(QString::fromStdString(page_url(config.page)));
  auto* view = new ShellWindow(home, [this, label = config.label] { window_destroyed(label); });
  auto* page = new ShellPage(profile_, view);
  view->setPage(page);
  install_bridge(*page, *this, config.label, QString::fromStdString(hex_text(key_)), context_.global_page_interface,
                 plugins_);

  view->setAttribute(Qt::WA_DeleteOnClose);
  view->setWindowTitle(QString::fromStdString(config.title));
  view->resize(static_cast<int>(config.width), static_cast<int>(config.height));
  if (config.min_width || config.min_height)
    view->setMinimumSize(static_cast<int>(config.min_width.value_or(0)),
                         static_cast<int>(config.min_height.value_or(0)));
  if (config.max_width || config.max_height)
    view->setMaximumSize(static_cast<int>(config.max_width.value_or(QWIDGETSIZE_MAX)),
                         static_cast<int>(config.max_height.value_or(QWIDGETSIZE_MAX)));
  if (!config.resizable) view->setFixedSize(view->size());
  if (config.center) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect area = screen->availableGeometry();
      view->move(area.x() + (area.width() - view->width()) / 2, area.y() + (area.height() - view->height()) / 2);
    }
  }
  windows_[config.label] = view;
  view->setUrl(home);
  if (config.visible) {
    view->show();
    if (config.focus) {
      view->raise();
      view->activateWindow();
    }
  }
  return Ok{};
}

void App::window_destroyed(const std::string& label) {
  if (windows_.erase(label) == 0) return;
  if (windows_.empty()) request_exit(std::nullopt);
}

}  // namespace sorvane::shell
