/*
 * Finds model-library files by bounded walks over a folder tree. find_file_recursive tests a name
 * directly in a folder and then searches its subfolders depth-first. LibraryIndex walks the tree
 * once. It records the folders in that same test order and, for each entry name, the first folder
 * that lists it. find() then asks the earlier folders that may answer for names they do not list,
 * before falling back to the listing folder. collect walks to a shallower depth with a
 * per-simulator rule and appends the bare names that pass.
 */
#include "simulator/discovery/library_files.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "simulator/paths.hpp"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

// Depths 0 to 4 are searched, so five levels in all.
constexpr unsigned kFindDepthLimit = 5;     // searched while below this
// Depths 0 to 3 are walked, so four levels in all.
constexpr unsigned kCollectDepthLimit = 3;  // walked while not above this

// Compared ignoring ASCII case, so "MODELS.LIB" passes on "lib".
constexpr std::array<std::string_view, 7> kNgspiceExtensions = {"lib", "mod", "inc", "sub", "cir", "spi", "sp"};
constexpr std::array<std::string_view, 4> kLtspiceExtensions = {"lib", "sub", "mod", "inc"};

// The text after the last "."; none without a "." or when the only one leads.
std::optional<std::string_view> extension_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // Examples: "a.lib" gives "lib", ".spicerc" gives nothing, and "a." gives an empty extension
  // that matches no list entry.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

template <std::size_t N>
bool has_extension_in(std::string_view name, const std::array<std::string_view, N>& extensions, bool& has_extension) {
  auto ext = extension_of(name);
  // Set even when the extension is not in the list, so the caller can tell a wrong extension from
  // a missing one.
  has_extension = ext.has_value();
  if (!ext) return false;
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](std::string_view e) { return equals_ascii_nocase(*ext, e); });
}

bool is_ngspice_library(std::string_view name) {
  bool has_extension = false;
  if (has_extension_in(name, kNgspiceExtensions, has_extension)) return true;
  if (has_extension) return false;
  // Reached only for names with no usable extension, such as "spinit" or ".spicerc" (its only dot
  // leads). Unlike the extension test, this check is case-sensitive.
  return name.starts_with("spinit") || name.ends_with("rc");
}

bool is_ltspice_library(std::string_view name) {
  bool has_extension = false;
  // LTspice has no rule for names without an extension.
  return has_extension_in(name, kLtspiceExtensions, has_extension);
}

template <class Rule>
void collect(const fs::path& folder, std::vector<std::string>& names, unsigned depth, Rule is_library) {
  // A call at depth 3 still adds its files, but its subfolders, at depth 4, return at once.
  if (depth > kCollectDepthLimit) return;
  auto entries = list_folder(folder);
  if (!entries) return;
  for (const auto& name : *entries) {
    fs::path entry = join_path(folder, name);
    // A subfolder is walked before the siblings listed after it, which gives the walk order. A
    // folder is never added itself, even when its name fits the rule.
    if (is_folder(entry)) {
      collect(entry, names, depth + 1, is_library);
    } else if (is_library(name)) {
      names.push_back(utf8_lossy(name));
    }
  }
}

}  // namespace

std::optional<fs::path> find_file_recursive(const fs::path& folder, std::string_view name, unsigned depth) {
  // The same bound as LibraryIndex::walk, so both cover the same folders.
  if (depth >= kFindDepthLimit) return std::nullopt;
  fs::path direct = join_path(folder, name);
  // Each folder is tested before its subfolders, so a folder wins over its descendants. An earlier
  // sibling's whole subtree wins over a later sibling. The test needs no listing, so a folder that
  // cannot be listed can still give the name.
  if (path_exists(direct)) return direct;
  auto entries = list_folder(folder);
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    fs::path sub = join_path(folder, entry);
    if (!is_folder(sub)) continue;
    if (auto found = find_file_recursive(sub, name, depth + 1)) return found;
  }
  return std::nullopt;
}

namespace {

char flip_case(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

bool has_ascii_letter(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return flip_case(c) != c; });
}

bool has_non_ascii(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

// exists_ is declared before folders_ and set before walk runs, since walk calls it.
LibraryIndex::LibraryIndex(const fs::path& folder, Exists exists) : exists_(std::move(exists)) { walk(folder, 0); }

void LibraryIndex::walk(const fs::path& folder, unsigned depth) {
  if (depth >= kFindDepthLimit) return;
  // Searched for every name, even when it cannot be listed; its own entries
  // come before anything further down.
  const std::size_t place = folders_.size();
  // Pushed before listing, so a folder that cannot be listed keeps answers_unlisted true. place
  // keeps this folder ahead of its subfolders, the same pre-order in which find_file_recursive
  // tests folders.
  folders_.push_back({folder, true});
  auto entries = list_folder(folder);
  if (!entries) return;
  std::vector<fs::path> subfolders;
  const std::string* sample = nullptr;  // an entry with a letter, to see how the folder treats case
  for (const auto& name : *entries) {
    fs::path entry = join_path(folder, name);
    // Entries that exists_ rejects are neither indexed nor descended into.
    if (!exists_(entry)) continue;
    // try_emplace keeps the first folder in walk order, matching the first hit of
    // find_file_recursive.
    listed_.try_emplace(name, place);
    // sample points into *entries, which stays alive until answers_in_other_case is called below.
    if (!sample && has_ascii_letter(name)) sample = &name;
    if (is_folder(entry)) subfolders.push_back(std::move(entry));
  }
  folders_[place].answers_unlisted = answers_in_other_case(folder, *entries, sample);
  for (const auto& sub : subfolders) walk(sub, depth + 1);
}

bool LibraryIndex::answers_in_other_case(const fs::path& folder, const std::vector<std::string>& entries,
                                         const std::string* sample) const {
  // When entries exist but none holds a letter, case cannot be probed and the folder is treated as
  // answering. An empty listing gives false.
  if (!sample) return !entries.empty();  // nothing to tell by: asked like a folder that is not listed
  std::string flipped = *sample;
  // For example, "Diodes.lib" becomes "dIODES.LIB".
  std::transform(flipped.begin(), flipped.end(), flipped.begin(), flip_case);
  // Two names that differ only in case cannot share a folder that ignores case.
  if (std::find(entries.begin(), entries.end(), flipped) != entries.end()) return false;
  // An unlisted flipped name that still exists shows that the volume ignores case.
  return exists_(join_path(folder, flipped));
}

std::optional<fs::path> LibraryIndex::find(std::string_view name) const {
  auto it = listed_.find(std::string(name));
  // When no folder lists the name, lister equals folders_.size() and every candidate folder is
  // probed.
  const std::size_t lister = it == listed_.end() ? folders_.size() : it->second;
  // A volume may also not mind how an accented letter is composed.
  const bool any_folder = has_non_ascii(name);
  for (std::size_t i = 0; i < lister; ++i) {
    // Only folders flagged answers_unlisted are probed, except for non-ASCII names, for which
    // every earlier folder is probed.
    if (!any_folder && !folders_[i].answers_unlisted) continue;
    fs::path candidate = join_path(folders_[i].path, name);
    if (exists_(candidate)) return candidate;
  }
  if (lister == folders_.size()) return std::nullopt;
  // Returned without a call to exists_, because the listing already showed the name there.
  return join_path(folders_[lister].path, name);
}

void collect_ngspice_libraries(const fs::path& folder, std::vector<std::string>& names, unsigned depth) {
  collect(folder, names, depth, is_ngspice_library);
}

void collect_ltspice_libraries(const fs::path& folder, std::vector<std::string>& names, unsigned depth) {
  collect(folder, names, depth, is_ltspice_library);
}

}  // namespace sorvane
