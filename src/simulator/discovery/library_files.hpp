#pragma once
// Bounded walks over a model-library folder. Symbolic links to folders are
// followed (the depth bounds a link loop); folders that cannot be listed and
// entries that cannot be read are passed over silently.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "simulator/paths.hpp"

namespace sorvane {

// Looks for `name` in `folder` and its subfolders (depth below 5), the direct
// test first, then the subfolders in listing order, depth-first. Returns the
// folder it was found in joined with `name` as given.
std::optional<std::filesystem::path> find_file_recursive(const std::filesystem::path& folder, std::string_view name,
                                                         unsigned depth = 0);

// What find_file_recursive finds under one folder, for every name, with the
// folder walked a single time (the same folders, depth and order). The file
// system may answer for a name that a folder does not list (a volume that
// ignores letter case, a folder that can be searched but not listed): such
// folders, and every folder for a name with letters beyond ASCII, are asked
// about the name, in the search's order, before the one that lists it.
class LibraryIndex {
 public:
  // Whether a path names anything; tests put in a file system of their own.
  using Exists = std::function<bool(const std::filesystem::path&)>;

  explicit LibraryIndex(const std::filesystem::path& folder, Exists exists = path_exists);
  std::optional<std::filesystem::path> find(std::string_view name) const;

 private:
  struct Folder {
    std::filesystem::path path;
    bool answers_unlisted;  // not listed, or answers for a listed name in another case
  };
  void walk(const std::filesystem::path& folder, unsigned depth);
  bool answers_in_other_case(const std::filesystem::path& folder, const std::vector<std::string>& entries,
                             const std::string* sample) const;

  Exists exists_;
  std::vector<Folder> folders_;                          // in the order the search tests them
  std::unordered_map<std::string, std::size_t> listed_;  // a name and the first folder listing it
};

// Append the names (no folder part) of the library files found in `folder`
// and its subfolders down to depth 3, in walk order, repeats kept.
void collect_ngspice_libraries(const std::filesystem::path& folder, std::vector<std::string>& names,
                               unsigned depth = 0);
void collect_ltspice_libraries(const std::filesystem::path& folder, std::vector<std::string>& names,
                               unsigned depth = 0);

}  // namespace sorvane
