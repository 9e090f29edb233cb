// Hand-written because the float layout is the protocol's own and results can hold millions of
// values: floats are written straight into the output buffer.

#include "protocol/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace sorvane::protocol {
namespace {

// Longest float text: sign, "0.0000" and 17 digits, or sign, 17 digits, "e-308" with a point.
constexpr std::size_t kMaxFloatText = 24;

char* write_float(char* out, double value) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* s = sci;
  if (*s == '-') {
    *out++ = '-';
    ++s;
  }
  char digits[20];
  int n = 0;
  digits[n++] = *s++;
  if (*s == '.') {
    ++s;
    while (*s != 'e') digits[n++] = *s++;
  }
  ++s;  // 'e'
  const bool negative_exponent = *s == '-';
  ++s;
  int exponent = 0;
  while (s < end) exponent = exponent * 10 + (*s++ - '0');
  if (negative_exponent) exponent = -exponent;
  const int p = exponent + 1;  // value = 0.d1...dn x 10^p

  if (p >= n && p <= 16) {
    std::memcpy(out, digits, static_cast<std::size_t>(n));
    out += n;
    std::memset(out, '0', static_cast<std::size_t>(p - n));
    out += p - n;
    *out++ = '.';
    *out++ = '0';
  } else if (p > 0 && p <= 16) {
    std::memcpy(out, digits, static_cast<std::size_t>(p));
    out += p;
    *out++ = '.';
    std::memcpy(out, digits + p, static_cast<std::size_t>(n - p));
    out += n - p;
  } else if (p > -5 && p <= 0) {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', static_cast<std::size_t>(-p));
    out += -p;
    std::memcpy(out, digits, static_cast<std::size_t>(n));
    out += n;
  } else {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, static_cast<std::size_t>(n - 1));
      out += n - 1;
    }
    *out++ = 'e';
    out = std::to_chars(out, out + 8, p - 1).ptr;
  }
  return out;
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
    if (c >= 0x20 && c != '"' && c != '\\') continue;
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
  char text[kMaxFloatText];
  out.append(text, static_cast<std::size_t>(write_float(text, value) - text));
}

std::string float_text(double value) {
  std::string out;
  append_json_float(out, value);
  return out;
}

void append_json_float_list(std::string& out, std::span<const double> values) {
  const std::size_t start = out.size();
  out.resize(start + 2 + values.size() * (kMaxFloatText + 1));
  char* p = out.data() + start;
  *p++ = '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) *p++ = ',';
    p = write_float(p, values[i]);
  }
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

void append_json_unsigned(std::string& out, std::uint64_t value) {
  char text[20];
  out.append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
}

}  // namespace sorvane::protocol
