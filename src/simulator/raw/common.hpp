#pragma once
// Pieces shared by the two raw-file readers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "simulator/results.hpp"

namespace sorvane::raw {

// A buffer for windows of a file that are refilled many times; a large one is
// made of whole 2 MiB pages with the huge-page hint: a few page faults instead
// of one per 4 kB.
class WindowBuffer {
 public:
  explicit WindowBuffer(std::size_t bytes);
  char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
  std::size_t size_;
};

// A variable line of a raw file's header.
struct Variable {
  std::string name;
  std::string type;
};

enum class RawFormat { ltspice, ngspice };

// The unit a trace gets from its variable's type: "s", "V", "A", and "Hz"
// for ngspice's frequency; empty for anything else.
std::string unit_for(std::string_view type, RawFormat format);

// The reader's result: column 0 is the x axis, variable i (from 1) a trace
// named after it with column i's values when i < columns.size(), else none.
SimulationResults assemble_results(std::vector<Values>& columns, std::vector<Variable>& variables, RawFormat format,
                                   std::string analysis_type, std::string x_axis_label);

// Runs a reader; running out of memory on a huge file is an error like any
// other, the system's text for it.
Result<SimulationResults> read_without_throwing(Result<SimulationResults> (*parse)(const std::filesystem::path&),
                                                const std::filesystem::path& path);

// Unsigned decimal count of a header line: the text after the first colon up
// to the next colon, trimmed; "+" and digits only, anything else (or an
// overflow) gives 0.
std::uint64_t header_count(std::string_view line);

// The text between the first colon and the next one (or the end), untrimmed.
std::string_view after_first_colon(std::string_view line);

inline double load_f64(const char* p) {
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline float load_f32(const char* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Values of one variable across consecutive points, `stride` bytes apart,
// converted on the fly: appending a range of these to a vector writes each
// value once, with no zero-filling first.
template <class Convert>
class StridedValues {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = double;
  using difference_type = std::ptrdiff_t;
  using pointer = const double*;
  using reference = double;

  StridedValues(const char* at, std::size_t stride, Convert convert) : at_(at), stride_(stride), convert_(convert) {}
  double operator*() const { return convert_(at_); }
  StridedValues& operator++() {
    at_ += stride_;
    return *this;
  }
  StridedValues operator++(int) {
    auto old = *this;
    at_ += stride_;
    return old;
  }
  StridedValues& operator--() {
    at_ -= stride_;
    return *this;
  }
  StridedValues& operator+=(difference_type n) {
    at_ += n * static_cast<difference_type>(stride_);
    return *this;
  }
  friend StridedValues operator+(StridedValues a, difference_type n) { return a += n; }
  friend difference_type operator-(const StridedValues& a, const StridedValues& b) {
    return (a.at_ - b.at_) / static_cast<difference_type>(a.stride_);
  }
  friend bool operator==(const StridedValues& a, const StridedValues& b) { return a.at_ == b.at_; }

 private:
  const char* at_;
  std::size_t stride_;
  Convert convert_;
};

// Appends `count` values of one variable; `at` points at the first one.
template <class Convert>
void append_values(Values& column, const char* at, std::size_t count, std::size_t stride, Convert convert) {
  StridedValues<Convert> first(at, stride, convert);
  StridedValues<Convert> last(at + count * stride, stride, convert);
  column.insert(column.end(), first, last);
}

// Room for `points` values in every (still empty) column. The columns of a
// large result share one block of huge pages.
void reserve_columns(std::vector<Values>& columns, std::size_t points);

// fill_columns without the reservation, for data that arrives window by window.
template <class Fill>
void fill_column_chunks(std::size_t columns, const char* data, std::size_t points, std::size_t stride, Fill fill) {
  constexpr std::size_t kChunk = 2048;
  for (std::size_t start = 0; start < points; start += kChunk) {
    const std::size_t n = points - start < kChunk ? points - start : kChunk;
    const char* first = data + start * stride;
    for (std::size_t v = 0; v < columns; ++v) fill(v, first, n);
  }
}

// Fills the columns point by point in chunks: `fill(v, first, n)` appends
// column v's values of the n points that start at `first`. A chunk of input
// stays in cache while every column takes its share of it.
template <class Fill>
void fill_columns(std::vector<Values>& columns, const char* data, std::size_t points, std::size_t stride, Fill fill) {
  reserve_columns(columns, points);
  fill_column_chunks(columns.size(), data, points, stride, fill);
}

// Byte values as a bracketed list, for log lines.
std::string byte_list(std::string_view bytes);

}  // namespace sorvane::raw
