#pragma once
// Pieces shared by the two raw-file readers.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace sorvane::raw {

// A whole file in memory, left uninitialised before the read so that large
// files are not written twice.
class FileBytes {
 public:
  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  friend Result<FileBytes> read_whole_file(const std::filesystem::path& path);
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Errors are the system's text for the failure.
Result<FileBytes> read_whole_file(const std::filesystem::path& path);

// Unsigned decimal count of a header line: the text after the first colon up
// to the next colon, trimmed; "+" and digits only, anything else (or an
// overflow) gives 0.
std::uint64_t header_count(std::string_view line);

// The text between the first colon and the next one (or the end), untrimmed.
std::string_view after_first_colon(std::string_view line);

// Only ASCII letters change case. Non-ASCII characters never full-lower-case
// to the ASCII words the readers look for, so tests for those words on this
// form give the same answers as a full Unicode lower-casing.
std::string ascii_lower(std::string_view text);
bool contains_ascii_nocase(std::string_view text, std::string_view lower_needle);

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

// Byte values as a bracketed list, for log lines.
std::string byte_list(std::string_view bytes);

}  // namespace sorvane::raw
