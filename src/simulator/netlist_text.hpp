#pragma once
// Small text helpers shared by the two runs: line splitting, Unicode
// lower-casing and the numeric-character test used on simulator output.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

// Lines end at "\n"; one "\r" right before it goes with it. Text after the
// last "\n" is a line only when not empty; an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// The lines of split_lines one at a time, for texts with millions of them.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next();
  // Where the line that next() gives starts.
  std::size_t position() const { return start_; }

 private:
  std::string_view text_;
  std::size_t start_ = 0;
};

std::string join_lines(const std::vector<std::string>& lines);

// Unicode lower-casing of UTF-8 text (malformed bytes become U+FFFD).
std::string to_lower_unicode(std::string_view utf8);

// For each of `needles` (lower-case texts), whether
// to_lower_unicode(utf8) contains it; the lower-cased text is never whole.
std::vector<bool> lower_case_contains(std::string_view utf8, std::span<const std::string_view> needles);

// True when some character is in a Unicode number category (Nd, Nl, No).
bool has_numeric_char(std::string_view utf8);

// Unicode white space trimmed from both ends, as an owned text.
std::string trimmed(std::string_view utf8);

// The netlist's end: ".end" in any letter case, white space around it.
bool is_end_line(std::string_view line);

}  // namespace sorvane
