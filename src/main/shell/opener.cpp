/*
 * Defines which addresses the shell may open. It also provides the page script that sends a page's
 * external links to "shell:open", where dispatch checks them against this scope.
 */
#include "main/shell/opener.hpp"

#include <array>

namespace sorvane::shell {
namespace {

bool is_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

bool url_in_open_scope(std::string_view url) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"mailto:", "tel:", "http://", "https://"};
  for (auto prefix : kPrefixes) {
    if (!url.starts_with(prefix)) continue;
    auto rest = url.substr(prefix.size());
    return rest.size() >= 2 && is_word(rest.front());
  }
  return false;
}

Plugin link_opener_plugin() {
  // The listener sits on window, so any click inside an anchor with target "_blank" reaches it.
  // Navigation is cancelled only when the address passes the prefix test.
  return Plugin{"opener", R"JS(
(function () {
  "use strict";
  window.addEventListener("click", function (event) {
    const start = event.target instanceof Element ? event.target : null;
    const link = start ? start.closest("a") : null;
    if (!link || !link.href || link.target !== "_blank") return;
    if (!/^(https?:\/\/|mailto:|tel:)/.test(link.href)) return;
    event.preventDefault();
    window.__SORVANE__.invoke("shell:open", { url: link.href }).catch(function (error) {
      console.error("Failed to open link:", error);
    });
  });
})();
)JS"};
}

}  // namespace sorvane::shell
