#pragma once
// The LTspice run's library handling: library lines made usable from the
// run's working folder, copying files into it where it can.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace sorvane {

// The agent's own resource folder: <exe folder>/../Resources, then
// "resources" in the current folder, then <exe folder>/resources; the first
// that exists.
std::optional<std::filesystem::path> find_agent_resource_dir();

struct LibrarySources {
  std::optional<std::filesystem::path> library_dir;   // LTspice's model-library folder
  std::optional<std::filesystem::path> resource_dir;  // the agent's resource folder
};

// Returns the netlist with the library lines rewritten; files found are
// copied into `work_folder`. Fails only when a bundled library cannot be
// copied.
Result<std::string> rewrite_library_lines(std::string_view netlist, const LibrarySources& sources,
                                          const std::filesystem::path& work_folder);

// The same, without a copy of the netlist when no line changes: nothing then.
Result<std::optional<std::string>> rewritten_library_lines(std::string_view netlist, const LibrarySources& sources,
                                                           const std::filesystem::path& work_folder);

}  // namespace sorvane
