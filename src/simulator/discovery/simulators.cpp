/*
 * Locates the simulators' executables and their library folders on disk. candidate_path turns each
 * listed candidate into a path: "~/" is expanded to the home folder, a one-star pattern is
 * resolved to the greatest matching subfolder, and an absolute path is placed under root.
 * first_library_dir returns the first candidate that is a folder, or else a folder derived from
 * the executable's location. find_ngspice_library_dirs collects every hit instead. Executables are
 * looked up at fixed paths first and then through `which`.
 */
#include "simulator/discovery/simulators.hpp"

#include <algorithm>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "simulator/child/process.hpp"
#include "simulator/paths.hpp"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

// An absolute candidate below the search root; anything else as written.
std::string rooted(const fs::path& root, std::string_view candidate) {
  // Trailing slashes are dropped from root, so no slash is doubled. Root "/" strips to "", leaving
  // the candidate unchanged; root "/tmp/t/" turns "/usr/local/bin/ngspice" into
  // "/tmp/t/usr/local/bin/ngspice".
  if (candidate.empty() || candidate.front() != '/') return std::string(candidate);
  std::string r = root.native();
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + std::string(candidate);
}

// Only the "~/" form counts; "~" alone or "~name/..." is treated as an ordinary relative path.
bool is_home_candidate(std::string_view c) { return c.size() >= 2 && c.substr(0, 2) == "~/"; }

enum class WithoutHome { as_written, pass_over };

// The path a folder search tests for one candidate, or nothing to go on.
std::optional<fs::path> candidate_path(std::string_view candidate, const fs::path& root, WithoutHome without_home) {
  if (is_home_candidate(candidate)) {
    if (auto p = expand_home_path(candidate)) return p;
    if (without_home == WithoutHome::pass_over) return std::nullopt;
    // The literal "~/..." is kept, which resolves against the current folder.
    return fs::path(std::string(candidate));
  }
  // Any star goes to expand_wildcard_path, which gives nothing for two or more stars.
  if (candidate.find('*') != std::string_view::npos) return expand_wildcard_path(candidate, root);
  return fs::path(rooted(root, candidate));
}

std::optional<fs::path> derived(const std::optional<std::string>& exe, std::initializer_list<std::string_view> parts) {
  if (!exe) return std::nullopt;
  // The parts are joined onto the folder that grandparent returns for the executable path, for
  // example "share", "ngspice" and "scripts" for ngspice.
  auto g = grandparent(fs::path(*exe));
  if (!g) return std::nullopt;
  fs::path p = *g;
  for (auto part : parts) p = join_path(p, part);
  return p;
}

// The first candidate that is a folder, else the folder beside the executable
// when it exists. The executable is looked for only when no candidate is a folder.
template <std::size_t N>
std::optional<fs::path> first_library_dir(std::string_view simulator, const std::array<std::string_view, N>& candidates,
                                          const fs::path& root, std::optional<std::string> (*find_exe)(const fs::path&),
                                          std::initializer_list<std::string_view> beside_exe) {
  for (auto candidate : candidates) {
    auto p = candidate_path(candidate, root, WithoutHome::as_written);
    // Candidates must be folders, while the derived path below only needs to exist.
    if (p && is_folder(*p)) {
      log::simulator().info("Found {} library directory: {}", simulator, display_path(*p));
      return p;
    }
  }
  // find_exe, with its search and log lines, runs only when no candidate was a folder.
  if (auto p = derived(find_exe(root), beside_exe); p && path_exists(*p)) {
    log::simulator().info("Found {} library directory relative to exe: {}", simulator, display_path(*p));
    return p;
  }
  log::simulator().warn("Could not find {} library directory", simulator);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_in_search_path(const std::string& name) {
  // search_path lets `which` itself be found through PATH. null_stdin keeps the child from reading
  // input.
  auto out = run_child("which", {name}, {.search_path = true, .null_stdin = true});
  // Gives nothing both when the child cannot be run and when it exits with a failure.
  if (!out.ok() || !out->success()) return std::nullopt;
  std::string text = utf8_lossy(out->stdout_bytes);
  // Trimming removes the newline that `which` prints after the path.
  std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<fs::path> expand_home_path(std::string_view candidate) {
  if (!is_home_candidate(candidate)) return std::nullopt;
  auto home = home_folder();
  if (!home) return std::nullopt;
  // substr(2) drops the "~/", so "~/" alone yields the home folder joined with an empty part.
  return join_path(*home, candidate.substr(2));
}

std::optional<fs::path> expand_wildcard_path(std::string_view pattern, const fs::path& root) {
  std::size_t star = pattern.find('*');
  // No star, or more than one star, gives nothing.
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
  // Only the greatest folder is tried; another folder is not tried when it lacks the suffix.
  if (!path_exists(result)) return std::nullopt;
  return result;
}

std::optional<std::string> find_ltspice(const fs::path& root) {
  std::string fixed = rooted(root, kLtspiceExecutable);
  // A single fixed path, then PATH. Unlike find_ngspice, nothing is logged here.
  if (path_exists(fixed)) return fixed;
  return find_in_search_path("ltspice");
}

std::optional<std::string> find_ngspice(const fs::path& root) {
  // The first existing path in array order wins.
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
  return first_library_dir("LTspice", kLtspiceLibraryDirs, root, find_ltspice, {"Resources", "lib"});
}

std::optional<fs::path> find_ngspice_library_dir(const fs::path& root) {
  return first_library_dir("ngspice", kNgspiceLibraryDirs, root, find_ngspice, {"share", "ngspice", "scripts"});
}

std::vector<fs::path> find_ngspice_library_dirs(const fs::path& root) {
  std::vector<fs::path> dirs;
  for (auto candidate : kNgspiceLibraryDirs) {
    // pass_over drops "~/" candidates when there is no home folder, rather than trying them as
    // relative paths.
    auto p = candidate_path(candidate, root, WithoutHome::pass_over);
    if (p && is_folder(*p)) dirs.push_back(std::move(*p));
  }
  // Unlike first_library_dir, the executable is always searched for here.
  auto exe = find_ngspice(root);
  for (std::string_view last : {"scripts", "lib"}) {
    auto p = derived(exe, {"share", "ngspice", last});
    if (!p || !path_exists(*p)) continue;
    // Deduplicated with same_path, since a derived folder such as
    // /opt/homebrew/share/ngspice/scripts can also be a listed candidate.
    bool listed = std::any_of(dirs.begin(), dirs.end(), [&](const fs::path& d) { return same_path(d, *p); });
    if (!listed) dirs.push_back(std::move(*p));
  }
  log::simulator().info("Found {} ngspice library directories", dirs.size());
  return dirs;
}

}  // namespace sorvane
