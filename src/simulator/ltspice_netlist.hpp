#pragma once
// The LTspice run's netlist rewriting: the library lines it looks for and
// the directives it adds before the ".end" line.

#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

struct LibraryLine {
  std::string matched;       // everything the search matched, blank lines around it included
  std::string path_text;     // the argument with surrounding quotes removed
  std::string file_name;     // its last component when that is an ordinary name, else path_text
  std::size_t position = 0;  // where `matched` starts in the netlist
};

// ".include"/".lib" lines (any letter case) in order of position.
std::vector<LibraryLine> find_library_lines(std::string_view netlist);

// The last component of a path text when that is an ordinary name, else the
// whole text.
std::string library_file_name(std::string_view path_text);

// Splits into lines, adds ".backanno", ".save all" and ".options
// plotwinsize=N" before the first ".end" line (each only when the netlist
// does not mention it already; nothing without an end line), and joins with
// "\n". N is 128 for the quality "fast", else 0.
std::string add_ltspice_directives(std::string_view netlist, std::string_view waveform_quality);

}  // namespace sorvane
