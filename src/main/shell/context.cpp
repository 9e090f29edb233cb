/*
 * Parses "major.minor.patch" into a Version. There are three from_chars reads, and each must
 * consume at least one digit. A dot must follow each of the first two, and nothing may be left
 * over.
 */
#include "main/shell/context.hpp"

#include <charconv>

namespace sorvane::shell {

Result<Version> parse_version(std::string_view text) {
  unsigned parts[3] = {};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parts[i]);
    // An empty part, a sign, or a number too large for unsigned stops here; "1.2" fails at the dot
    // check instead.
    if (ec != std::errc() || end == rest.data()) return fail("invalid version \"" + std::string(text) + "\"");
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (i < 2) {
      if (rest.empty() || rest.front() != '.') return fail("invalid version \"" + std::string(text) + "\"");
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty()) return fail("invalid version \"" + std::string(text) + "\"");
  return Version{parts[0], parts[1], parts[2]};
}

}  // namespace sorvane::shell
