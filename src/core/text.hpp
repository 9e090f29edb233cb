#pragma once
// Text decoding with replacement: outside bytes (simulator output, paths,
// raw-file headers) become valid UTF-8, malformed sequences U+FFFD.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sorvane {

// Malformed sequences are replaced one maximal invalid subpart at a time.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// A text from outside (a page, a simulator's output) made safe for one log
// line: control characters, line separators and the backslash become \n, \r,
// \t, \\ or \u{hex}; bytes that are not UTF-8 become U+FFFD.
std::string one_line(std::string_view bytes);

// UTF-16 without byte-order-mark detection; unpaired surrogates and a lone
// trailing byte become U+FFFD.
std::string utf16_lossy(std::string_view bytes, bool big_endian);

void append_utf8(std::string& out, char32_t cp);

// The character at s[i], moving i past it; a malformed sequence gives U+FFFD
// and i moves past its maximal invalid subpart, as utf8_lossy replaces it.
char32_t next_utf8_char(std::string_view s, std::size_t& i);

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

// Strips Unicode white space from both ends of a valid UTF-8 text.
std::string_view trim_unicode(std::string_view utf8);

// Case helpers that fold only the ASCII letters; every other byte stands for
// itself. For the plain ASCII words they look for, the answers are those of a
// full Unicode lower-casing. `lower...` arguments are already lower case.
char ascii_lower_char(char c);
std::string ascii_lower(std::string_view text);
bool equals_ascii_nocase(std::string_view text, std::string_view lower);
bool starts_with_ascii_nocase(std::string_view text, std::string_view lower_prefix);
bool contains_ascii_nocase(std::string_view text, std::string_view lower_needle);

// Two lower-case hexadecimal digits per byte.
std::string hex_text(std::span<const std::uint8_t> bytes);

}  // namespace sorvane
