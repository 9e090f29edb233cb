#pragma once
// What the shell is built from: names, windows, tray entry, permissions and
// the embedded pages. Plain values, so the program can fill them without Qt.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace sorvane::shell {

struct Version {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

// "1.2.3" only: three decimal numbers, no pre-release or build part.
Result<Version> parse_version(std::string_view text);

// Raw 8-bit RGBA pixels, row by row, embedded in the program.
struct RgbaImage {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Shell";
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
};

struct TrayConfig {
  RgbaImage image;
  // Only macOS recolours template images to suit the menu bar; elsewhere the
  // shell ignores the flag and shows the image as drawn.
  bool icon_as_template = false;
  std::optional<std::string> id;  // none: "main"
  bool menu_on_left_click = true;
  std::optional<std::string> tooltip;
};

// Grants shell operations to the pages of the named windows.
struct Capability {
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

struct EmbeddedPage {
  std::span<const std::uint8_t> brotli;
  std::string mime_type;
};

struct Context {
  std::string product_name;
  Version version;
  std::string identifier;
  std::string package_name;
  std::vector<WindowConfig> windows;
  std::optional<TrayConfig> tray;
  bool global_page_interface = false;
  std::optional<std::string> content_security_policy;
  std::vector<Capability> capabilities;
  bool opener_open = false;  // the link-opening facility may open addresses
  std::optional<RgbaImage> default_window_icon;
  std::map<std::string, EmbeddedPage> pages;  // key: "/index.html"
};

}  // namespace sorvane::shell
