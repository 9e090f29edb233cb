#pragma once
// ngspice runs control commands from any file a netlist pulls in, so the
// files named by include lines are checked like the netlist itself.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane {

// A line that ngspice would run as a control command: trimmed, it begins
// with ".control", ".endc" or "*#" in any letter case, or it is the first
// line of its file and begins with "*ng_script".
bool is_control_line(std::string_view line, bool first_line);

// The file an include line names (".include", ".inc" or ".lib" in any letter
// case, then the path: quoted, or bare up to the next blank), or nothing.
std::optional<std::string> include_argument(std::string_view line);

// Follows the include lines of `netlist`, whose own file lies in
// `netlist_folder`, into the files they name and on into theirs, each file
// once. A path is tried as written ("~/" is the home folder), then relative
// to the folder of the file that names it. Only regular files are opened;
// one that cannot be found or read is left to ngspice. Returns the first file
// holding a control line.
std::optional<std::filesystem::path> included_control_block(std::string_view netlist,
                                                            const std::filesystem::path& netlist_folder);

}  // namespace sorvane
