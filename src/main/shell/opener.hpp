#pragma once
// Opening a page's external links with the system's default handler.

#include <string>
#include <string_view>

namespace sorvane::shell {

inline constexpr std::string_view kOpenPermission = "shell:open";

// The scope of the "open" setting: "mailto:", "tel:", "http://" or "https://",
// then a word character, then at least one more character.
bool url_in_open_scope(std::string_view url);

struct Plugin {
  std::string name;
  std::string page_script;  // runs in every page, after the command bridge
};

// Sends clicks on http(s)/mailto/tel links with target "_blank" to the
// shell's open operation instead of navigating.
Plugin link_opener_plugin();

}  // namespace sorvane::shell
