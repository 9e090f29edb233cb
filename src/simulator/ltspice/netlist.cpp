/*
 * Finds .include and .lib lines in netlist text, and adds LTspice directives before the first end
 * line. for_each_library_line scans regex matches and strips quotes from the argument. It takes
 * the last path part as the file name and stops early when the callback returns false.
 * with_ltspice_directives feeds lines to a sink, so the same steps build a string or stream
 * through a FileWriter without joining the text in memory.
 */
#include "simulator/ltspice/netlist.hpp"

#include <re2/re2.h>

#include <array>

#include "simulator/files.hpp"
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
  // (?i) also matches ".INCLUDE"; (?m) makes ^ and $ work per line. The lazy group and the
  // trailing class keep trailing white space out. For example, `  .lib "m/d.lib"  ` captures
  // `"m/d.lib"`.
  static const RE2 re("(?im)^" SORVANE_WS "*\\.(?:include|lib)" SORVANE_WS "+(.+?)" SORVANE_WS "*$");
  return re;
}

#undef SORVANE_WS

// The netlist's lines with the directives it lacks before its first ".end"
// line, handed to `out` piece by piece and joined with "\n".
template <class Out>
void with_ltspice_directives(std::string_view netlist, std::string_view waveform_quality, Out&& out) {
  // "fast" gives plotwinsize=128 and any other value gives 0.
  const std::string window = std::string(".options plotwinsize=") + (waveform_quality == "fast" ? "128" : "0");
  constexpr std::array<std::string_view, 3> mentions = {".backanno", ".save", ".options plotwinsize"};
  const std::array<std::string_view, 3> directives = {".backanno", ".save all", window};
  // Directive k is added only where mentioned[k] is false; a ".save" mention also covers ".save
  // all".
  const std::vector<bool> mentioned = lower_case_contains(netlist, mentions);
  bool first = true;
  auto line_out = [&](std::string_view line) {
    // Lines are joined by "\n", with no newline after the last line.
    if (!first) out("\n");
    first = false;
    out(line);
  };
  bool added = false;
  LineReader lines(netlist);
  while (const auto line = lines.next()) {
    // The directives are added once, before the first end line only; a netlist with no end line
    // gets none.
    if (!added && is_end_line(*line)) {
      added = true;
      for (std::size_t k = 0; k < directives.size(); ++k) {
        if (!mentioned[k]) line_out(directives[k]);
      }
    }
    line_out(*line);
  }
}

}  // namespace

std::string library_file_name(std::string_view path_text) {
  const auto parts = path_parts(path_text).parts;
  // "../models/d.lib" gives "d.lib", while a path ending in ".." or "." is returned whole.
  if (parts.empty() || parts.back() == "." || parts.back() == "..") return std::string(path_text);
  return std::string(parts.back());
}

std::vector<LibraryLine> find_library_lines(std::string_view netlist) {
  std::vector<LibraryLine> found;
  for_each_library_line(netlist, [&](const LibraryLine& line) {
    found.push_back(line);
    return true;
  });
  return found;
}

void for_each_library_line(std::string_view netlist, const std::function<bool(const LibraryLine&)>& f) {
  const RE2& re = library_line_pattern();
  std::size_t pos = 0;
  re2::StringPiece groups[2];
  const re2::StringPiece text(netlist.data(), netlist.size());
  // The bound `pos <= text.size()` still lets a match be tried at the very end of the text.
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    LibraryLine line;
    line.matched.assign(groups[0].data(), groups[0].size());
    std::string_view arg(groups[1].data(), groups[1].size());
    // Runs of quotes are stripped from both ends, so "'x'" gives x and an argument made only of
    // quotes gives an empty path.
    std::size_t b = arg.find_first_not_of("\"'");
    std::size_t e = arg.find_last_not_of("\"'");
    line.path_text = b == std::string_view::npos ? std::string() : std::string(arg.substr(b, e - b + 1));
    line.file_name = library_file_name(line.path_text);
    line.position = static_cast<std::size_t>(groups[0].data() - text.data());
    if (!f(line)) return;
    std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    // Moves past the match, stepping one byte when the match is empty so the loop always advances.
    pos = end > pos ? end : pos + 1;
  }
}

std::string add_ltspice_directives(std::string_view netlist, std::string_view waveform_quality) {
  std::string out;
  with_ltspice_directives(netlist, waveform_quality, [&](std::string_view piece) { out.append(piece); });
  return out;
}

Result<Ok> write_with_ltspice_directives(const std::filesystem::path& path, std::string_view netlist,
                                         std::string_view waveform_quality) {
  auto file = FileWriter::create(path);
  if (!file) return fail(std::move(file).error());
  with_ltspice_directives(netlist, waveform_quality, [&](std::string_view piece) { file->append(piece); });
  return file->finish();
}

}  // namespace sorvane
