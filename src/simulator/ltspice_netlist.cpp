/*
 * Finds ".include"/".lib" lines in a netlist and adds LTspice directives before its ".end" line.
 * find_library_lines scans with one case-insensitive, multi-line RE2 pattern and records each
 * match's text, position, unquoted argument and file name. library_file_name reduces a path to its
 * last component. add_ltspice_directives works on split lines and rejoins them.
 */
#include "simulator/ltspice_netlist.hpp"

#include <re2/re2.h>

#include "simulator/netlist_text.hpp"
#include "simulator/paths.hpp"

namespace sorvane {
namespace {

// RE2's \s is ASCII only; library lines may be surrounded by any Unicode
// white space, so the class is spelled out.
#define SORVANE_WS                                                                                      \
  "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}" \
  "\\x{3000}]"

const RE2& library_line_pattern() {
  // "^" and "$" match at line boundaries. The lazy argument leaves trailing white space out of
  // group 1. Leading and trailing white-space runs may cross line feeds, which is how blank lines
  // join the match. Compiled once on first use.
  static const RE2 re("(?im)^" SORVANE_WS "*\\.(?:include|lib)" SORVANE_WS "+(.+?)" SORVANE_WS "*$");
  return re;
}

#undef SORVANE_WS

}  // namespace

std::string library_file_name(std::string_view path_text) {
  const auto parts = path_parts(path_text).parts;
  // For "models/opamp.lib" the result is "opamp.lib". For "../.." or an empty text, the whole text
  // is returned unchanged.
  if (parts.empty() || parts.back() == "." || parts.back() == "..") return std::string(path_text);
  return std::string(parts.back());
}

std::vector<LibraryLine> find_library_lines(std::string_view netlist) {
  std::vector<LibraryLine> found;
  const RE2& re = library_line_pattern();
  std::size_t pos = 0;
  re2::StringPiece groups[2];
  const re2::StringPiece text(netlist.data(), netlist.size());
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    LibraryLine line;
    line.matched.assign(groups[0].data(), groups[0].size());
    std::string_view arg(groups[1].data(), groups[1].size());
    // Strips runs of either quote character from both ends independently: "\"a.lib'" becomes
    // "a.lib". An argument made only of quotes becomes empty.
    std::size_t b = arg.find_first_not_of("\"'");
    std::size_t e = arg.find_last_not_of("\"'");
    line.path_text = b == std::string_view::npos ? std::string() : std::string(arg.substr(b, e - b + 1));
    line.file_name = library_file_name(line.path_text);
    line.position = static_cast<std::size_t>(groups[0].data() - text.data());
    found.push_back(std::move(line));
    std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    // Resumes after the match; the pos + 1 branch guarantees progress even if a match ended at the
    // start.
    pos = end > pos ? end : pos + 1;
  }
  return found;
}

std::string add_ltspice_directives(std::string_view netlist, std::string_view waveform_quality) {
  std::vector<std::string> lines;
  for (auto l : split_lines(netlist)) lines.emplace_back(l);
  // Lower-cased once for the mention check. A mention anywhere, even inside a comment line,
  // suppresses that directive.
  const std::string low = to_lower_unicode(netlist);
  const std::string window = std::string(".options plotwinsize=") + (waveform_quality == "fast" ? "128" : "0");
  const std::pair<std::string_view, std::string> directives[] = {
      {".backanno", ".backanno"}, {".save", ".save all"}, {".options plotwinsize", window}};
  for (const auto& [mention, line] : directives) {
    if (low.find(mention) != std::string::npos) continue;
    // Inserting at the end line's index pushes ".end" down. For ["R1 1 0 1k", ".end"] with quality
    // "fast", the result is R1, ".backanno", ".save all", ".options plotwinsize=128", ".end".
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (is_end_line(lines[i])) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), line);
        break;
      }
    }
  }
  // Rejoined with "\n" only, so CRLF line ends come out as LF.
  return join_lines(lines);
}

}  // namespace sorvane
