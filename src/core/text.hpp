#pragma once
// Text decoding with replacement: outside bytes (simulator output, paths,
// raw-file headers) become valid UTF-8, malformed sequences U+FFFD.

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

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

// Strips Unicode white space from both ends of a valid UTF-8 text.
std::string_view trim_unicode(std::string_view utf8);

}  // namespace sorvane
