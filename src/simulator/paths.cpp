/*
 * Path text is handled without touching the file system: path_parts splits it once, and same_path
 * and grandparent compare or rebuild its parts. The other functions wrap stat, directory reading,
 * /proc links and the user database, and turn each failure into false or an empty optional.
 */
#include "simulator/paths.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/text.hpp"

namespace sorvane {
namespace fs = std::filesystem;

PathParts path_parts(std::string_view s) {
  PathParts c;
  c.absolute = !s.empty() && s.front() == '/';
  std::size_t i = 0;
  // The bound includes s.size() so the text after the last "/" is read; "a/" yields "a" and then
  // an empty part, which is skipped.
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view part = s.substr(i, j - i);
    // A "." is dropped unless it is the very first part of a relative path: "./a/." gives [".",
    // "a"] and "/./a" gives ["a"].
    if (!part.empty() && !(part == "." && (c.absolute || !c.parts.empty() || i != 0))) c.parts.push_back(part);
    i = j + 1;
  }
  return c;
}

bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_folder(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::vector<std::string>> list_folder(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  // A read error ends the listing with what was read so far.
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::optional<fs::path> path_of_descriptor(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // readlink writes no terminator and truncates silently, so a result that fills the whole buffer
  // is treated as too long.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  // Targets such as pipes and sockets do not start with "/".
  if (!target.starts_with('/') || target.ends_with(" (deleted)")) return std::nullopt;
  return fs::path(std::move(target));
}

fs::path join_path(const fs::path& base, std::string_view relative) {
  std::string s = base.native();
  if (!s.empty() && s.back() != '/') s.push_back('/');
  s.append(relative);
  return fs::path(std::move(s));
}

bool same_path(const fs::path& a, const fs::path& b) {
  auto ca = path_parts(a.native());
  auto cb = path_parts(b.native());
  return ca.absolute == cb.absolute && ca.parts == cb.parts;
}

std::optional<fs::path> grandparent(const fs::path& p) {
  auto c = path_parts(p.native());
  if (c.parts.size() < 2) return std::nullopt;
  // Only the parts before the last two are kept: "/a/b/c" gives "/a", and "/a/b" gives "/".
  std::string s = c.absolute ? "/" : "";
  for (std::size_t i = 0; i + 2 < c.parts.size(); ++i) {
    if (i > 0) s.push_back('/');
    s.append(c.parts[i]);
  }
  return fs::path(std::move(s));
}

std::string display_path(const fs::path& p) { return utf8_lossy(p.native()); }

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd pw;
  passwd* found = nullptr;
  int rc;
  // The buffer doubles on each ERANGE, starting from the hint or 16384 bytes, until it reaches 1
  // MiB; a lookup that still fails then gives nothing.
  while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return fs::path(found->pw_dir);
}

}  // namespace sorvane
