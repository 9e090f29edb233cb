/*
 * Builds tray icons from a menu, an image and event handlers. MenuItem and Menu hold their Qt
 * action and menu through shared pointers, so copies share them, and TrayImage checks the pixel
 * buffer. TrayIconBuilder::build turns the collected settings into a visible QSystemTrayIcon, then
 * hands it to the App together with a shared TrayState holding the menu and the TrayIcon handle.
 * Qt's activation reasons are translated into pressed and released events for the program's tray
 * handler.
 */
#include "main/shell/tray.hpp"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include "main/shell/icon.hpp"

namespace sorvane::shell {

Result<MenuItem> MenuItem::create(App&, std::string id, std::string text, bool enabled,
                                  std::optional<std::string> accelerator) {
  // An empty id is refused, because menu events identify the triggered item by id alone.
  if (id.empty()) return fail("a menu item needs an id");
  auto action = std::make_shared<QAction>(QString::fromStdString(text));
  action->setEnabled(enabled);
  if (accelerator) action->setShortcut(QKeySequence(QString::fromStdString(*accelerator)));
  return MenuItem(std::move(id), std::move(action));
}

Result<Menu> Menu::create(App&) {
  // The deleter calls deleteLater instead of delete. Releasing the last owner therefore leaves the
  // actual destruction of the QMenu to the event loop.
  auto menu = std::shared_ptr<QMenu>(new QMenu(), [](QMenu* m) { m->deleteLater(); });
  return Menu(std::move(menu));
}

// Append items before passing the menu to TrayIconBuilder::menu. That call copies items_, which
// build uses to connect triggers, while the QMenu itself stays shared.
Result<Ok> Menu::append(const MenuItem& item) {
  menu_->addAction(item.action());
  items_.push_back(item);
  return Ok{};
}

Result<TrayImage> TrayImage::from_rgba(const RgbaImage& image) {
  // Zero width or height is refused even though the size check alone would pass an empty buffer. A
  // 16×16 image needs exactly 1024 bytes.
  if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4)
    return fail("the image's pixels do not match its size");
  return TrayImage(image);
}

namespace {

struct TrayState {
  std::optional<Menu> menu;
  std::unique_ptr<TrayIcon> handle;
};

}  // namespace

Result<std::string> TrayIconBuilder::build(App& app, std::optional<std::string> id) {
  // Without an id, the name comes from the number of trays already registered, so the first one is
  // "tray-0".
  std::string tray_id = id.value_or("tray-" + std::to_string(app.tray_icons().size()));
  auto icon = std::make_unique<QSystemTrayIcon>();
  if (image_) icon->setIcon(icon_from_rgba(image_->image()));
  if (tooltip_) icon->setToolTip(QString::fromStdString(*tooltip_));

  // The activation handler captures only a raw pointer to this state. The shared_ptr handed to
  // adopt_tray at the end is what keeps it alive.
  auto state = std::make_shared<TrayState>();
  state->menu = std::move(menu_);
  state->handle = std::make_unique<TrayIcon>(app, tray_id, icon.get());

  if (state->menu) {
    // QSystemTrayIcon does not take ownership of its context menu. The Menu held in the state
    // keeps it alive.
    icon->setContextMenu(state->menu->menu());
    for (const auto& item : state->menu->items()) {
      // Each connection uses the icon as its context, so it ends when the icon is destroyed. The
      // handlers are copied at build time; setting them on the builder afterwards does not reach
      // this icon.
      QObject::connect(item.action(), &QAction::triggered, icon.get(), [&app, on_menu = on_menu_, item_id = item.id()] {
        if (on_menu) on_menu(app, MenuEvent{item_id});
      });
    }
  }

  // The raw pointer is taken here because the unique_ptr is moved into the App at the end.
  QSystemTrayIcon* raw = icon.get();
  QObject::connect(raw, &QSystemTrayIcon::activated, raw,
                   [state_ptr = state.get(), raw, on_tray = on_tray_,
                    left_menu = menu_on_left_click_](QSystemTrayIcon::ActivationReason reason) {
                     TrayIconEvent event;
                     event.id = state_ptr->handle->id();
                     // report works on its own copy of the event. Each call only overwrites kind,
                     // button and state before passing it on, so the id set above is kept.
                     auto report = [state_ptr, on_tray, event](TrayIconEvent::Kind kind, MouseButton button,
                                                               ButtonState st) mutable {
                       if (!on_tray) return;
                       event.kind = kind;
                       event.button = button;
                       event.state = st;
                       on_tray(*state_ptr->handle, event);
                     };
                     switch (reason) {
                       case QSystemTrayIcon::Trigger:
                         // Qt reports the left press only. With a menu to open, the release
                         // counts as happening when the menu closes (the menu holds the
                         // pointer meanwhile), so a window shown for it does not take the
                         // focus from the open menu.
                         report(TrayIconEvent::Kind::click, MouseButton::left, ButtonState::pressed);
                         // The single-shot connection drops itself after one hide, so repeated
                         // left clicks do not pile up release reports. The zero-delay timer sends
                         // the release only after the hide has been processed.
                         if (left_menu && state_ptr->menu) {
                           QMenu* menu = state_ptr->menu->menu();
                           QObject::connect(
                               menu, &QMenu::aboutToHide, raw,
                               [raw, report]() mutable {
                                 QTimer::singleShot(0, raw, [report]() mutable {
                                   report(TrayIconEvent::Kind::click, MouseButton::left, ButtonState::released);
                                 });
                               },
                               Qt::SingleShotConnection);
                           // The menu opens at the pointer's current screen position.
                           menu->popup(QCursor::pos());
                         } else {
                           // Without a menu to open, or with menu_on_left_click off, press and
                           // release are reported back to back.
                           report(TrayIconEvent::Kind::click, MouseButton::left, ButtonState::released);
                         }
                         break;
                       case QSystemTrayIcon::Context:
                         // Qt opens the context menu itself.
                         report(TrayIconEvent::Kind::click, MouseButton::right, ButtonState::pressed);
                         report(TrayIconEvent::Kind::click, MouseButton::right, ButtonState::released);
                         break;
                       case QSystemTrayIcon::MiddleClick:
                         report(TrayIconEvent::Kind::click, MouseButton::middle, ButtonState::pressed);
                         report(TrayIconEvent::Kind::click, MouseButton::middle, ButtonState::released);
                         break;
                       // A double click is reported as one released event for the left button,
                       // with no pressed event before it.
                       case QSystemTrayIcon::DoubleClick:
                         report(TrayIconEvent::Kind::double_click, MouseButton::left, ButtonState::released);
                         break;
                       // Activations Qt cannot classify are ignored and reach no handler.
                       case QSystemTrayIcon::Unknown: break;
                     }
                   });

  // The icon is shown before the App takes ownership of it and its state.
  icon->show();
  app.adopt_tray(std::move(icon), state);
  return tray_id;
}

}  // namespace sorvane::shell
