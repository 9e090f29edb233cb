#pragma once
// Finding the simulators' executables and their model-library folders. Every
// call searches the disk again; nothing is cached and nothing fails: a search
// gives a path or nothing and reports its outcome only in the log.
//
// Every absolute candidate is looked up below `root`, which the program leaves
// at "/"; tests point it at a fake tree. Paths printed by `which`, the home
// folder and the relative forms of the "~/" candidates are taken as they are.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

inline constexpr std::string_view kLtspiceExecutable = "/Applications/LTspice.app/Contents/MacOS/LTspice";

inline constexpr std::array<std::string_view, 3> kNgspiceExecutables = {
    "/opt/homebrew/bin/ngspice",
    "/usr/local/bin/ngspice",
    "/opt/local/bin/ngspice",
};

inline constexpr std::array<std::string_view, 3> kLtspiceLibraryDirs = {
    "/Applications/LTspice.app/Contents/Resources/lib",
    "~/Library/Application Support/LTspice/lib",
    "~/Documents/LTspiceXVII/lib",
};

inline constexpr std::array<std::string_view, 12> kNgspiceLibraryDirs = {
    "/opt/homebrew/share/ngspice/scripts",
    "/usr/local/share/ngspice/scripts",
    "/opt/local/share/ngspice/scripts",
    "/opt/homebrew/Cellar/ngspice/*/share/ngspice/scripts",
    "~/ngspice/lib",
    "~/ngspice/models",
    "~/.ngspice/lib",
    "~/.ngspice/models",
    "~/Documents/ngspice/lib",
    "~/Documents/ngspice/models",
    "/usr/local/share/ngspice/lib",
    "/opt/homebrew/share/ngspice/lib",
};

// `which <name>`: its trimmed output when it exits 0 with a non-blank output.
std::optional<std::string> find_in_search_path(const std::string& name);

// The executables.
std::optional<std::string> find_ltspice(const std::filesystem::path& root = "/");
std::optional<std::string> find_ngspice(const std::filesystem::path& root = "/");

// The model-library folders.
std::optional<std::filesystem::path> find_ltspice_library_dir(const std::filesystem::path& root = "/");
std::optional<std::filesystem::path> find_ngspice_library_dir(const std::filesystem::path& root = "/");
std::vector<std::filesystem::path> find_ngspice_library_dirs(const std::filesystem::path& root = "/");

// A pattern with exactly one "*": the greatest (byte order) folder name at the
// star, joined with the rest, when that exists.
std::optional<std::filesystem::path> expand_wildcard_path(std::string_view pattern,
                                                          const std::filesystem::path& root = "/");

// "~/rest" inside the home folder, or nothing without a home folder.
std::optional<std::filesystem::path> expand_home_path(std::string_view candidate);

}  // namespace sorvane
