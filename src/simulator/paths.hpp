#pragma once
// Path and folder helpers shared by the simulator's jobs.
// Paths are taken textually: nothing here resolves symbolic links except the
// two tests, which follow them as the system's file-status query does.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

// HOME when set and not empty, else the user database entry of the real user.
std::optional<std::filesystem::path> home_folder();

// Both follow symbolic links; a failing query means no.
bool path_exists(const std::filesystem::path& p);
bool is_folder(const std::filesystem::path& p);

// The entry names of a folder in the order the system lists them (never "."
// or ".."); nothing when it cannot be listed.
std::optional<std::vector<std::string>> list_folder(const std::filesystem::path& folder);

// Appends one "/" unless `base` already ends with one (or is empty).
std::filesystem::path join_path(const std::filesystem::path& base, std::string_view relative);

// A path text split at "/": empty parts (repeated or trailing "/") and inner
// "." vanish; a leading "." of a relative path stays, as it changes nothing
// but is a part.
struct PathParts {
  bool absolute = false;
  std::vector<std::string_view> parts;
};
PathParts path_parts(std::string_view path);

// Equal part by part: repeated or trailing "/" and inner "." do not matter.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The path with its last two components removed, taken textually; nothing
// when fewer than two components sit below the root.
std::optional<std::filesystem::path> grandparent(const std::filesystem::path& p);

// The path the system gives the file open as `fd`, links resolved: nothing
// when it has none that leads to it from the root (removed, or unreachable).
std::optional<std::filesystem::path> path_of_descriptor(int fd);

// Path text with bytes that are not UTF-8 replaced, for log lines.
std::string display_path(const std::filesystem::path& p);

}  // namespace sorvane
