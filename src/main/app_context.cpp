/*
 * Assembles the agent's shell configuration and fails only if the version string does not parse.
 * The configuration holds one centred main window showing the embedded index page, a tray image,
 * the default window icon, the page interface switch, a content policy and the open permission
 * granted to the main window.
 */
#include "main/app_context.hpp"

#include "core/constants.hpp"
#include "main/embedded.hpp"
#include "main/shell/opener.hpp"

namespace sorvane {

Result<shell::Context> build_app_context() {
  auto version = shell::parse_version(kAgentVersion);
  if (!version) return fail(version.error());

  shell::Context ctx;
  ctx.product_name = std::string(kProductName);
  ctx.version = *version;
  ctx.identifier = "com.sorvane.agent";
  ctx.package_name = "sorvane-agent";

  shell::WindowConfig main_window;
  main_window.label = "main";
  main_window.page = "index.html";
  main_window.title = std::string(kProductName);
  main_window.width = 400;
  main_window.height = 500;
  main_window.min_width = 360;
  main_window.min_height = 400;
  main_window.center = true;
  ctx.windows.push_back(std::move(main_window));

  // The size passed with the data is a byte count; at four bytes per pixel a 512 by 512 image
  // takes 512*512*4 = 1,048,576 bytes.
  shell::RgbaImage tray_image{{sorvane_tray_icon_rgba, sorvane_tray_icon_rgba_size}, 512, 512};
  shell::TrayConfig tray;
  tray.image = tray_image;
  tray.icon_as_template = true;
  tray.menu_on_left_click = true;
  ctx.tray = tray;

  ctx.global_page_interface = true;
  // The page is self-contained: its own inline script and style, nothing from elsewhere.
  ctx.content_security_policy =
      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'";
  // Only the window labelled "main" gets the opener's permission.
  ctx.capabilities.push_back(shell::Capability{{"main"}, {std::string(shell::kOpenPermission)}});
  ctx.opener_open = true;
  ctx.default_window_icon = shell::RgbaImage{{sorvane_icon_32_rgba, sorvane_icon_32_rgba_size}, 32, 32};
  // Keyed by the path the shell serves it under; the page stays Brotli-compressed until it is
  // served.
  ctx.pages.emplace("/index.html",
                    shell::EmbeddedPage{{sorvane_index_html_br, sorvane_index_html_br_size}, "text/html"});
  return ctx;
}

}  // namespace sorvane
