/*
 * Renders an LtspiceRaw or NgspiceRaw description as the bytes of a simulator raw file: a text
 * header with plot name, flags, counts and variables, then the points as binary numbers or as text
 * lines. LTspice output is transcoded from ASCII to its chosen encoding and may start with a byte
 * order mark, while ngspice output stays single-byte. Both writers then drop `cut` bytes from the
 * end and append `tail`, so tests can build truncated or padded files.
 */
#include "raw_writer.hpp"

#include <cstring>

#include <fmt/format.h>

namespace sorvane::test {
namespace {

// Appends the value's bytes in host byte order: a double adds 8 bytes, a float 4.
template <class T>
void put(std::string& out, T value) {
  char b[sizeof value];
  std::memcpy(b, &value, sizeof value);
  out.append(b, sizeof value);
}

// Widens each byte to two: 'A' becomes "A\0" for the little-endian encodings and "\0A" for
// utf16be_bom, which yields UTF-16 only for ASCII input.
std::string encode(const std::string& ascii, LtspiceRaw::Encoding e) {
  using E = LtspiceRaw::Encoding;
  if (e == E::utf8 || e == E::utf8_bom) return ascii;
  std::string out;
  for (char c : ascii) {
    if (e == E::utf16be_bom) out.push_back('\0');
    out.push_back(c);
    if (e != E::utf16be_bom) out.push_back('\0');
  }
  return out;
}

}  // namespace

std::string LtspiceRaw::bytes() const {
  const std::string nl = crlf ? "\r\n" : "\n";
  std::string header;
  header += "Title: " + title + nl;
  header += "Date: Tue Dec 15 10:00:00 2026" + nl;
  header += "Plotname: " + plotname + nl;
  header += "Flags: " + flags + nl;
  // A set num_vars replaces the counted value, so a header can disagree with the variable list.
  header += "No. Variables: " + num_vars.value_or(std::to_string(variables.size())) + nl;
  header += "No. Points: " + num_points.value_or(std::to_string(points.size())) + nl;
  header += "Offset:   0.0000000000000000e+000" + nl;
  header += "Command: Linear Technology Corporation LTspice" + nl;
  header += "Variables:" + nl;
  for (std::size_t i = 0; i < variables.size(); ++i)
    header += fmt::format("\t{}\t{}\t{}", i, variables[i].first, variables[i].second) + nl;
  header += (binary ? "Binary:" : "Values:") + nl;

  std::string out;
  switch (encoding) {
    case Encoding::utf16le_bom: out = "\xFF\xFE"; break;
    case Encoding::utf16be_bom: out = "\xFE\xFF"; break;
    case Encoding::utf8_bom: out = "\xEF\xBB\xBF"; break;
    default: break;
  }
  out += encode(header, encoding);
  for (const auto& row : points) {
    if (!binary) {
      // Text values go through the encoding like the header; binary rows below are appended
      // unencoded.
      for (std::size_t v = 0; v < row.size(); ++v) out += encode(fmt::format("\t{}\n", row[v]), encoding);
      continue;
    }
    for (std::size_t v = 0; v < row.size(); ++v) {
      // In the real layout only the first column stays a double, so a three-value row takes 8 + 4
      // + 4 = 16 bytes.
      if (layout == Layout::real && v > 0) put(out, static_cast<float>(row[v]));
      else put(out, row[v]);
    }
  }
  // std::min keeps a cut larger than the output from underflowing; it just empties the string.
  out.resize(out.size() - std::min(cut, out.size()));
  return out + tail;
}

std::string NgspiceRaw::bytes() const {
  const std::string nl = crlf ? "\r\n" : "\n";
  std::string out;
  out += "Title: * test circuit" + nl;
  out += "Date: Tue Dec 15 10:00:00  2026" + nl;
  out += "Plotname: " + plotname + nl;
  out += "Flags: " + flags.value_or(complex ? "complex" : "real") + nl;
  out += "No. Variables: " + num_vars.value_or(std::to_string(variables.size())) + nl;
  out += "No. Points: " + num_points.value_or(std::to_string(points.size())) + nl;
  out += "Variables:" + nl;
  for (std::size_t i = 0; i < variables.size(); ++i)
    out += fmt::format("\t{}\t{}\t{}", i, variables[i].first, variables[i].second) + nl;
  out += (binary ? "Binary:" : "Values:") + nl;
  for (std::size_t p = 0; p < points.size(); ++p) {
    const auto& row = points[p];
    if (binary) {
      for (double d : row) put(out, d);
      continue;
    }
    // Complex rows hold (re, im) pairs, so v counts pairs: a 4-value row gives two "re,im"
    // entries.
    const std::size_t step = complex ? 2 : 1;
    for (std::size_t v = 0; v * step < row.size(); ++v) {
      std::string value = complex ? fmt::format("{:.15e},{:.15e}", row[2 * v], row[2 * v + 1])
                                  : fmt::format("{:.15e}", row[v]);
      // Only a point's first value carries its index, as in " 0\t1.5".
      out += v == 0 ? fmt::format(" {}\t{}", p, value) : "\t" + value;
      out += nl;
    }
    out += nl;
  }
  out.resize(out.size() - std::min(cut, out.size()));
  return out + tail;
}

}  // namespace sorvane::test
