/*
 * UTF-8 helpers built on one validator: valid_sequence checks the bytes at a position against the
 * well-formed ranges and, on failure, reports how many bytes to replace, so validation, lossy
 * copying, escaping, decoding and trimming agree on what is invalid. decode_at turns a checked
 * sequence into a code point and append_utf8 encodes one back. Further helpers convert UTF-16 with
 * stray surrogates replaced, fold ASCII case and write bytes as hex.
 */
#include "core/text.hpp"

#include <cstdint>

namespace sorvane {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the valid sequence at s[i], or 0 with `bad` set to the length of
// the maximal invalid subpart to replace.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  // bad defaults to 1, covering a lead byte that starts no sequence, such as a stray continuation
  // byte or 0xC0.
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out, as they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    // Narrowing the second byte rejects overlong three-byte forms after 0xE0 and surrogates after
    // 0xED.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    // 0xF0 needs at least 0x90 against overlong forms; 0xF4 allows at most 0x8F so nothing exceeds
    // U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      // bad counts the lead and the continuation bytes already accepted: E2 82 then end of text
      // gives bad 2, one replacement for both.
      bad = k;
      return 0;
    }
    unsigned char x = b(k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) {
      // Example: E2 41 stops at k=1 with bad 1, so only E2 is replaced and 41 is read again as
      // ASCII.
      bad = k;
      return 0;
    }
  }
  return need;
}

// len must come from valid_sequence; any value other than 1 to 3 is decoded as four bytes.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

// The range picks the shortest form: U+20AC is below 0x10000 and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t next_utf8_char(std::string_view s, std::size_t& i) {
  std::size_t bad = 0;
  const std::size_t n = valid_sequence(s, i, bad);
  if (n == 0) {
    // Even on invalid input the index moves at least one byte, so a loop over next_utf8_char ends.
    i += bad;
    return 0xFFFD;
  }
  const char32_t cp = decode_at(s, i, n);
  i += n;
  return cp;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    // ASCII fast path.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  // Valid input is copied whole, skipping the per-sequence pass.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) {
      // One replacement per maximal invalid subpart, so a truncated three-byte sequence gives one
      // replacement, not two.
      out += kReplacement;
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string one_line(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) {
      out += kReplacement;
      i += bad;
      continue;
    }
    const char32_t cp = decode_at(bytes, i, n);
    if (cp == U'\\') {
      out += "\\\\";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string digits;
      for (char32_t v = cp; v != 0 || digits.empty(); v >>= 4) digits.insert(digits.begin(), kHex[v & 0xF]);
      out += "\\u{" + digits + "}";
    } else {
      out.append(bytes.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string utf16_lossy(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size() / 2 + 4);
  auto unit = [&](std::size_t i) -> char32_t {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    // Example: bytes 41 00 give 0x0041 little-endian and 0x4100 big-endian.
    return big_endian ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
  };
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i + 1 < n) {
    char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < n) {
        char32_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      // A high surrogate without a low one after it is replaced alone; the following unit is read
      // again on its own.
      out += kReplacement;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      append_utf8(out, u);
    }
  }
  // A trailing odd byte becomes one replacement.
  if (i < n) out += kReplacement;
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t bad = 0;
  // Leading.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = valid_sequence(s, i, bad);
    // Trimming stops at the first invalid byte, so invalid bytes are never dropped.
    if (n == 0 || !is_unicode_whitespace(decode_at(s, i, n))) break;
    i += n;
  }
  s.remove_prefix(i);
  // Trailing: step back over continuation bytes to the start of the last character.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    std::size_t n = valid_sequence(s, start, bad);
    // Trimming stops unless the bytes from start form exactly one valid whitespace character.
    if (n != s.size() - start || !is_unicode_whitespace(decode_at(s, start, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

// lower must already be lower case; only text is folded.
bool equals_ascii_nocase(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && starts_with_ascii_nocase(text, lower);
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    if (ascii_lower_char(text[i]) != lower_prefix[i]) return false;
  }
  return true;
}

bool contains_ascii_nocase(std::string_view text, std::string_view lower_needle) {
  // A needle longer than text gives no iteration and false; an empty needle matches at 0, even in
  // empty text.
  for (std::size_t i = 0; i + lower_needle.size() <= text.size(); ++i) {
    if (starts_with_ascii_nocase(text.substr(i), lower_needle)) return true;
  }
  return false;
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: 0xA7 gives "a7".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace sorvane
