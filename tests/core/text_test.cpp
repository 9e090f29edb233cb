/*
 * Checks the text helpers: lossy UTF-8 and UTF-16 decoding that replaces bad input with R, Unicode
 * trimming, one-line escaping for log output, ASCII-only case folding and comparison, and
 * lower-case hex. The UTF-8 cases run twice, once through utf8_lossy and once by stepping
 * next_utf8_char and append_utf8. Both paths must give the same output.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

// These are the bytes that each invalid part becomes in the expected outputs below.
const std::string R = "\xEF\xBF\xBD";

// A sequence that starts well but is cut short is one part and gets one R. Bytes that cannot
// belong to any valid sequence get one R each, as the surrogate, overlong and out-of-range rows
// show.
TEST(Utf8Lossy, ReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xC3", R},      // truncated two-byte
      {"\xE2\x82", R},  // truncated three-byte: one replacement
      {"\xE2\x82x", R + "x"},
      {"\xED\xA0\x80", R + R + R},          // surrogate: each byte
      {"\xC0\xAF", R + R},                  // overlong
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // One character at a time, the same replacements.
    std::string again;
    // next_utf8_char advances i itself, which is why the loop has no increment; every call must
    // move i forward by at least one.
    for (std::size_t i = 0; i < c.in.size();) append_utf8(again, next_utf8_char(c.in, i));
    EXPECT_EQ(again, c.out) << c.in;
  }
}

// The bool selects big-endian order; false reads the low byte first, as the "Time" row shows.
TEST(Utf16Lossy, DecodesBothOrdersAndReplacesBadUnits) {
  EXPECT_EQ(utf16_lossy(std::string("T\0i\0m\0e\0", 8), false), "Time");
  EXPECT_EQ(utf16_lossy(std::string("\0T\0i", 4), true), "Ti");
  // A surrogate pair becomes one four-byte UTF-8 character.
  EXPECT_EQ(utf16_lossy(std::string("\x3D\xD8\x00\xDE", 4), false), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_lossy(std::string("\x3D\xD8"
                                    "A\0",
                                    4),
                        false),
            R + "A");                                              // lone high surrogate
  EXPECT_EQ(utf16_lossy(std::string("\x00\xDE", 2), false), R);    // lone low surrogate
  // A leftover odd byte gives one R after the units already decoded.
  EXPECT_EQ(utf16_lossy(std::string("A\0B", 3), false), "A" + R);  // odd length
}

TEST(TrimUnicode, StripsUnicodeWhiteSpaceBothEnds) {
  EXPECT_EQ(trim_unicode("  /usr/bin/ngspice\n"), "/usr/bin/ngspice");
  // Non-ASCII white space at either end is stripped too, not only ASCII white space.
  EXPECT_EQ(trim_unicode("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP, ideographic space
  EXPECT_EQ(trim_unicode(" \t\r\n"), "");
  // Multi-byte characters that are not spaces are kept whole.
  EXPECT_EQ(trim_unicode("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trim_unicode(""), "");
}

TEST(OneLine, EscapesWhatWouldBreakALogLine) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text, é and / stay", "plain text, é and / stay"},
      {"a\nb\r\nc\td", R"(a\nb\r\nc\td)"},
      {"back\\slash", R"(back\\slash)"},
      {std::string("nul\0bel\x07"
                   "esc\x1b"
                   " del\x7f",
                   17),
       R"(nul\u{0}bel\u{7}esc\u{1b} del\u{7f})"},
      {"next\u0085line\u2028para\u2029end", R"(next\u{85}line\u{2028}para\u{2029}end)"},
      {"bad \xff\xfe bytes", "bad \uFFFD\uFFFD bytes"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(one_line(c.in), c.out);
  }
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  // Only A to Z change; the multi-byte letter is left as it is.
  EXPECT_EQ(ascii_lower("Flags: REAL Double Ã"), "flags: real double Ã");
  // In each row, lower is the needle that is compared against text in three ways.
  struct Case {
    std::string_view text, lower;
    bool equal, prefix, contains;
  } cases[] = {
      {".CONTROL x", ".control", false, true, true},
      {"Complex", "complex", true, true, true},
      {"real, COMPLEX", "complex", false, false, true},
      {"comple", "complex", false, false, false},
      {"ÃND", "Ã©nd", false, false, false},  // É is not folded to é
      {"[Z]", "[z]", true, true, true},         // '[' and ']' sit beside the letters
      {"@", "`", false, false, false},
      {"any", "", false, true, true},
  };
  // An empty needle counts as a prefix of any text and is contained in it, but it equals only
  // empty text.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.lower));
    EXPECT_EQ(equals_ascii_nocase(c.text, c.lower), c.equal);
    EXPECT_EQ(starts_with_ascii_nocase(c.text, c.lower), c.prefix);
    EXPECT_EQ(contains_ascii_nocase(c.text, c.lower), c.contains);
  }
}

TEST(HexText, TwoLowerCaseDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  // An empty span gives an empty string.
  EXPECT_EQ(hex_text(bytes), "000fa5ff");
  EXPECT_EQ(hex_text({}), "");
}

}  // namespace
}  // namespace sorvane
