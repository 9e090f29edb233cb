#include "simulator/raw/ngspice.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "simulator/files.hpp"
#include "simulator/raw/common.hpp"

namespace sorvane {
namespace {

using raw::Variable;

// The first `max` fields of a valid UTF-8 line split at Unicode white space.
std::vector<std::string_view> fields(std::string_view s, std::size_t max) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size() && out.size() < max) {
    const std::size_t at = i;
    if (is_unicode_whitespace(next_utf8_char(s, i))) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos && out.size() < max) out.push_back(s.substr(start));
  return out;
}

std::string analysis_from_plot_name(std::string_view line) {
  std::string name = ascii_lower(trim_unicode(raw::after_first_colon(line)));
  std::string_view n = name;
  if (n.find("dc") != n.npos) return "dc";
  if (n.find("operating point") != n.npos) return "dc";
  if (n.find("ac analysis") != n.npos) return "ac";
  if (n.starts_with("ac ")) return "ac";
  return "transient";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal floating-point text: optional sign, digits with an optional point,
// optional exponent; or inf, infinity, nan in any case. Out-of-range values
// become infinity or zero, as a correctly rounded parse gives.
std::optional<double> parse_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (equals_ascii_nocase(s, "inf") || equals_ascii_nocase(s, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equals_ascii_nocase(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow by the decimal magnitude.
    std::string_view m = s.substr(0, mantissa_end);
    long long magnitude = 0;
    std::size_t point = m.find('.');
    std::size_t first = m.find_first_of("123456789");
    if (first == std::string_view::npos) return negative ? -0.0 : 0.0;
    std::size_t int_len = point == std::string_view::npos ? m.size() : point;
    magnitude = first < int_len ? static_cast<long long>(int_len - first)
                                : -static_cast<long long>(first - int_len - 1);
    long long exponent = 0;
    if (mantissa_end < s.size()) {
      std::string_view e = s.substr(mantissa_end + 1);
      bool eneg = !e.empty() && e.front() == '-';
      if (!e.empty() && (e.front() == '+' || e.front() == '-')) e.remove_prefix(1);
      for (char c : e) {
        exponent = exponent * 10 + (c - '0');
        if (exponent > 1000000) break;
      }
      if (eneg) exponent = -exponent;
    }
    value = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Room for this many bytes of binary values at a time: the values are read
// window by window, so the file is never in memory whole beside its columns.
constexpr std::size_t kWindowBytes = std::size_t(4) << 20;
constexpr std::size_t kHeaderStep = std::size_t(64) << 10;

// What the header tells, and the text read so far (the header, and for an
// ASCII file the values that came with it).
struct Header {
  std::uint64_t num_vars = 0, num_points = 0;
  bool is_complex = false, is_binary = false;
  std::size_t data_offset = 0;
  std::vector<Variable> variables;
  std::string analysis = "transient";
  std::string x_axis_label = "time";
  std::string head;
  bool whole = false;  // `head` holds the whole file
};

// Header scan: only complete lines count. The header is read as far as it
// goes; a file without its end marker is read whole.
Result<Header> read_header(const OpenFile& file) {
  auto& log = log::simulator();
  Header h;
  bool in_variables = false, first_variable = false;
  std::string& head = h.head;
  for (std::size_t pos = 0;;) {
    std::size_t lf = head.find('\n', pos);
    if (lf == std::string::npos) {
      if (h.whole) break;
      const std::size_t start = head.size();
      // A small file is read in one go, a large one's header in growing steps.
      head.resize(start + std::max(std::min(kHeaderStep, file.size() + 1), start));
      auto n = file.read_at(start, head.data() + start, head.size() - start);
      if (!n) return fail(std::move(n).error());
      head.resize(start + *n);
      h.whole = *n == 0;
      continue;
    }
    std::string_view raw_line = std::string_view(head).substr(pos, lf - pos);
    pos = lf + 1;
    if (!raw_line.empty() && raw_line.back() == '\r') raw_line.remove_suffix(1);
    if (!is_valid_utf8(raw_line)) continue;
    std::string_view t = trim_unicode(raw_line);
    if (t.starts_with("Plotname:")) {
      h.analysis = analysis_from_plot_name(t);
    } else if (t.starts_with("Flags:")) {
      h.is_complex = contains_ascii_nocase(t, "complex");
      log.info("Flags line: {}, is_complex={}", t, bool_text(h.is_complex));
    } else if (t.starts_with("No. Variables:")) {
      h.num_vars = raw::header_count(t);
    } else if (t.starts_with("No. Points:")) {
      h.num_points = raw::header_count(t);
    } else if (t == "Variables:") {
      in_variables = true;
      first_variable = true;
    } else if (t == "Values:" || t == "Binary:") {
      h.is_binary = t == "Binary:";
      h.data_offset = pos;
      break;
    } else if (in_variables && !t.empty()) {
      auto f = fields(t, 3);
      if (f.size() < 3) continue;
      h.variables.push_back({std::string(f[1]), std::string(f[2])});
      if (first_variable) h.x_axis_label = ascii_lower(f[1]);
      first_variable = false;
    }
  }
  return h;
}

// The binary values, window by window, into the kept columns: as many whole
// points as the file holds, at most the header's count.
Result<Ok> read_binary_values(const OpenFile& file, const Header& h, std::vector<Values>& columns) {
  auto& log = log::simulator();
  const std::size_t data_size = file.size() > h.data_offset ? file.size() - h.data_offset : 0;
  using u128 = unsigned __int128;
  const unsigned values_per_var = h.is_complex ? 2 : 1;
  const u128 point_size = u128(h.num_vars) * values_per_var * 8;
  u128 total = 0;
  bool total_overflow = __builtin_mul_overflow(u128(h.num_points), point_size, &total);
  std::string total_text = total_overflow ? std::string("more than 340282366920938463463374607431768211455")
                                          : fmt::format("{}", total);
  log.info("Parsing binary data: {} bytes, expecting {} points x {} vars x {} values x 8 bytes = {} bytes", data_size,
           h.num_points, h.num_vars, values_per_var, total_text);
  const u128 complete = data_size / point_size;
  const std::size_t readable = static_cast<std::size_t>(std::min<u128>(complete, h.num_points));
  std::size_t done = 0;
  if (readable > 0) {
    const auto stride = static_cast<std::size_t>(point_size);  // a whole point lies within the file
    const std::size_t per_window = std::max<std::size_t>(1, kWindowBytes / stride);
    raw::WindowBuffer window(std::min(readable, per_window) * stride);
    const auto f64 = [](const char* at) { return raw::load_f64(at); };
    const auto magnitude = [](const char* at) {
      double re = raw::load_f64(at), im = raw::load_f64(at + 8);
      return std::sqrt(re * re + im * im);
    };
    const bool is_complex = h.is_complex;
    raw::reserve_columns(columns, readable);
    while (done < readable) {
      const std::size_t want = std::min(readable - done, per_window);
      auto n = file.read_at(h.data_offset + done * stride, window.data(), want * stride);
      if (!n) return fail(std::move(n).error());
      const std::size_t got = *n / stride;  // the file may have shrunk since it was opened
      raw::fill_column_chunks(columns.size(), window.data(), got, stride,
                              [&](std::size_t v, const char* first, std::size_t count) {
                                if (!is_complex) raw::append_values(columns[v], first + 8 * v, count, stride, f64);
                                else if (v == 0) raw::append_values(columns[v], first, count, stride, f64);
                                else raw::append_values(columns[v], first + 16 * v, count, stride, magnitude);
                              });
      done += got;
      if (got < want) break;
    }
  }
  if (done < h.num_points) log.warn("Binary data truncated at point {}", done);
  return Ok{};
}

// One ASCII value text: a number, or for a complex file "re,im" as its
// magnitude (the x axis, column 0, keeps its real part).
std::optional<double> ascii_value(std::string_view value_text, bool is_complex, std::size_t column) {
  if (!is_complex) return parse_number(value_text);
  std::size_t comma = value_text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view second = value_text.substr(comma + 1);
  second = second.substr(0, second.find(','));
  auto re = parse_number(trim_unicode(value_text.substr(0, comma)));
  auto im = parse_number(trim_unicode(second));
  if (!re || !im) return std::nullopt;
  return column == 0 ? *re : std::sqrt(*re * *re + *im * *im);
}

// The ASCII values into the kept columns: a line that starts with a point's
// index and a tab begins the point; a value that cannot be read is passed over.
Result<Ok> read_ascii_values(const OpenFile& file, Header& h, std::vector<Values>& columns) {
  if (!h.whole) {
    if (auto rest = file.append_rest(h.head.size(), h.head); !rest) return fail(std::move(rest).error());
  }
  const std::string_view data = std::string_view(h.head).substr(h.data_offset);
  if (!is_valid_utf8(data)) return fail("Could not parse ngspice ASCII values as UTF-8");
  std::size_t c = 0;
  for (std::size_t pos = 0; pos < data.size();) {
    std::size_t lf = data.find('\n', pos);
    std::string_view line = data.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? data.size() : lf + 1;
    std::string_view t = trim_unicode(line);
    if (t.empty()) continue;
    std::string_view value_text = t;
    std::size_t tab = t.find('\t');
    if (tab != std::string_view::npos && is_digit(t.front())) {
      c = 0;
      value_text = t.substr(tab + 1);
    }
    value_text = trim_unicode(value_text);
    if (value_text.empty()) continue;
    auto value = ascii_value(value_text, h.is_complex, c);
    if (!value) continue;
    if (c < columns.size()) columns[c].push_back(*value);
    ++c;
  }
  return Ok{};
}

Result<SimulationResults> parse(const std::filesystem::path& path) {
  auto& log = log::simulator();
  auto file = OpenFile::open(path);
  if (!file) return fail(std::move(file).error());
  auto header = read_header(*file);
  if (!header) return fail(std::move(header).error());
  Header& h = *header;

  log.info("ngspice raw file: num_vars={}, num_points={}, is_binary={}, is_complex={}, data_offset={}", h.num_vars,
           h.num_points, bool_text(h.is_binary), bool_text(h.is_complex), h.data_offset);
  if (h.num_vars == 0 || h.variables.empty()) return fail("Could not parse ngspice raw file header");

  // Only the columns that become the x axis or a trace are kept; the others
  // are read past. This bounds memory by the variable lines of the file.
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(h.num_vars, h.variables.size()));
  std::vector<Values> columns(kept);
  auto values = h.is_binary ? read_binary_values(*file, h, columns) : read_ascii_values(*file, h, columns);
  if (!values) return fail(std::move(values).error());

  log.info("Parsed ngspice raw: num_vars={}, num_points={}, actual_points={}, is_complex={}", h.num_vars, h.num_points,
           columns[0].size(), bool_text(h.is_complex));
  if (columns[0].empty()) return fail("Could not parse ngspice raw file - no data found");

  return raw::assemble_results(columns, h.variables, raw::RawFormat::ngspice, std::move(h.analysis),
                               std::move(h.x_axis_label));
}

}  // namespace

Result<SimulationResults> parse_ngspice_raw_file(const std::filesystem::path& path) {
  return raw::read_without_throwing(parse, path);
}

}  // namespace sorvane
