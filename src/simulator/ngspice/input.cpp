#include "simulator/ngspice/input.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace sorvane {
namespace {

// Longer than any path the system can open.
constexpr std::size_t kPathLimit = 8192;

// What ngspice runs nothing for: "*#" with only blanks after it, or "*##...".
bool is_banner(std::string_view after_mark) {
  if (!after_mark.empty() && after_mark[0] == '#') return true;
  for (char c : after_mark) {
    if (!is_space_or_tab(c)) return false;
  }
  return true;
}

}  // namespace

bool ngspice_reads_as_is(std::string_view netlist) {
  const std::size_t first_end = std::min(netlist.find('\n'), netlist.size());
  return first_end <= kTitleBytes && netlist.find('\r') == std::string_view::npos &&
         netlist.find('\0') == std::string_view::npos;
}

void make_ngspice_netlist_text(std::string& netlist) {
  if (ngspice_reads_as_is(netlist)) return;
  // The rest of a long title becomes a line of its own.
  if (std::min(netlist.find('\n'), netlist.size()) > kTitleBytes) netlist.insert(kTitleBytes, 1, '\n');
  // Only drops from here on: what is kept moves down over what was read.
  std::size_t kept = 0;
  bool dropping = false;  // after a NUL, up to the end of its line
  for (const char c : netlist) {
    if (c == '\n') {
      netlist[kept++] = '\n';
      dropping = false;
    } else if (c == '\0') {
      dropping = true;
    } else if (c != '\r' && !dropping) {
      netlist[kept++] = c;
    }
  }
  netlist.resize(kept);
}

std::string ngspice_netlist_text(std::string_view netlist) {
  std::string text(netlist);
  make_ngspice_netlist_text(text);
  return text;
}

bool mentions_ng_script(std::string_view text) {
  // The "_" is rare in a netlist: look for it and then around it.
  for (std::size_t at = text.find('_', 2); at != std::string_view::npos; at = text.find('_', at + 1)) {
    if (ascii_lower_char(text[at - 2]) == 'n' && ascii_lower_char(text[at - 1]) == 'g' &&
        starts_with_ascii_nocase(text.substr(at + 1), "script")) {
      return true;
    }
  }
  return false;
}

namespace {

// The second character is "#": a "*" written over the first makes "*#".
bool may_become_command(std::string_view text) {
  if (text.empty()) return false;
  std::size_t second = 0;
  next_utf8_char(text, second);
  if (second >= text.size() || text[second] != '#') return false;
  return !(text[0] == '*' && is_banner(text.substr(2)));
}

}  // namespace

bool is_control_line(std::string_view line) {
  std::size_t lead = 0;
  while (lead < line.size() && is_space_or_tab(line[lead])) ++lead;
  if (may_become_command(line.substr(lead))) return true;
  // Leading white space of any kind is passed over too: ngspice passes over
  // only spaces and tabs, so this can only find more.
  const std::string_view trimmed_line = trim_unicode(line);
  if (!trimmed_line.empty()) {
    const std::string_view text = line.substr(static_cast<std::size_t>(trimmed_line.data() - line.data()));
    if (starts_with_ascii_nocase(text, ".control") || starts_with_ascii_nocase(text, ".endc")) return true;
    if (may_become_command(text)) return true;
  }
  return mentions_ng_script(line);
}

bool IncludeLine::is_blank(char c) const { return is_gap(c) || (kind_ == Kind::lib && (c == '"' || c == '\'')); }

// Where ngspice cuts an include line as an inline comment.
bool IncludeLine::cut_here(char c) {
  if (kind_ != Kind::include) return false;
  return c == ';' || (c == '/' && previous_ == '/') || (c == '$' && (is_space_or_tab(previous_) || previous_ == ','));
}

void IncludeLine::finish_path() {
  has_path_ = true;
  state_ = kind_ == Kind::lib ? State::section : State::done;
}

void IncludeLine::add_to_path(char c) {
  if (path_.size() < kPathLimit) {
    path_ += c;
  } else {
    too_long_ = true;
  }
}

void IncludeLine::put(char c) {
  switch (state_) {
    case State::lead:
      if (is_space_or_tab(c)) break;
      state_ = State::directive;
      [[fallthrough]];
    case State::directive:
      if (directive_.size() < 4) {
        directive_ += ascii_lower_char(c);
        if (directive_.size() == 4) {
          kind_ = directive_ == ".inc" ? Kind::include : directive_ == ".lib" ? Kind::lib : Kind::unknown;
          if (kind_ == Kind::unknown) state_ = State::done;
        }
      } else if (cut_here(c)) {
        state_ = State::done;
      } else if (is_gap(c)) {
        state_ = State::gap;
      }
      break;
    case State::gap:
      if (cut_here(c)) {
        state_ = State::done;
      } else if (is_blank(c)) {
        // more blanks
      } else if (kind_ == Kind::include && (c == '"' || c == '\'')) {
        quote_ = c;
        state_ = State::quoted;
      } else {
        state_ = State::token;
        path_ += c;
      }
      break;
    case State::quoted:
      if (cut_here(c)) {
        state_ = State::done;  // an unclosed quote names nothing
      } else if (c == quote_) {
        finish_path();
      } else {
        add_to_path(c);
      }
      break;
    case State::token:
      if (cut_here(c)) {
        if (c == '/') path_.pop_back();  // the first of the two slashes
        finish_path();
      } else if (is_blank(c)) {
        finish_path();
      } else {
        add_to_path(c);
      }
      break;
    case State::section:
      if (!is_blank(c)) {
        has_section_ = true;
        state_ = State::done;
      }
      break;
    case State::done: break;
  }
  previous_ = c;
}

std::optional<std::string> IncludeLine::path() const {
  if (kind_ == Kind::lib && !has_section_) return std::nullopt;
  if (!(has_path_ || state_ == State::token) || path_.empty() || too_long_) return std::nullopt;
  return path_;
}

std::optional<IncludeTarget> include_target(std::string_view line) {
  IncludeLine parser;
  for (char c : line) {
    if (c == '\0' || c == '\n' || parser.settled()) break;
    if (c != '\r') parser.put(c);
  }
  auto path = parser.path();
  if (!path) return std::nullopt;
  return IncludeTarget{std::move(*path), parser.kind() == IncludeLine::Kind::lib};
}

}  // namespace sorvane
