#include "simulator/raw/ltspice.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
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

enum class Encoding { utf8, utf16le, utf16be };

using raw::Variable;

struct Header {
  std::uint64_t num_vars = 0;
  std::uint64_t num_points = 0;
  bool is_double = false;
  // Real LTspice files mark AC results "complex" and store every value as a
  // (real, imaginary) pair of doubles.
  bool is_complex = false;
  std::vector<Variable> variables;
};

// The bytes of the text after the byte-order mark, seen as a sequence of code
// units (bytes for UTF-8, 16-bit units for UTF-16).
struct Units {
  const unsigned char* p;
  std::size_t count;
  Encoding enc;

  std::uint32_t at(std::size_t i) const {
    if (enc == Encoding::utf8) return p[i];
    if (enc == Encoding::utf16le) return std::uint32_t(p[2 * i]) | std::uint32_t(p[2 * i + 1]) << 8;
    return std::uint32_t(p[2 * i]) << 8 | std::uint32_t(p[2 * i + 1]);
  }
};

Units units_of(std::string_view text, Encoding enc) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t count = enc == Encoding::utf8 ? text.size() : text.size() / 2;
  return {p, count, enc};
}

// Walks the decoded text line by line without decoding more than each line.
// Splitting the bytes at line-feed units and decoding each piece gives the
// same lines as decoding everything first: no malformed sequence of either
// encoding can swallow a line feed.
class LineReader {
 public:
  LineReader(std::string_view text, Encoding enc) : text_(text), enc_(enc) {}

  bool next(std::string& line) {
    if (done_) return false;
    std::size_t end = find_line_feed(pos_);
    std::string_view piece = text_.substr(pos_, end == npos ? std::string_view::npos : end - pos_);
    line = enc_ == Encoding::utf8 ? utf8_lossy(piece) : utf16_lossy(piece, enc_ == Encoding::utf16be);
    if (end == npos) {
      done_ = true;
    } else {
      pos_ = end + (enc_ == Encoding::utf8 ? 1 : 2);
    }
    return true;
  }

 private:
  static constexpr std::size_t npos = std::string_view::npos;

  std::size_t find_line_feed(std::size_t from) const {
    if (enc_ == Encoding::utf8) return text_.find('\n', from);
    // A 16-bit unit 0x000A at an even offset from the start of the text.
    std::size_t i = from;
    while (i + 1 < text_.size()) {
      const void* hit = std::memchr(text_.data() + i, '\n', text_.size() - i);
      if (!hit) return npos;
      std::size_t k = static_cast<const char*>(hit) - text_.data();
      bool aligned = (k % 2 == 0) == (enc_ == Encoding::utf16le);
      if (enc_ == Encoding::utf16le && aligned && k + 1 < text_.size() && text_[k + 1] == '\0') return k;
      if (enc_ == Encoding::utf16be && aligned && text_[k - 1] == '\0') return k - 1;
      i = k + 1;
    }
    return npos;
  }

  std::string_view text_;
  Encoding enc_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

Header read_header(std::string_view text, Encoding enc) {
  Header h;
  LineReader reader(text, enc);
  std::string line;
  bool in_variables = false;
  while (reader.next(line)) {
    std::string_view t = trim_unicode(line);
    if (t.starts_with("No. Variables:")) {
      h.num_vars = raw::header_count(t);
    } else if (t.starts_with("No. Points:")) {
      h.num_points = raw::header_count(t);
    } else if (t.starts_with("Flags:")) {
      h.is_double = contains_ascii_nocase(t, "double");
      h.is_complex = contains_ascii_nocase(t, "complex");
    } else if (t == "Binary:") {
      break;
    } else if (t == "Variables:") {
      in_variables = true;
    } else if (in_variables && !t.empty()) {
      std::size_t a = t.find('\t');
      if (a == std::string_view::npos) continue;
      std::size_t b = t.find('\t', a + 1);
      if (b == std::string_view::npos) continue;
      std::size_t c = t.find('\t', b + 1);
      std::string_view type = t.substr(b + 1, c == std::string_view::npos ? std::string_view::npos : c - b - 1);
      h.variables.push_back({std::string(t.substr(a + 1, b - a - 1)), std::string(type)});
    }
  }
  return h;
}

std::string variables_text(const std::vector<Variable>& vars) {
  std::string out = "[";
  for (std::size_t i = 0; i < vars.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "(\"{}\", \"{}\")", vars[i].name, vars[i].type);
  }
  out += "]";
  return out;
}

// Analysis type from the whole decoded text, lower-cased. Every word looked for
// is ASCII, and an ASCII character of the decoded text is exactly an ASCII code
// unit of the file (no malformed sequence swallows one, and a non-ASCII
// character never lower-cases to a whole word's letter here), so the units are
// scanned in place. Each word ends in "c" or "s": eight bytes at a time are
// ruled out unless one of their units may be one of those letters.
// Scans the units in order, up to a given unit at a time, so that the data
// part can be scanned chunk by chunk while the point reading has it in cache.
class AnalysisScan {
 public:
  explicit AnalysisScan(Units u) : u_(u) {}

  // Scans the units below `end` (at most the text's length).
  void advance(std::size_t end) {
    end = std::min(end, u_.count);
    if (transient_ || end <= next_) return;
    switch (u_.enc) {
      case Encoding::utf8: advance_in<Encoding::utf8>(end); break;
      case Encoding::utf16le: advance_in<Encoding::utf16le>(end); break;
      default: advance_in<Encoding::utf16be>(end); break;
    }
  }
  // Scans the units of the text up to the byte `pos` of the text.
  void advance_to_byte(std::size_t pos) { advance(u_.enc == Encoding::utf8 ? pos : pos / 2); }

  std::string result() {
    advance(u_.count);
    if (transient_) return "transient";
    if (ac_) return "ac";
    if (dc_) return "dc";
    return "transient";
  }

 private:
  template <Encoding E>
  std::uint32_t unit(std::size_t i) const {
    if constexpr (E == Encoding::utf8) return u_.p[i];
    else if constexpr (E == Encoding::utf16le) return std::uint32_t(u_.p[2 * i]) | std::uint32_t(u_.p[2 * i + 1]) << 8;
    else return std::uint32_t(u_.p[2 * i]) << 8 | std::uint32_t(u_.p[2 * i + 1]);
  }

  template <Encoding E>
  bool ends_at(std::size_t k, std::string_view word) const {
    if (k + 1 < word.size()) return false;
    const std::size_t start = k + 1 - word.size();
    for (std::size_t t = 0; t < word.size(); ++t) {
      std::uint32_t c = unit<E>(start + t);
      if (c >= 'A' && c <= 'Z') c += 32;
      if (c != static_cast<unsigned char>(word[t])) return false;
    }
    return true;
  }

  // True when "transient analysis" ends at unit k, which settles the answer.
  template <Encoding E>
  bool check(std::size_t k) {
    const std::uint32_t c = unit<E>(k) | 0x20;
    if (c == 'c') {
      if (!dc_ && ends_at<E>(k, "dc")) dc_ = true;
    } else if (c == 's') {
      if (ends_at<E>(k, "transient analysis")) return transient_ = true;
      if (!ac_ && ends_at<E>(k, "ac analysis")) ac_ = true;
    }
    return false;
  }

  template <Encoding E>
  void advance_in(std::size_t end) {
    // Lanes of one 64-bit load: bytes for UTF-8, 16-bit units for UTF-16 (the
    // letter sits in the lane's low byte in little-endian order).
    constexpr bool wide = E != Encoding::utf8;
    constexpr std::uint64_t ones = wide ? 0x0001000100010001ull : 0x0101010101010101ull;
    constexpr std::uint64_t highs = wide ? 0x8000800080008000ull : 0x8080808080808080ull;
    constexpr std::uint64_t letter = E == Encoding::utf16be ? 0x0100010001000100ull : ones;
    constexpr std::uint64_t case_bit = letter * 0x20, want_c = letter * 'c', want_s = letter * 's';
    constexpr std::size_t per_word = wide ? 4 : 8;
    auto zero_lane = [](std::uint64_t x) { return (x - ones) & ~x & highs; };

    auto word = [&](std::size_t i) {
      std::uint64_t w;
      std::memcpy(&w, u_.p + (wide ? 2 : 1) * i, 8);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
      const std::uint64_t t = w | case_bit;
      return zero_lane(t ^ want_c) | zero_lane(t ^ want_s);
    };
    std::size_t i = next_;
    // Four words at a time: independent loads keep the memory busy.
    for (; i + 4 * per_word <= end; i += 4 * per_word) {
      if ((word(i) | word(i + per_word) | word(i + 2 * per_word) | word(i + 3 * per_word)) == 0) continue;
      for (std::size_t j = 0; j < 4 * per_word; ++j)
        if (check<E>(i + j)) return;
    }
    for (; i + per_word <= end; i += per_word) {
      std::uint64_t w;
      std::memcpy(&w, u_.p + (wide ? 2 : 1) * i, 8);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
      const std::uint64_t t = w | case_bit;
      if ((zero_lane(t ^ want_c) | zero_lane(t ^ want_s)) == 0) continue;
      for (std::size_t j = 0; j < per_word; ++j)
        if (check<E>(i + j)) return;
    }
    for (; i < end; ++i)
      if (check<E>(i)) return;
    next_ = end;
  }

  Units u_;
  std::size_t next_ = 0;
  bool transient_ = false, ac_ = false, dc_ = false;
};

struct Marker {
  std::string_view bytes;
  const char* found_log;
};

constexpr std::string_view kUtf16Lf{"B\0i\0n\0a\0r\0y\0:\0\n\0", 16};
constexpr std::string_view kUtf16CrLf{"B\0i\0n\0a\0r\0y\0:\0\r\0\n\0", 18};
const Marker kMarkers[] = {
    {kUtf16Lf, "Found UTF-16LE Binary:\\n at position {}"},
    {kUtf16CrLf, "Found UTF-16LE Binary:\\r\\n at position {}"},
    {"Binary:\n", "Found UTF-8 Binary:\\n at position {}"},
    {"Binary:\r\n", "Found UTF-8 Binary:\\r\\n at position {}"},
};

// A count that may exceed 64 bits, as text.
std::string count_text(unsigned __int128 value, bool overflow) {
  if (overflow) return "more than 340282366920938463463374607431768211455";
  if (value <= std::numeric_limits<std::uint64_t>::max()) return fmt::format("{}", static_cast<std::uint64_t>(value));
  return fmt::format("{}", value);
}

// The text's encoding from its byte-order mark (UTF-16LE without one), and
// the mark's length.
struct TextStart {
  Encoding enc = Encoding::utf16le;
  std::size_t skip = 0;
};

TextStart text_start(std::string_view bytes) {
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (n >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) return {Encoding::utf8, 3};
  if (n >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) return {Encoding::utf16le, 2};
  if (n >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) return {Encoding::utf16be, 2};
  return {};
}

// The offset of the binary values: just past the first marker found.
Result<std::size_t> find_data_start(std::string_view bytes) {
  auto& log = log::simulator();
  log.info("Searching for binary marker in {} bytes of data", bytes.size());
  log.info("Trying UTF-16LE marker: {}", raw::byte_list(kUtf16Lf));
  for (const Marker& m : kMarkers) {
    std::size_t pos = bytes.find(m.bytes);
    if (pos == std::string_view::npos) continue;
    log.info(fmt::runtime(m.found_log), pos);
    return pos + m.bytes.size();
  }
  log.error("No binary marker found! First 100 bytes: {}", raw::byte_list(bytes.substr(0, 100)));
  return fail("Could not find binary data marker");
}

// The bytes of one point, once the values that the header promises are known
// to fit in the `available` bytes.
Result<std::size_t> point_stride(const Header& h, std::size_t available) {
  auto& log = log::simulator();
  // Point size and total in 128 bits: a product past 64 bits is more than any
  // file holds.
  using u128 = unsigned __int128;
  const u128 value_size = h.is_complex ? 16 : 8;
  u128 bytes_per_point = h.is_complex || h.is_double ? value_size * h.num_vars : u128(4) * h.num_vars + 4;
  u128 expected = 0;
  bool expected_overflow = __builtin_mul_overflow(u128(h.num_points), bytes_per_point, &expected);
  log.info("Binary data: {} bytes, expecting {} bytes ({} points x {} bytes/point, is_double={})", available,
           count_text(expected, expected_overflow), h.num_points, count_text(bytes_per_point, false), h.is_double);
  if (expected_overflow || expected > available)
    return fail(fmt::format("Binary data too short: expected {} bytes, got {}", count_text(expected, expected_overflow),
                            available));

  // From here every count fits the file: num_points * bytes_per_point <= available.
  const std::size_t points = static_cast<std::size_t>(h.num_points);
  const std::size_t stride = static_cast<std::size_t>(bytes_per_point);
  const std::size_t num_vars = static_cast<std::size_t>(h.num_vars);
  // Guard on the last byte of every value; the length check above makes it hold.
  if (points * stride > available) {
    std::size_t off = (points - 1) * stride;
    for (std::size_t v = 0; v < num_vars; ++v) {
      const int parts = h.is_complex ? 2 : 1;
      const std::size_t size = h.is_complex || h.is_double || v == 0 ? 8 : 4;
      for (int k = 0; k < parts; ++k, off += size)
        if (off + size > available)
          return fail(fmt::format("Buffer overflow reading {} at offset {}", size == 8 ? "f64" : "f32", off));
    }
  }
  return stride;
}

// The kept columns from the points at `data`, while `scan` reads the text
// just ahead of them.
std::vector<Values> read_columns(const char* data, std::size_t stride, const Header& h, std::string_view text,
                                 AnalysisScan& scan) {
  // Columns past the listed variables are never returned, so they are not kept.
  const std::size_t kept = std::max<std::size_t>(1, std::min(static_cast<std::size_t>(h.num_vars), h.variables.size()));
  const bool time_axis = !h.variables.empty() && h.variables[0].type == "time";
  std::vector<Values> columns(kept);
  const auto f64 = [](const char* at) { return raw::load_f64(at); };
  const auto abs_f64 = [](const char* at) { return std::fabs(raw::load_f64(at)); };
  const auto f32 = [](const char* at) { return double(raw::load_f32(at)); };
  const auto magnitude = [](const char* at) {
    double re = raw::load_f64(at), im = raw::load_f64(at + 8);
    return std::sqrt(re * re + im * im);
  };
  raw::fill_columns(columns, data, static_cast<std::size_t>(h.num_points), stride,
                    [&](std::size_t v, const char* first, std::size_t count) {
                      if (v == 0) scan.advance_to_byte(first + count * stride - text.data());
                      auto& c = columns[v];
                      if (v == 0 && time_axis)
                        // Compressed transients flag some points by the sign bit of their time.
                        raw::append_values(c, first, count, stride, abs_f64);
                      else if (v == 0) raw::append_values(c, first, count, stride, f64);
                      else if (h.is_complex) raw::append_values(c, first + 16 * v, count, stride, magnitude);
                      else if (h.is_double) raw::append_values(c, first + 8 * v, count, stride, f64);
                      else raw::append_values(c, first + 4 + 4 * v, count, stride, f32);
                    });
  return columns;
}

void log_column_ranges(const Header& h, const std::vector<Values>& columns) {
  auto& log = log::simulator();
  if (!log.should_log(spdlog::level::info) || h.variables.empty()) return;
  for (std::size_t v = 0; v < columns.size(); ++v) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (double d : columns[v]) {
      if (std::isnan(d)) continue;
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    log.info("Variable {}: {} - min={}, max={}, points={}", v, h.variables[v].name, lo, hi, columns[v].size());
  }
}

Result<SimulationResults> parse(const std::filesystem::path& path) {
  auto& log = log::simulator();
  auto file = read_whole_file(path);
  if (!file) return fail(std::move(file).error());
  const std::string_view bytes = file->view();
  const TextStart start = text_start(bytes);
  const std::string_view text = bytes.substr(start.skip);

  Header h = read_header(text, start.enc);
  if (log.should_log(spdlog::level::info))
    log.info("Parsed header: num_vars={}, num_points={}, variables={}", h.num_vars, h.num_points,
             variables_text(h.variables));
  if (h.num_vars == 0 || h.num_points == 0) return fail("Could not parse raw file header");
  if (h.variables.size() != h.num_vars)
    log.warn("Variable count mismatch: header says {} but parsed {}", h.num_vars, h.variables.size());

  auto data_start = find_data_start(bytes);
  if (!data_start) return fail(std::move(data_start).error());
  auto stride = point_stride(h, bytes.size() - *data_start);
  if (!stride) return fail(std::move(stride).error());

  // The analysis type comes from the whole text; its scan runs just ahead of
  // the point reading, so the data is brought into cache once for both.
  AnalysisScan scan(units_of(text, start.enc));
  scan.advance_to_byte(*data_start > start.skip ? *data_start - start.skip : 0);
  std::vector<Values> columns = read_columns(bytes.data() + *data_start, *stride, h, text, scan);
  log_column_ranges(h, columns);

  std::string x_axis_label = h.variables.empty() ? std::string("time") : ascii_lower(h.variables[0].name);
  return raw::assemble_results(columns, h.variables, raw::RawFormat::ltspice, scan.result(), std::move(x_axis_label));
}

}  // namespace

Result<SimulationResults> parse_ltspice_raw_file(const std::filesystem::path& path) {
  return raw::read_without_throwing(parse, path);
}

}  // namespace sorvane
