#pragma once
// Bounded walks over a model-library folder. Symbolic links to folders are
// followed (the depth bounds a link loop); folders that cannot be listed and
// entries that cannot be read are passed over silently.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sorvane {

// Looks for `name` in `folder` and its subfolders (depth below 5), the direct
// test first, then the subfolders in listing order, depth-first. Returns the
// folder it was found in joined with `name` as given.
std::optional<std::filesystem::path> find_file_recursive(const std::filesystem::path& folder, std::string_view name,
                                                         unsigned depth = 0);

// What find_file_recursive would find under one folder, for every name at
// once: the folder is walked a single time (the same depth and order), so a
// netlist with many library lines costs one walk. Entries of folders that
// cannot be listed are not known to it.
class LibraryIndex {
 public:
  explicit LibraryIndex(const std::filesystem::path& folder);
  std::optional<std::filesystem::path> find(std::string_view name) const;

 private:
  void walk(const std::filesystem::path& folder, unsigned depth);
  std::unordered_map<std::string, std::filesystem::path> paths_;
};

// Append the names (no folder part) of the library files found in `folder`
// and its subfolders down to depth 3, in walk order, repeats kept.
void collect_ngspice_libraries(const std::filesystem::path& folder, std::vector<std::string>& names,
                               unsigned depth = 0);
void collect_ltspice_libraries(const std::filesystem::path& folder, std::vector<std::string>& names,
                               unsigned depth = 0);

}  // namespace sorvane
