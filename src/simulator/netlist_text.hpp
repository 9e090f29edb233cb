#pragma once
// Small text helpers shared by the two runs: line splitting, Unicode
// lower-casing and the numeric-character test used on simulator output.

#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

// Lines end at "\n"; one "\r" right before it goes with it. Text after the
// last "\n" is a line only when not empty; an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

std::string join_lines(const std::vector<std::string>& lines);

// Unicode lower-casing of UTF-8 text (malformed bytes become U+FFFD).
std::string to_lower_unicode(std::string_view utf8);

// True when some character is in a Unicode number category (Nd, Nl, No).
bool has_numeric_char(std::string_view utf8);

// Unicode white space trimmed from both ends, as an owned text.
std::string trimmed(std::string_view utf8);

// The netlist's end: ".end" in any letter case, white space around it.
bool is_end_line(std::string_view line);

}  // namespace sorvane
