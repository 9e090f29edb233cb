#include "main/shell/app.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <spdlog/spdlog.h>

#include "core/logging.hpp"
#include "main/shell/bridge.hpp"
#include "main/shell/fatal.hpp"
#include "main/shell/scheme.hpp"
#include "main/shell/tray.hpp"

namespace sorvane::shell {

QIcon icon_from_rgba(const RgbaImage& image) {
  QImage img(image.rgba.data(), static_cast<int>(image.width), static_cast<int>(image.height),
             static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(img.copy()));
}

std::string command_not_found_error(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string state_not_managed_error(std::string_view parameter, std::string_view command) {
  return "state not managed for field `" + std::string(parameter) + "` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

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

// ---- Window ----------------------------------------------------------------

Result<Ok> Window::show() {
  if (!widget_) return fail("the window is gone");
  if (widget_->isMinimized()) widget_->showNormal();
  widget_->show();
  widget_->raise();
  widget_->activateWindow();
  return Ok{};
}

Result<Ok> Window::set_focus() {
  if (!widget_) return fail("the window is gone");
  if (widget_->isMinimized() || !widget_->isVisible()) return Ok{};
  widget_->raise();
  widget_->activateWindow();
  return Ok{};
}

// ---- Builder ---------------------------------------------------------------

Result<Builder> Builder::create() {
  Builder builder;
  if (::getentropy(builder.key_.data(), builder.key_.size()) != 0)
    return fail(std::string("cannot read the system's entropy source: ") + std::strerror(errno));
  return builder;
}

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHandler handler) {
  setup_ = std::move(handler);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(int& argc, char** argv, Context context) {
  for (const auto& window : context.windows) {
    std::string key = window.page.starts_with('/') ? window.page : "/" + window.page;
    if (!context.pages.contains(key)) return fail("window \"" + window.label + "\" asks for the page \"" + window.page +
                                                  "\", which is not embedded");
  }
  if (context.default_window_icon) {
    const auto& i = *context.default_window_icon;
    if (i.rgba.size() != std::size_t{i.width} * i.height * 4) return fail("the default window icon is malformed");
  }

  std::unique_ptr<App> app(new App());
  app->context_ = std::move(context);
  app->key_ = key_;
  app->plugins_ = std::move(plugins_);
  app->states_ = std::move(states_);
  app->invoke_handler_ = std::move(invoke_handler_);
  app->setup_ = std::move(setup_);

  register_scheme();
  // The web engine's start-up report is not the program's log.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  app->qt_ = std::make_unique<QApplication>(argc, argv);
  // The shell decides about the last window itself (see the run events).
  QApplication::setQuitOnLastWindowClosed(false);
  const auto& ctx = app->context_;
  QApplication::setApplicationName(QString::fromStdString(ctx.product_name));
  QApplication::setApplicationVersion(
      QStringLiteral("%1.%2.%3").arg(ctx.version.major).arg(ctx.version.minor).arg(ctx.version.patch));
  QApplication::setOrganizationDomain(QString::fromStdString(ctx.identifier));
  QGuiApplication::setDesktopFileName(QString::fromStdString(ctx.package_name));
  if (ctx.default_window_icon) QApplication::setWindowIcon(icon_from_rgba(*ctx.default_window_icon));

  app->runtime_ = std::make_unique<Runtime>();

  // Off the record: the page keeps nothing on disk.
  app->profile_ = new QWebEngineProfile(app->qt_.get());
  app->profile_->installUrlSchemeHandler(
      kScheme, new SchemeHandler(app->context_.pages, app->context_.content_security_policy, app->profile_));

  if (ctx.tray) {
    auto image = TrayImage::from_rgba(ctx.tray->image);
    if (!image) return fail("the tray image is malformed: " + image.error());
    TrayIconBuilder tray;
    tray.icon(*image).icon_as_template(ctx.tray->icon_as_template).show_menu_on_left_click(ctx.tray->menu_on_left_click);
    if (ctx.tray->tooltip) tray.tooltip(*ctx.tray->tooltip);
    auto built = tray.build(*app, ctx.tray->id.value_or("main"));
    if (!built) return fail("cannot create the tray icon: " + built.error());
  }
  return app;
}

// ---- App -------------------------------------------------------------------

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

void App::exit(int code) {
  bool posted = QMetaObject::invokeMethod(
      qt_.get(), [this, code] { request_exit(code); }, Qt::QueuedConnection);
  if (!posted) {
    log::agent().error("failed to exit the application");
    cleanup();
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stderr);
    std::_Exit(0);
  }
}

void App::request_exit(std::optional<int> code) {
  ExitRequestApi api;
  RunEvent event{RunEvent::Kind::exit_requested, code, &api};
  if (on_event_) on_event_(*this, event);
  if (!api.prevented()) QCoreApplication::exit(code.value_or(0));
}

void App::window_destroyed(const std::string& label) {
  if (windows_.erase(label) == 0) return;
  if (windows_.empty()) request_exit(std::nullopt);
}

QString App::key_hex() const {
  static const char* hex = "0123456789abcdef";
  QString out;
  for (auto b : key_) {
    out += QChar(hex[b >> 4]);
    out += QChar(hex[b & 15]);
  }
  return out;
}

Result<Ok> App::create_window(const WindowConfig& config) {
  const QUrl home(QString::fromStdString(page_url(config.page)));
  auto* view = new ShellWindow(home, [this, label = config.label] { window_destroyed(label); });
  auto* page = new ShellPage(profile_, view);
  view->setPage(page);
  install_bridge(*page, *this, config.label, key_hex(), context_.global_page_interface, plugins_);

  view->setAttribute(Qt::WA_DeleteOnClose);
  view->setWindowTitle(QString::fromStdString(config.title));
  view->resize(static_cast<int>(config.width), static_cast<int>(config.height));
  if (config.min_width || config.min_height)
    view->setMinimumSize(static_cast<int>(config.min_width.value_or(0)), static_cast<int>(config.min_height.value_or(0)));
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

Result<Ok> App::create_windows() {
  for (const auto& config : context_.windows) {
    auto made = create_window(config);
    if (!made) return made;
  }
  return Ok{};
}

void App::dispatch(const std::string& window, int id, std::string command, std::string args_json,
                   std::shared_ptr<Invoke::Responder> responder) {
  Invoke call(*this, window, std::move(command), std::move(args_json), std::move(responder), id);
  const std::string& name = call.command();

  if (name.starts_with("shell:")) {
    if (name != kOpenPermission) {
      call.reject(command_not_found_error(name));
      return;
    }
    bool granted = false;
    for (const auto& cap : context_.capabilities) {
      bool for_window = std::find(cap.windows.begin(), cap.windows.end(), window) != cap.windows.end();
      bool names_it = std::find(cap.permissions.begin(), cap.permissions.end(), name) != cap.permissions.end();
      granted = granted || (for_window && names_it);
    }
    if (!granted || !context_.opener_open) {
      call.reject(name + " not allowed on window \"" + window + "\"");
      return;
    }
    auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(call.args_json()));
    std::string url = doc.object().value(QStringLiteral("url")).toString().toStdString();
    if (!url_in_open_scope(url)) {
      call.reject("not allowed to open the address \"" + url + "\"");
      return;
    }
    if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url)))) {
      call.reject("cannot open the address \"" + url + "\"");
      return;
    }
    call.resolve_json("null");
    return;
  }

  if (!invoke_handler_ || !invoke_handler_(call)) call.reject(command_not_found_error(call.command()));
}

void App::run(RunHandler on_event) {
  on_event_ = std::move(on_event);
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
  RunEvent finished{RunEvent::Kind::exit, code, nullptr};
  if (on_event_) on_event_(*this, finished);
  cleanup();
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
  // Running tasks and simulator jobs are not waited for.
  std::_Exit(code);
}

void App::cleanup() {
  for (auto& [label, view] : std::map<std::string, QWebEngineView*>(windows_)) {
    delete view;
  }
  windows_.clear();
  trays_.clear();
  delete profile_;
  profile_ = nullptr;
  if (runtime_) runtime_->io().stop();
}

}  // namespace sorvane::shell
