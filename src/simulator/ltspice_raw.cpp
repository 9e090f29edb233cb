/*
 * Parses an LTspice .raw file into simulation results. A byte-order mark selects UTF-8, UTF-16BE
 * or, by default, UTF-16LE. The text header is read line by line for counts, flags and variables.
 * The binary block is located by searching the raw bytes for a "Binary:" marker in either
 * encoding, and its length is checked against the header before any value is read. Each point is
 * decoded into per-variable columns: the first becomes the time axis, the rest become traces with
 * units. The analysis type comes from a scan of the whole header text.
 */
#include "simulator/ltspice_raw.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "simulator/raw_common.hpp"

namespace sorvane {
namespace {

enum class Encoding { utf8, utf16le, utf16be };

struct Variable {
  std::string name;
  std::string type;
};

struct Header {
  std::uint64_t num_vars = 0;
  std::uint64_t num_points = 0;
  // Set from the Flags line; when false and not complex, values after the first in each point are
  // 4-byte floats.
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

  // Returns the code unit at index i: bytes 41 00 give 0x0041 in UTF-16LE, and 00 41 give 0x0041
  // in UTF-16BE.
  std::uint32_t at(std::size_t i) const {
    if (enc == Encoding::utf8) return p[i];
    if (enc == Encoding::utf16le) return std::uint32_t(p[2 * i]) | std::uint32_t(p[2 * i + 1]) << 8;
    return std::uint32_t(p[2 * i]) << 8 | std::uint32_t(p[2 * i + 1]);
  }
};

Units units_of(std::string_view text, Encoding enc) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  // In UTF-16 a trailing odd byte is not counted as a unit.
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

  // Returns false only after the piece following the last line feed has been handed out. A text
  // that ends in a line feed therefore yields a final empty line.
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
      // A UTF-16LE line feed is bytes 0A 00 starting at an even offset; in UTF-16BE it is 00 0A,
      // so the 0A byte sits at an odd offset and the unit starts one byte earlier. For BE
      // "\0A\0\n", k is 3 and 2 is returned. A 0A byte belonging to another unit is skipped by
      // searching on from k + 1.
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

// Stops at the "Binary:" line. Variable lines are tab separated after trimming: "\t0\ttime\ttime"
// trims to "0\ttime\ttime", giving name "time" and type "time". A line with fewer than two tabs is
// ignored.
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
      // Both flags are plain substring tests, so a Flags line may set both.
      h.is_double = raw::contains_ascii_nocase(t, "double");
      h.is_complex = raw::contains_ascii_nocase(t, "complex");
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

// Used only for the log line, e.g. [("time", "time"), ("V(out)", "voltage")].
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
// unit of the file, so the units are scanned in place. Most units can be ruled
// out in bulk: each word ends in "c" or "s".
std::string analysis_type(Units u) {
  // A "transient analysis" match returns at once. Otherwise "ac analysis" beats any "dc"
  // occurrence, and the default is transient.
  static constexpr std::string_view kTransient = "transient analysis";
  static constexpr std::string_view kAc = "ac analysis";
  static constexpr std::string_view kDc = "dc";
  auto lower = [](std::uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  auto ends_at = [&](std::size_t k, std::string_view word) {
    if (k + 1 < word.size()) return false;
    std::size_t start = k + 1 - word.size();
    for (std::size_t t = 0; t < word.size(); ++t)
      if (lower(u.at(start + t)) != static_cast<unsigned char>(word[t])) return false;
    return true;
  };
  bool ac = false, dc = false;
  auto check = [&](std::size_t k) {
    // OR-ing 0x20 folds ASCII capitals to lower case. Units above 0x7F stay above it, so they can
    // never pass as 'c' or 's'.
    std::uint32_t c = u.at(k) | 0x20;
    if (c == 'c') {
      if (!dc && ends_at(k, kDc)) dc = true;
    } else if (c == 's') {
      if (ends_at(k, kTransient)) return true;
      if (!ac && ends_at(k, kAc)) ac = true;
    }
    return false;
  };
  constexpr std::size_t kBlock = 64;
  std::size_t i = 0;
  // Each 64-unit block is first tested without branches for any 'c' or 's'; only blocks that have
  // one are checked word by word.
  for (; i + kBlock <= u.count; i += kBlock) {
    bool any = false;
    for (std::size_t j = 0; j < kBlock; ++j) {
      std::uint32_t c = u.at(i + j) | 0x20;
      any |= (c == 'c') | (c == 's');
    }
    if (!any) continue;
    for (std::size_t j = 0; j < kBlock; ++j)
      if (check(i + j)) return "transient";
  }
  // Handles the units left over after the last full block.
  for (; i < u.count; ++i)
    if (check(i)) return "transient";
  if (ac) return "ac";
  if (dc) return "dc";
  return "transient";
}

struct Marker {
  std::string_view bytes;
  const char* found_log;
};

// Explicit lengths keep the embedded NUL bytes of the UTF-16LE spellings.
constexpr std::string_view kUtf16Lf{"B\0i\0n\0a\0r\0y\0:\0\n\0", 16};
constexpr std::string_view kUtf16CrLf{"B\0i\0n\0a\0r\0y\0:\0\r\0\n\0", 18};
// Tried in this order over the whole file, and the first marker found wins. A UTF-8 marker cannot
// match inside UTF-16 text, because NUL bytes sit between its letters there.
const Marker kMarkers[] = {
    {kUtf16Lf, "Found UTF-16LE Binary:\\n at position {}"},
    {kUtf16CrLf, "Found UTF-16LE Binary:\\r\\n at position {}"},
    {"Binary:\n", "Found UTF-8 Binary:\\n at position {}"},
    {"Binary:\r\n", "Found UTF-8 Binary:\\r\\n at position {}"},
};

// Types other than these three get an empty unit.
std::string unit_for(std::string_view type) {
  if (type == "time") return "s";
  if (type == "voltage") return "V";
  if (type == "current") return "A";
  return {};
}

// A count that may exceed 64 bits, as text.
std::string count_text(unsigned __int128 value, bool overflow) {
  if (overflow) return "more than 340282366920938463463374607431768211455";
  if (value <= std::numeric_limits<std::uint64_t>::max()) return fmt::format("{}", static_cast<std::uint64_t>(value));
  return fmt::format("{}", value);
}

}  // namespace

Result<SimulationResults> parse_ltspice_raw_file(const std::filesystem::path& path) {
  auto& log = log::simulator();
  auto file = raw::read_whole_file(path);
  if (!file) return fail(std::move(file).error());
  const std::string_view bytes = file->view();
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };

  Encoding enc = Encoding::utf16le;
  std::size_t skip = 0;
  if (n >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
    enc = Encoding::utf8;
    skip = 3;
  } else if (n >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
    skip = 2;
  } else if (n >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
    enc = Encoding::utf16be;
    skip = 2;
  }
  const std::string_view text = bytes.substr(skip);

  Header h = read_header(text, enc);
  log.info("Parsed header: num_vars={}, num_points={}, variables={}", h.num_vars, h.num_points,
           variables_text(h.variables));
  // Either count being zero, or missing from the header, ends the parse before the binary block is
  // searched.
  if (h.num_vars == 0 || h.num_points == 0) return fail("Could not parse raw file header");
  if (h.variables.size() != h.num_vars)
    log.warn("Variable count mismatch: header says {} but parsed {}", h.num_vars, h.variables.size());

  log.info("Searching for binary marker in {} bytes of data", n);
  log.info("Trying UTF-16LE marker: {}", raw::byte_list(kUtf16Lf));
  std::size_t data_start = 0;
  bool found = false;
  for (const Marker& m : kMarkers) {
    std::size_t pos = bytes.find(m.bytes);
    if (pos == std::string_view::npos) continue;
    log.info(fmt::runtime(m.found_log), pos);
    // Values begin right after the marker's line end.
    data_start = pos + m.bytes.size();
    found = true;
    break;
  }
  if (!found) {
    log.error("No binary marker found! First 100 bytes: {}", raw::byte_list(bytes.substr(0, 100)));
    return fail("Could not find binary data marker");
  }

  const std::size_t available = n - data_start;
  // Point size and total in 128 bits: a product past 64 bits is more than any
  // file holds.
  using u128 = unsigned __int128;
  const u128 value_size = h.is_complex ? 16 : 8;
  // Float files store the first value as an 8-byte double and the rest as 4-byte floats: 3
  // variables take 8 + 4 * 2 = 16 bytes, which equals 4 * 3 + 4. Double files take 24 bytes and
  // complex files 48.
  u128 bytes_per_point = h.is_complex || h.is_double ? value_size * h.num_vars : u128(4) * h.num_vars + 4;
  u128 expected = 0;
  bool expected_overflow = __builtin_mul_overflow(u128(h.num_points), bytes_per_point, &expected);
  log.info("Binary data: {} bytes, expecting {} bytes ({} points x {} bytes/point, is_double={})", available,
           count_text(expected, expected_overflow), h.num_points, count_text(bytes_per_point, false), h.is_double);
  // Extra bytes after the expected data are accepted and ignored.
  if (expected_overflow || expected > available)
    return fail(fmt::format("Binary data too short: expected {} bytes, got {}", count_text(expected, expected_overflow),
                            available));

  // From here every count fits the file: num_points * bytes_per_point <= available.
  const std::size_t points = static_cast<std::size_t>(h.num_points);
  const std::size_t stride = static_cast<std::size_t>(bytes_per_point);
  const std::size_t num_vars = static_cast<std::size_t>(h.num_vars);
  // Columns past the listed variables are never returned, so they are not kept.
  const std::size_t kept = std::max<std::size_t>(1, std::min(num_vars, h.variables.size()));
  const bool time_axis = !h.variables.empty() && h.variables[0].type == "time";

  std::vector<std::vector<double>> columns(kept);
  for (auto& c : columns) c.resize(points);
  std::vector<double*> out(kept);
  for (std::size_t v = 0; v < kept; ++v) out[v] = columns[v].data();

  const char* data = bytes.data() + data_start;
  for (std::size_t p = 0; p < points; ++p) {
    const std::size_t base = p * stride;
    // Guard on the point's last byte; the length check above makes it hold.
    if (base + stride > available) {
      std::size_t off = base;
      for (std::size_t v = 0; v < num_vars; ++v) {
        const int parts = h.is_complex ? 2 : 1;
        const std::size_t size = h.is_complex || h.is_double || v == 0 ? 8 : 4;
        for (int k = 0; k < parts; ++k, off += size)
          if (off + size > available)
            return fail(fmt::format("Buffer overflow reading {} at offset {}", size == 8 ? "f64" : "f32", off));
      }
    }
    const char* pt = data + base;
    // The first value of a point is always read as a double at offset 0, in every format.
    double x = raw::load_f64(pt);
    // Compressed transients flag some points by the sign bit of their time.
    out[0][p] = time_axis ? std::fabs(x) : x;
    if (h.is_complex) {
      for (std::size_t v = 1; v < kept; ++v) {
        // Each complex value is stored as 16 bytes, real then imaginary, and only the magnitude is
        // kept. Variable 0 keeps just its real part.
        double re = raw::load_f64(pt + 16 * v), im = raw::load_f64(pt + 16 * v + 8);
        out[v][p] = std::sqrt(re * re + im * im);
      }
    } else if (h.is_double) {
      for (std::size_t v = 1; v < kept; ++v) out[v][p] = raw::load_f64(pt + 8 * v);
    } else {
      // Variable v's float sits after the 8-byte first value: v = 1 reads offset 8, and v = 2
      // reads offset 12.
      for (std::size_t v = 1; v < kept; ++v) out[v][p] = raw::load_f32(pt + 4 + 4 * v);
    }
  }

  // The statistics are computed only when info logging is on. NaN values are skipped, so an
  // all-NaN column logs min=inf and max=-inf.
  if (log.should_log(spdlog::level::info) && !h.variables.empty()) {
    for (std::size_t v = 0; v < kept; ++v) {
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      for (double d : columns[v]) {
        if (std::isnan(d)) continue;
        lo = std::min(lo, d);
        hi = std::max(hi, d);
      }
      log.info("Variable {}: {} - min={}, max={}, points={}", v, h.variables[v].name, lo, hi, columns[v].size());
    }
  }

  SimulationResults r;
  r.time = std::move(columns[0]);
  // One trace for each parsed variable after the first. A variable past the header's count gets a
  // trace with no data.
  for (std::size_t i = 1; i < h.variables.size(); ++i) {
    Trace t;
    t.name = std::move(h.variables[i].name);
    if (i < kept) t.data = std::move(columns[i]);
    t.unit = unit_for(h.variables[i].type);
    r.traces.push_back(std::move(t));
  }
  r.analysis_type = analysis_type(units_of(text, enc));
  // ASCII lower-casing of the first variable's name, or "time" when no variable was parsed.
  r.x_axis_label = h.variables.empty() ? std::string("time") : raw::ascii_lower(h.variables[0].name);
  return r;
}

}  // namespace sorvane
