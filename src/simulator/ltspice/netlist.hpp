#pragma once
// The LTspice run's netlist rewriting: the library lines it looks for and
// the directives it adds before the ".end" line.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace sorvane {

struct LibraryLine {
  std::string matched;       // everything the search matched, blank lines around it included
  std::string path_text;     // the argument with surrounding quotes removed
  std::string file_name;     // its last component when that is an ordinary name, else path_text
  std::size_t position = 0;  // where `matched` starts in the netlist
};

// ".include"/".lib" lines (any letter case) in order of position.
std::vector<LibraryLine> find_library_lines(std::string_view netlist);

// The same lines one at a time, without a list of them (a page may send
// millions); `f` returns false to stop.
void for_each_library_line(std::string_view netlist, const std::function<bool(const LibraryLine&)>& f);

// The last component of a path text when that is an ordinary name, else the
// whole text.
std::string library_file_name(std::string_view path_text);

// Splits into lines, adds ".backanno", ".save all" and ".options
// plotwinsize=N" before the first ".end" line (each only when the netlist
// does not mention it already; nothing without an end line), and joins with
// "\n". N is 128 for the quality "fast", else 0.
std::string add_ltspice_directives(std::string_view netlist, std::string_view waveform_quality);

// The same text written to the file at `path` line by line, never whole in memory.
Result<Ok> write_with_ltspice_directives(const std::filesystem::path& path, std::string_view netlist,
                                         std::string_view waveform_quality);

}  // namespace sorvane
