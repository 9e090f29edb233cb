/*
 * These helpers are shared by the raw-file readers. They read counts from header lines, move
 * parsed columns and variables into a SimulationResults, and size buffers and column storage,
 * using huge pages or one shared arena when the data is big. read_without_throwing wraps a reader
 * so that only std::bad_alloc becomes an error result.
 */
#include "simulator/raw/common.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include <fmt/format.h>

#include "core/memory.hpp"
#include "core/system_error.hpp"
#include "core/text.hpp"

namespace sorvane::raw {

std::string unit_for(std::string_view type, RawFormat format) {
  if (type == "time") return "s";
  // An LTspice frequency variable gets no unit.
  if (type == "frequency" && format == RawFormat::ngspice) return "Hz";
  if (type == "voltage") return "V";
  if (type == "current") return "A";
  return {};
}

SimulationResults assemble_results(std::vector<Values>& columns, std::vector<Variable>& variables, RawFormat format,
                                   std::string analysis_type, std::string x_axis_label) {
  SimulationResults r;
  // columns must not be empty. Variable 0 is the x axis and makes no trace, and every column moved
  // out is left empty for the caller.
  r.time = std::move(columns[0]);
  for (std::size_t i = 1; i < variables.size(); ++i) {
    Trace t;
    t.name = std::move(variables[i].name);
    if (i < columns.size()) t.data = std::move(columns[i]);
    t.unit = unit_for(variables[i].type, format);
    r.traces.push_back(std::move(t));
  }
  r.analysis_type = std::move(analysis_type);
  r.x_axis_label = std::move(x_axis_label);
  return r;
}

Result<SimulationResults> read_without_throwing(Result<SimulationResults> (*parse)(const std::filesystem::path&),
                                                const std::filesystem::path& path) {
  try {
    return parse(path);
  } catch (const std::bad_alloc&) {
    return fail(errno_text(ENOMEM));
  }
}

WindowBuffer::WindowBuffer(std::size_t bytes) {
  const bool large = bytes >= 2 * kHugePage;
  // Large sizes round up to whole huge pages, since aligned_alloc needs a multiple of the
  // alignment. Small ones are at least one byte, because malloc(0) may return null, which would
  // throw here.
  size_ = large ? (bytes + kHugePage - 1) & ~(kHugePage - 1) : std::max<std::size_t>(bytes, 1);
  data_.reset(static_cast<char*>(large ? std::aligned_alloc(kHugePage, size_) : std::malloc(size_)));
  if (!data_) throw std::bad_alloc();
  if (large) prefer_huge_pages(data_.get(), size_);
}

void reserve_columns(std::vector<Values>& columns, std::size_t points) {
  // Below this a result's pages are few enough either way.
  constexpr std::size_t kShared = std::size_t(4) << 20;
  std::shared_ptr<ValueArena> arena;
  // The division test keeps the product from overflowing, and a points value of zero skips it. For
  // example, 10 columns of 100000 points take 8000000 bytes, which is above the 4 MiB threshold,
  // so they share an arena.
  if (points != 0 && columns.size() <= SIZE_MAX / sizeof(double) / points &&
      columns.size() * points * sizeof(double) >= kShared)
    arena = ValueArena::create(columns.size() * points * sizeof(double));
  for (auto& c : columns) {
    if (arena) c = Values(ValueAllocator<double>(arena));
    c.reserve(points);
  }
}

std::string_view after_first_colon(std::string_view line) {
  auto first = line.find(':');
  if (first == std::string_view::npos) return {};
  std::string_view rest = line.substr(first + 1);
  auto next = rest.find(':');
  return next == std::string_view::npos ? rest : rest.substr(0, next);
}

std::uint64_t header_count(std::string_view line) {
  std::string_view text = trim_unicode(after_first_colon(line));
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    // An overflow gives 0, which cannot be told apart from a written zero.
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, unsigned(c - '0'), &value))
      return 0;
  }
  return value;
}

std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // The cast through unsigned char prints bytes above 127 as 128 to 255 rather than as negative
    // numbers.
    fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  out += "]";
  return out;
}

}  // namespace sorvane::raw
