#pragma once
// Tray icons with a menu, built by the program in its setup step. Built and
// handled on the Qt thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "main/shell/app.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace sorvane::shell {

class MenuItem {
 public:
  static Result<MenuItem> create(App& app, std::string id, std::string text, bool enabled,
                                 std::optional<std::string> accelerator = std::nullopt);
  const std::string& id() const { return id_; }
  QAction* action() const { return action_.get(); }

 private:
  MenuItem(std::string id, std::shared_ptr<QAction> action) : id_(std::move(id)), action_(std::move(action)) {}
  std::string id_;
  std::shared_ptr<QAction> action_;
};

class Menu {
 public:
  static Result<Menu> create(App& app);
  Result<Ok> append(const MenuItem& item);
  QMenu* menu() const { return menu_.get(); }
  const std::vector<MenuItem>& items() const { return items_; }

 private:
  explicit Menu(std::shared_ptr<QMenu> menu) : menu_(std::move(menu)) {}
  std::shared_ptr<QMenu> menu_;
  std::vector<MenuItem> items_;
};

struct MenuEvent {
  std::string id;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { pressed, released };

// Qt's tray reports clicks only: no pointer entering, moving or leaving.
struct TrayIconEvent {
  enum class Kind { click, double_click };
  Kind kind = Kind::click;
  std::string id;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::released;
};

class TrayIcon {
 public:
  TrayIcon(App& app, std::string id, QSystemTrayIcon* icon) : app_(&app), id_(std::move(id)), icon_(icon) {}
  App& app() const { return *app_; }
  const std::string& id() const { return id_; }
  QSystemTrayIcon* icon() const { return icon_; }

 private:
  App* app_;
  std::string id_;
  QSystemTrayIcon* icon_;
};

// The image form a tray icon takes; fails on a buffer that does not match its size.
class TrayImage {
 public:
  static Result<TrayImage> from_rgba(const RgbaImage& image);
  const RgbaImage& image() const { return image_; }

 private:
  explicit TrayImage(RgbaImage image) : image_(image) {}
  RgbaImage image_;
};

using MenuEventHandler = std::function<void(App&, const MenuEvent&)>;
using TrayEventHandler = std::function<void(TrayIcon&, const TrayIconEvent&)>;

class TrayIconBuilder {
 public:
  TrayIconBuilder& menu(Menu menu) { return set(menu_, std::move(menu)); }
  TrayIconBuilder& show_menu_on_left_click(bool on) { return set(menu_on_left_click_, on); }
  TrayIconBuilder& icon(TrayImage image) { return set(image_, image); }
  // Accepted and ignored: only macOS recolours template images; here the
  // image shows as drawn.
  TrayIconBuilder& icon_as_template(bool) { return *this; }
  TrayIconBuilder& tooltip(std::string text) { return set(tooltip_, std::move(text)); }
  TrayIconBuilder& on_menu_event(MenuEventHandler handler) { return set(on_menu_, std::move(handler)); }
  TrayIconBuilder& on_tray_icon_event(TrayEventHandler handler) { return set(on_tray_, std::move(handler)); }
  // Shows the icon and registers it with the application.
  Result<std::string> build(App& app, std::optional<std::string> id = std::nullopt);

 private:
  template <class Field, class Value>
  TrayIconBuilder& set(Field& field, Value&& value) {
    field = std::forward<Value>(value);
    return *this;
  }

  std::optional<Menu> menu_;
  bool menu_on_left_click_ = true;
  std::optional<TrayImage> image_;
  std::optional<std::string> tooltip_;
  MenuEventHandler on_menu_;
  TrayEventHandler on_tray_;
};

}  // namespace sorvane::shell
