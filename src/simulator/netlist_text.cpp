/*
 * Text helpers for netlists: line splitting and joining, Unicode lower-casing, a numeric-character
 * test and end-line detection. LineReader hands out one line at a time without copying, and
 * split_lines collects its output. Lower-casing handles ASCII directly, maps other characters
 * through a C.UTF-8 locale object, and special-cases U+0130. lower_case_contains lower-cases a
 * long text in fixed windows so that the whole lower-cased copy never exists at once.
 */
#include "simulator/netlist_text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/text.hpp"

namespace sorvane {
namespace {

// Inclusive bounds.
struct Range {
  char32_t lo, hi;
};

// Characters of the categories Nd, Nl and No (Unicode 14).
constexpr Range kNumeric[] = {
    {0x30, 0x39},       {0xB2, 0xB3},       {0xB9, 0xB9},       {0xBC, 0xBE},       {0x660, 0x669},
    {0x6F0, 0x6F9},     {0x7C0, 0x7C9},     {0x966, 0x96F},     {0x9E6, 0x9EF},     {0x9F4, 0x9F9},
    {0xA66, 0xA6F},     {0xAE6, 0xAEF},     {0xB66, 0xB6F},     {0xB72, 0xB77},     {0xBE6, 0xBF2},
    {0xC66, 0xC6F},     {0xC78, 0xC7E},     {0xCE6, 0xCEF},     {0xD58, 0xD5E},     {0xD66, 0xD78},
    {0xDE6, 0xDEF},     {0xE50, 0xE59},     {0xED0, 0xED9},     {0xF20, 0xF33},     {0x1040, 0x1049},
    {0x1090, 0x1099},   {0x1369, 0x137C},   {0x16EE, 0x16F0},   {0x17E0, 0x17E9},   {0x17F0, 0x17F9},
    {0x1810, 0x1819},   {0x1946, 0x194F},   {0x19D0, 0x19DA},   {0x1A80, 0x1A89},   {0x1A90, 0x1A99},
    {0x1B50, 0x1B59},   {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},   {0x1C50, 0x1C59},   {0x2070, 0x2070},
    {0x2074, 0x2079},   {0x2080, 0x2089},   {0x2150, 0x2182},   {0x2185, 0x2189},   {0x2460, 0x249B},
    {0x24EA, 0x24FF},   {0x2776, 0x2793},   {0x2CFD, 0x2CFD},   {0x3007, 0x3007},   {0x3021, 0x3029},
    {0x3038, 0x303A},   {0x3192, 0x3195},   {0x3220, 0x3229},   {0x3248, 0x324F},   {0x3251, 0x325F},
    {0x3280, 0x3289},   {0x32B1, 0x32BF},   {0xA620, 0xA629},   {0xA6E6, 0xA6EF},   {0xA830, 0xA835},
    {0xA8D0, 0xA8D9},   {0xA900, 0xA909},   {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},
    {0xABF0, 0xABF9},   {0xFF10, 0xFF19},   {0x10107, 0x10133}, {0x10140, 0x10178}, {0x1018A, 0x1018B},
    {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10341, 0x10341}, {0x1034A, 0x1034A}, {0x103D1, 0x103D5},
    {0x104A0, 0x104A9}, {0x10858, 0x1085F}, {0x10879, 0x1087F}, {0x108A7, 0x108AF}, {0x108FB, 0x108FF},
    {0x10916, 0x1091B}, {0x109BC, 0x109BD}, {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48},
    {0x10A7D, 0x10A7E}, {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F},
    {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF}, {0x10D30, 0x10D39}, {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26},
    {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB}, {0x11052, 0x1106F}, {0x110F0, 0x110F9}, {0x11136, 0x1113F},
    {0x111D0, 0x111D9}, {0x111E1, 0x111F4}, {0x112F0, 0x112F9}, {0x11450, 0x11459}, {0x114D0, 0x114D9},
    {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x1173B}, {0x118E0, 0x118F2}, {0x11950, 0x11959},
    {0x11C50, 0x11C6C}, {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x11FC0, 0x11FD4}, {0x12400, 0x1246E},
    {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16E80, 0x16E96},
    {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9},
    {0x1E8C7, 0x1E8CF}, {0x1E950, 0x1E959}, {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4},
    {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C}, {0x1FBF0, 0x1FBF9}};

// upper_bound finds the first range starting after cp, so only the range before it can contain cp.
// For 0x35 that range is {0x30, 0x39}, a hit; for 0x41 it is the same range, a miss.
bool is_numeric(char32_t cp) {
  auto it = std::upper_bound(std::begin(kNumeric), std::end(kNumeric), cp,
                             [](char32_t c, const Range& r) { return c < r.lo; });
  return it != std::begin(kNumeric) && cp <= std::prev(it)->hi;
}

// The C.UTF-8 locale carries the Unicode simple case mappings; a locale
// object keeps the process-wide locale untouched.
locale_t utf8_ctype() {
  // Created once. If the locale is unavailable, loc is null and non-ASCII characters are kept
  // unchanged.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Appends the lower-cased character at `i` and moves past it.
void append_lower_char(std::string& out, std::string_view utf8, std::size_t& i, locale_t loc) {
  const unsigned char c = static_cast<unsigned char>(utf8[i]);
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    ++i;
    return;
  }
  // Advances i past the whole encoded character.
  char32_t cp = next_utf8_char(utf8, i);
  if (cp == 0x130) {  // the one full mapping that is longer: i + combining dot
    out += 'i';
    append_utf8(out, 0x307);
    return;
  }
  if (loc) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
  append_utf8(out, cp);
}

}  // namespace

// A trailing "\r" is removed from each line. Empty text yields no line, "\n" yields one empty
// line, and "a\n" yields only "a".
std::optional<std::string_view> LineReader::next() {
  if (start_ >= text_.size()) return std::nullopt;
  const std::size_t nl = text_.find('\n', start_);
  if (nl == std::string_view::npos) {
    const std::string_view last = text_.substr(start_);
    start_ = text_.size();
    return last;
  }
  std::size_t end = nl;
  if (end > start_ && text_[end - 1] == '\r') --end;
  const std::string_view line = text_.substr(start_, end - start_);
  start_ = nl + 1;
  return line;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  LineReader reader(text);
  while (auto line = reader.next()) lines.push_back(*line);
  return lines;
}

// Lines are separated by "\n" with none after the last; an empty list gives an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The size is only a hint: lower-casing can change a character's byte length, as U+0130 does.
std::string to_lower_unicode(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  locale_t loc = utf8_ctype();
  for (std::size_t i = 0; i < utf8.size();) append_lower_char(out, utf8, i, loc);
  return out;
}

// Lower-cases at most about 64 KiB at a time and stops once every needle has been found. With
// empty input, every result is false; an empty needle counts as found as soon as any text has been
// read.
std::vector<bool> lower_case_contains(std::string_view utf8, std::span<const std::string_view> needles) {
  std::vector<bool> found(needles.size(), false);
  std::size_t longest = 0;
  for (auto n : needles) longest = std::max(longest, n.size());
  constexpr std::size_t kWindow = 1 << 16;
  std::string window;  // lower-cased, with the end of the window before it kept in front
  window.reserve(kWindow + longest + 8);
  locale_t loc = utf8_ctype();
  std::size_t left = needles.size();
  for (std::size_t i = 0; i < utf8.size() && left > 0;) {
    const std::size_t kept = window.size();
    while (i < utf8.size() && window.size() < kept + kWindow) append_lower_char(window, utf8, i, loc);
    for (std::size_t k = 0; k < needles.size(); ++k) {
      if (!found[k] && window.find(needles[k]) != std::string::npos) {
        found[k] = true;
        --left;
      }
    }
    // A needle may begin in this window and end in the next.
    const std::size_t keep = std::min(window.size(), longest > 0 ? longest - 1 : 0);
    // Keeps the last longest - 1 bytes: with an 8-byte needle, 7 bytes carry over, enough for a
    // match split across windows.
    window.erase(0, window.size() - keep);
  }
  return found;
}

// Decodes one character at a time and stops at the first numeric one.
bool has_numeric_char(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    if (is_numeric(next_utf8_char(utf8, i))) return true;
  }
  return false;
}

std::string trimmed(std::string_view utf8) { return std::string(trim_unicode(utf8)); }

bool is_end_line(std::string_view line) {
  const std::string_view text = trim_unicode(line);
  // Four characters take at most 16 bytes: a longer line never lower-cases to ".end".
  return text.size() <= 16 && to_lower_unicode(text) == ".end";
}

}  // namespace sorvane
