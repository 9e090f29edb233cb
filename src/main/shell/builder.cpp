// Building the application from its context: the Qt application, the runtime,
// the page profile with its scheme, and the configured tray icon.

#include <QApplication>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QSystemTrayIcon>
#include <QWebEngineProfile>

#include "core/random.hpp"
#include "main/shell/app.hpp"
#include "main/shell/icon.hpp"
#include "main/shell/scheme.hpp"
#include "main/shell/tray.hpp"

namespace sorvane::shell {

// A builder is created only after its key has been filled from the system's entropy source. If
// that read fails, no builder exists at all. build later copies this key into the App.
Result<Builder> Builder::create() {
  Builder builder;
  if (auto got = random_bytes(builder.key_); !got)
    return fail("cannot read the system's entropy source: " + got.error());
  return builder;
}

Result<std::unique_ptr<App>> Builder::build(int& argc, char** argv, Context context) {
  // Window pages are written without a leading slash ("index.html"), but context.pages keys carry
  // one ("/index.html"). So each name is normalised before the lookup. A window naming a missing
  // page fails here, before any Qt object is created.
  for (const auto& window : context.windows) {
    std::string key = window.page.starts_with('/') ? window.page : "/" + window.page;
    if (!context.pages.contains(key))
      return fail("window \"" + window.label + "\" asks for the page \"" + window.page + "\", which is not embedded");
  }
  if (context.default_window_icon) {
    const auto& i = *context.default_window_icon;
    // The buffer must hold exactly width × height × 4 bytes; a 32×32 icon, for example, needs
    // 4096. Starting the product from size_t keeps it from being computed in 32 bits.
    if (i.rgba.size() != std::size_t{i.width} * i.height * 4) return fail("the default window icon is malformed");
  }

  std::unique_ptr<App> app(new App());
  app->context_ = std::move(context);
  app->key_ = key_;
  app->plugins_ = std::move(plugins_);
  app->states_ = std::move(states_);
  app->invoke_handler_ = std::move(invoke_handler_);
  app->setup_ = std::move(setup_);

  // The scheme must be registered, and the shared OpenGL attribute set, before the QApplication
  // below is constructed.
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
  // The handler keeps a reference to app->context_.pages, so that map must outlive the profile.
  // The handler is parented to the profile and is deleted with it.
  app->profile_->installUrlSchemeHandler(
      kScheme, new SchemeHandler(app->context_.pages, app->context_.content_security_policy, app->profile_));

  if (ctx.tray) {
    auto image = TrayImage::from_rgba(ctx.tray->image);
    if (!image) return fail("the tray image is malformed: " + image.error());
    TrayIconBuilder tray;
    tray.icon(*image)
        .icon_as_template(ctx.tray->icon_as_template)
        .show_menu_on_left_click(ctx.tray->menu_on_left_click);
    if (ctx.tray->tooltip) tray.tooltip(*ctx.tray->tooltip);
    // A tray configured without an id is named "main".
    auto built = tray.build(*app, ctx.tray->id.value_or("main"));
    if (!built) return fail("cannot create the tray icon: " + built.error());
  }
  return app;
}

}  // namespace sorvane::shell
