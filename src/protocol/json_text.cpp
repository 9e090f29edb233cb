// Hand-written because the float layout is the protocol's own and results can hold millions of
// values: floats are written straight into the output buffer.

#include "protocol/json_text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace sorvane::protocol {
namespace {

// Longest float text: sign, "0.0000" and 17 digits, or sign, 17 digits, "e-308" with a point.
constexpr std::size_t kMaxFloatText = kMaxFloatTextSize;

// Powers of ten up to 10^19, the largest that fits in 64 bits. They are indexed by digit counts in
// digit_count and by fraction widths in write_float.
constexpr std::uint64_t kPow10[20] = {1ull,
                                      10ull,
                                      100ull,
                                      1000ull,
                                      10000ull,
                                      100000ull,
                                      1000000ull,
                                      10000000ull,
                                      100000000ull,
                                      1000000000ull,
                                      10000000000ull,
                                      100000000000ull,
                                      1000000000000ull,
                                      10000000000000ull,
                                      100000000000000ull,
                                      1000000000000000ull,
                                      10000000000000000ull,
                                      100000000000000000ull,
                                      1000000000000000000ull,
                                      10000000000000000000ull};

// The two-digit texts 00 to 99 laid end to end, so the text for pair v starts at offset 2v.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

int digit_count(std::uint64_t v) {
  // log10 from the bit length, then one correction.
  const int guess = (static_cast<int>(std::bit_width(v)) * 1233) >> 12;
  // 1233/4096 approximates log10(2), so guess is the digit count or one less. For example, v =
  // 1000 has bit width 10, guess = 12330 >> 12 = 3, and 1000 >= kPow10[3] raises it to 4. The
  // guess is at most 19, which keeps the index in range.
  return guess + (v >= kPow10[guess] ? 1 : 0);
}

void write_pair(char* out, std::uint32_t v) { std::memcpy(out, kPairs + v * 2, 2); }

void write_eight(char* out, std::uint32_t v) {
  // Splits eight digits into two four-digit halves and each half into two pairs, keeping leading
  // zeros; v must be below 10^8.
  const std::uint32_t high = v / 10000;
  const std::uint32_t low = v % 10000;
  write_pair(out, high / 100);
  write_pair(out + 2, high % 100);
  write_pair(out + 4, low / 100);
  write_pair(out + 6, low % 100);
}

// Exactly `width` digits of v (leading zeros included), ending at out + width.
void write_digits(char* out, std::uint64_t v, int width) {
  // Writes eight-digit groups from the right end, so that whatever remains afterwards fits in 32
  // bits.
  while (width > 8) {
    width -= 8;
    write_eight(out + width, static_cast<std::uint32_t>(v % 100000000));
    v /= 100000000;
  }
  auto w = static_cast<std::uint32_t>(v);
  char* p = out + width;
  while (width >= 2) {
    p -= 2;
    write_pair(p, w % 100);
    w /= 100;
    width -= 2;
  }
  // An odd width leaves one leading digit in front of the pairs.
  if (width == 1) *--p = static_cast<char>('0' + w % 10);
}

char* write_float(char* out, double value) {
  // Non-finite values have no JSON number form, so they are written as null.
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  // The sign comes from the sign bit, so -0.0 is written as -0.0.
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  if (value == 0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  // Shortest round-trip digits (Dragonbox, the algorithm behind fmt's own float output).
  auto decimal = fmt::detail::dragonbox::to_decimal(value);
  std::uint64_t digits = decimal.significand;
  int exponent = decimal.exponent;  // value = digits x 10^exponent
  // Moves trailing zeros into the exponent so that n counts only significant digits; for example,
  // 1500 becomes digits 15 with exponent 2.
  while (digits % 10 == 0) {
    digits /= 10;
    ++exponent;
  }
  const int n = digit_count(digits);
  const int p = exponent + n;  // value = 0.d1...dn x 10^p

  // Whole numbers up to 16 digits are written as the digits, padding zeros, then .0; for example,
  // 1500 gives n = 2 and p = 4, written as 1500.0.
  if (p >= n && p <= 16) {
    write_digits(out, digits, n);
    out += n;
    std::memset(out, '0', static_cast<std::size_t>(p - n));
    out += p - n;
    std::memcpy(out, ".0", 2);
    return out + 2;
  }
  // The point falls inside the digits. For example, 12.5 gives digits 125, n = 3 and p = 2, so 12
  // and 5 are written with a fraction width of 1.
  if (p > 0 && p <= 16) {
    const int fraction = n - p;
    write_digits(out, digits / kPow10[fraction], p);
    out += p;
    *out++ = '.';
    write_digits(out, digits % kPow10[fraction], fraction);
    return out + fraction;
  }
  // Values from 1e-5 up to below one are written as 0. followed by -p zeros and the digits. For
  // example, 0.00123 is 123e-5, so n = 3, p = -2, and the result is 0.00123.
  if (p > -5 && p <= 0) {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', static_cast<std::size_t>(-p));
    out += -p;
    write_digits(out, digits, n);
    return out + n;
  }
  *out++ = static_cast<char>('0' + digits / kPow10[n - 1]);
  if (n > 1) {
    *out++ = '.';
    write_digits(out, digits % kPow10[n - 1], n - 1);
    out += n - 1;
  }
  *out++ = 'e';
  int e = p - 1;
  if (e < 0) {
    *out++ = '-';
    e = -e;
  }
  // The exponent has at most three digits for any finite double, so three characters are enough
  // room.
  return std::to_chars(out, out + 3, e).ptr;
}

}  // namespace

void append_json_text(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // Printable bytes, including those at 0x80 and above, are not escaped and get copied later as
    // part of one run.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the pending run before the byte that needs an escape; the run then restarts just
    // after that byte.
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

void append_json_float(std::string& out, double value) {
  // Sized to the longest text that write_float produces.
  char text[kMaxFloatText];
  out.append(text, static_cast<std::size_t>(write_float(text, value) - text));
}

std::string float_text(double value) {
  std::string out;
  append_json_float(out, value);
  return out;
}

void append_json_floats(std::string& out, std::span<const double> values, bool after_others) {
  const std::size_t start = out.size();
  // Grows the string by the worst case, one comma plus the longest float per value, writes
  // straight into it, then cuts back to the bytes actually written.
  out.resize(start + values.size() * (kMaxFloatText + 1));
  char* p = out.data() + start;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // When after_others is set, a comma also goes before the first value, so that values can be
    // appended to a list that already holds some.
    if (i != 0 || after_others) *p++ = ',';
    p = write_float(p, values[i]);
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

void append_json_float_list(std::string& out, std::span<const double> values) {
  out.push_back('[');
  append_json_floats(out, values, false);
  out.push_back(']');
}

void append_json_unsigned(std::string& out, std::uint64_t value) {
  // Twenty characters hold the largest u64, 18446744073709551615.
  char text[20];
  out.append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
}

}  // namespace sorvane::protocol
