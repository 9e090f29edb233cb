#pragma once
// The lines of a netlist and of the files it includes as ngspice reads them,
// so the agent checks exactly what ngspice sees: every "\r" is dropped
// wherever it stands, a NUL ends the text of its line, and the netlist's
// first line (the title) is read only up to kTitleBytes bytes, the rest of
// that line becoming a line of its own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane {

inline constexpr std::size_t kTitleBytes = 4999;

// The blanks ngspice passes over before a line's control mark or directive.
inline bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }
// The blanks around an include line's path: also form feed and vertical tab.
inline bool is_gap(char c) { return is_space_or_tab(c) || c == '\f' || c == '\v'; }

// The netlist as ngspice reads it, its lines joined with "\n": the text the
// agent checks and writes.
std::string ngspice_netlist_text(std::string_view netlist);
// The same in the netlist's own buffer, which it never outgrows but by the
// one line break of a long title's cut.
void make_ngspice_netlist_text(std::string& netlist);

// True when ngspice_netlist_text(netlist) is the netlist itself (no "\r", no
// NUL, a title within kTitleBytes), so that no copy of it is needed.
bool ngspice_reads_as_is(std::string_view netlist);

// "ng_script" in any letter case anywhere in the text: ngspice takes a deck
// whose title reads "*ng_script" as a command script, and its rewrites can
// give that title to other lines.
bool mentions_ng_script(std::string_view text);

// A line that ngspice would run, or could come to run, as a control command:
//  - after leading white space it begins with ".control" or ".endc" in any
//    letter case;
//  - after leading spaces and tabs (or any white space) its second character
//    is "#" (a multi-byte character counts as one): ngspice writes a "*" over
//    the first character of many lines before it looks for "*#", so any such
//    line may become one. Only the banners "*#" followed by blanks alone and
//    "*##..." run nothing;
//  - it mentions "ng_script".
bool is_control_line(std::string_view line);

// Reads the file named by an include line (".inc..." or ".lib..." in any
// letter case) one character at a time, the way ngspice parses it, so a line
// of any length needs no more memory than its path.
//  - ".include": the line ends at ";", at "//" and at a "$" after a blank; the
//    path, after the directive and blanks (space, tab, form feed, vertical
//    tab), is quoted with " or ' up to the same quote, or runs to the next
//    blank.
//    A "$" after a comma ends the line too, and the comma stays in the path.
//  - ".lib": no comment marks; quotes count as blanks around the path. Only a
//    line with a second word (the section) names a library; with one word it
//    opens a section and names no file.
class IncludeLine {
 public:
  enum class Kind { unknown, include, lib };

  void put(char c);
  // The path named, once the whole line was put; nothing when the line is no
  // include line, names no path, or names one too long to open.
  std::optional<std::string> path() const;
  // What the directive is, once its first four characters were put.
  Kind kind() const { return kind_; }
  // Nothing more of the line can change path().
  bool settled() const { return state_ == State::done; }
  void reset() { *this = IncludeLine(); }

 private:
  enum class State { lead, directive, gap, quoted, token, section, done };
  bool is_blank(char c) const;
  bool cut_here(char c);
  void finish_path();
  void add_to_path(char c);

  State state_ = State::lead;
  Kind kind_ = Kind::unknown;
  std::string directive_;
  std::string path_;
  char quote_ = 0;
  char previous_ = 0;
  bool has_path_ = false;
  bool has_section_ = false;
  bool too_long_ = false;
};

struct IncludeTarget {
  std::string path;
  bool library = false;  // named by ".lib"
};

// The file an include line names (see IncludeLine), or nothing.
std::optional<IncludeTarget> include_target(std::string_view line);
inline std::optional<std::string> include_argument(std::string_view line) {
  auto target = include_target(line);
  return target ? std::optional(std::move(target->path)) : std::nullopt;
}

}  // namespace sorvane
