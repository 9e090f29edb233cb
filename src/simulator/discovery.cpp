/*
 * Locates the LTspice and ngspice executables and their library folders beneath a search root.
 * Absolute candidates are tested under that root, "~/" ones against the home folder, and those
 * with one star by taking the greatest-named subfolder. An executable found at no fixed place is
 * looked up by running `which`, which ignores the root. Library folders fall back to paths derived
 * from the executable's grandparent folder. Paths are compared and trimmed as text through
 * split_components, never resolved on disk.
 */
#include "simulator/discovery.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "simulator/process.hpp"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

// Textual split: empty parts (repeated or trailing "/") and inner "." vanish;
// a leading "." of a relative path stays, as it changes nothing but is a part.
Components split_components(std::string_view s) {
  Components c;
  c.absolute = !s.empty() && s.front() == '/';
  std::size_t i = 0;
  // The loop also runs at i == s.size(), so the text after the last slash is taken; "/a//./b/"
  // gives an absolute path with parts a and b.
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view part = s.substr(i, j - i);
    if (!part.empty() && !(part == "." && (c.absolute || !c.parts.empty() || i != 0))) c.parts.push_back(part);
    i = j + 1;
  }
  return c;
}

// An absolute candidate below the search root; anything else as written.
std::string rooted(const fs::path& root, std::string_view candidate) {
  // Trailing slashes of the root go so the join has one slash: root "/r/" with "/opt/x" gives
  // "/r/opt/x", and root "/" leaves the candidate as it is.
  if (candidate.empty() || candidate.front() != '/') return std::string(candidate);
  std::string r = root.native();
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + std::string(candidate);
}

bool is_home_candidate(std::string_view c) { return c.size() >= 2 && c.substr(0, 2) == "~/"; }

enum class WithoutHome { as_written, pass_over };

// The path a folder search tests for one candidate, or nothing to go on.
std::optional<fs::path> candidate_path(std::string_view candidate, const fs::path& root, WithoutHome without_home) {
  // A "~/" candidate with no home folder is skipped or tested literally, as the caller chooses.
  if (is_home_candidate(candidate)) {
    if (auto p = expand_home_path(candidate)) return p;
    if (without_home == WithoutHome::pass_over) return std::nullopt;
    return fs::path(std::string(candidate));
  }
  if (candidate.find('*') != std::string_view::npos) return expand_wildcard_path(candidate, root);
  return fs::path(rooted(root, candidate));
}

// Two levels up from the executable, then each part appended: "/usr/bin/ngspice" with share,
// ngspice, scripts gives "/usr/share/ngspice/scripts".
std::optional<fs::path> derived(const std::optional<std::string>& exe, std::initializer_list<std::string_view> parts) {
  if (!exe) return std::nullopt;
  auto g = grandparent(fs::path(*exe));
  if (!g) return std::nullopt;
  fs::path p = *g;
  for (auto part : parts) p = join_path(p, part);
  return p;
}

}  // namespace

// stat follows symbolic links, so a dangling link or any stat failure reads as absent.
bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_folder(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Nothing only when the folder cannot be opened; an empty folder gives an empty list, in readdir's
// order.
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

// Plain text join: an empty relative leaves base with a trailing slash, and an empty base gives
// relative alone.
fs::path join_path(const fs::path& base, std::string_view relative) {
  std::string s = base.native();
  if (!s.empty() && s.back() != '/') s.push_back('/');
  s.append(relative);
  return fs::path(std::move(s));
}

// Compares text, not files: "/a//b/" equals "/a/./b", but a link and its target, or a path with
// "..", do not match.
bool same_path(const fs::path& a, const fs::path& b) {
  auto ca = split_components(a.native());
  auto cb = split_components(b.native());
  return ca.absolute == cb.absolute && ca.parts == cb.parts;
}

// "/x/y" gives "/" and "a/b" an empty path.
std::optional<fs::path> grandparent(const fs::path& p) {
  auto c = split_components(p.native());
  if (c.parts.size() < 2) return std::nullopt;
  std::string s = c.absolute ? "/" : "";
  for (std::size_t i = 0; i + 2 < c.parts.size(); ++i) {
    if (i > 0) s.push_back('/');
    s.append(c.parts[i]);
  }
  return fs::path(std::move(s));
}

std::string display_path(const fs::path& p) { return utf8_lossy(p.native()); }

// Without HOME, the real user's passwd entry is read, doubling the buffer from the sysconf hint
// (16384 when none) on each ERANGE until it reaches 1 MiB.
std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd pw;
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return fs::path(found->pw_dir);
}

std::optional<fs::path> expand_home_path(std::string_view candidate) {
  if (!is_home_candidate(candidate)) return std::nullopt;
  auto home = home_folder();
  if (!home) return std::nullopt;
  return join_path(*home, candidate.substr(2));
}

// A failed start, a failing status or blank output give nothing; otherwise the output is trimmed.
std::optional<std::string> find_in_search_path(const std::string& name) {
  auto out = run_child("which", {name}, true, {}, true);
  if (!out.ok() || !out->success()) return std::nullopt;
  std::string text = utf8_lossy(out->stdout_bytes);
  std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The star stands for one whole folder name: the text before it names the folder listed under the
// root, the text after it follows the chosen entry. Of the entries that are folders the greatest
// by bytes wins, so "1.9" beats "1.10"; when the result does not exist nothing is returned and no
// lesser entry is tried.
std::optional<fs::path> expand_wildcard_path(std::string_view pattern, const fs::path& root) {
  std::size_t star = pattern.find('*');
  if (star == std::string_view::npos || pattern.find('*', star + 1) != std::string_view::npos) return std::nullopt;
  std::string_view prefix = pattern.substr(0, star);
  std::string_view suffix = pattern.substr(star + 1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  while (!suffix.empty() && suffix.front() == '/') suffix.remove_prefix(1);

  fs::path folder(rooted(root, prefix));
  auto names = list_folder(folder);
  if (!names) return std::nullopt;
  const std::string* greatest = nullptr;
  for (const auto& name : *names) {
    // std::string compares as unsigned bytes, which is the order wanted here.
    if (is_folder(join_path(folder, name)) && (!greatest || *greatest < name)) greatest = &name;
  }
  if (!greatest) return std::nullopt;
  fs::path result = join_path(join_path(folder, *greatest), suffix);
  if (!path_exists(result)) return std::nullopt;
  return result;
}

// PATH is searched only when the fixed location is missing.
std::optional<std::string> find_ltspice(const fs::path& root) {
  std::string fixed = rooted(root, kLtspiceExecutable);
  if (path_exists(fixed)) return fixed;
  return find_in_search_path("ltspice");
}

// Candidates are tried in listed order; the first present one wins.
std::optional<std::string> find_ngspice(const fs::path& root) {
  for (auto candidate : kNgspiceExecutables) {
    std::string p = rooted(root, candidate);
    if (path_exists(p)) {
      log::simulator().info("Found ngspice at: {}", utf8_lossy(p));
      return p;
    }
  }
  if (auto p = find_in_search_path("ngspice")) {
    log::simulator().info("Found ngspice in PATH: {}", *p);
    return p;
  }
  return std::nullopt;
}

std::optional<fs::path> find_ltspice_library_dir(const fs::path& root) {
  for (auto candidate : kLtspiceLibraryDirs) {
    auto p = candidate_path(candidate, root, WithoutHome::as_written);
    if (p && is_folder(*p)) {
      log::simulator().info("Found LTspice library directory: {}", display_path(*p));
      return p;
    }
  }
  // The derived folder need only exist, not be a folder; finding the executable may run `which`.
  if (auto p = derived(find_ltspice(root), {"Resources", "lib"}); p && path_exists(*p)) {
    log::simulator().info("Found LTspice library directory relative to exe: {}", display_path(*p));
    return p;
  }
  log::simulator().warn("Could not find LTspice library directory");
  return std::nullopt;
}

std::optional<fs::path> find_ngspice_library_dir(const fs::path& root) {
  for (auto candidate : kNgspiceLibraryDirs) {
    auto p = candidate_path(candidate, root, WithoutHome::as_written);
    if (p && is_folder(*p)) {
      log::simulator().info("Found ngspice library directory: {}", display_path(*p));
      return p;
    }
  }
  if (auto p = derived(find_ngspice(root), {"share", "ngspice", "scripts"}); p && path_exists(*p)) {
    log::simulator().info("Found ngspice library directory relative to exe: {}", display_path(*p));
    return p;
  }
  log::simulator().warn("Could not find ngspice library directory");
  return std::nullopt;
}

// Collects every listed folder rather than the first, skipping home candidates when no home folder
// is known.
std::vector<fs::path> find_ngspice_library_dirs(const fs::path& root) {
  std::vector<fs::path> dirs;
  for (auto candidate : kNgspiceLibraryDirs) {
    auto p = candidate_path(candidate, root, WithoutHome::pass_over);
    if (p && is_folder(*p)) dirs.push_back(std::move(*p));
  }
  auto exe = find_ngspice(root);
  for (std::string_view last : {"scripts", "lib"}) {
    auto p = derived(exe, {"share", "ngspice", last});
    if (!p || !path_exists(*p)) continue;
    // Checked textually, so a derived folder already listed under another spelling of the same
    // text is not added twice.
    bool listed = std::any_of(dirs.begin(), dirs.end(), [&](const fs::path& d) { return same_path(d, *p); });
    if (!listed) dirs.push_back(std::move(*p));
  }
  log::simulator().info("Found {} ngspice library directories", dirs.size());
  return dirs;
}

}  // namespace sorvane
