#pragma once
// Reading and writing whole files, and reading one piece by piece. Errors are
// the system's text for the failure.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace sorvane {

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

// A folder is refused (EISDIR); a file that grows while it is read is read to its end.
Result<FileBytes> read_whole_file(const std::filesystem::path& path);

// Creates or truncates the file and writes all of `content`.
Result<Ok> write_whole_file(const std::filesystem::path& path, std::string_view content);

// A file written piece by piece, so that a text assembled from parts (a
// netlist with lines added) is never joined in memory: small pieces gather
// in a buffer of its own, large ones go straight to the file. The first
// failure stops the writing and is what finish() reports.
class FileWriter {
 public:
  // Creates or truncates the file.
  static Result<FileWriter> create(const std::filesystem::path& path);
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&&) = delete;
  ~FileWriter();

  void append(std::string_view piece);
  // Writes what is buffered and closes the file.
  Result<Ok> finish();

 private:
  explicit FileWriter(int fd) : fd_(fd) {}
  void write_out(std::string_view bytes);
  void flush();

  int fd_;
  std::string buffer_;
  std::string error_;  // the first failure's text
};

// A file read piece by piece, for a reader that needs only a window of it at a time.
class OpenFile {
 public:
  static Result<OpenFile> open(const std::filesystem::path& path);
  OpenFile(OpenFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile();

  // The size when opened.
  std::size_t size() const { return size_; }
  // Reads up to `count` bytes at `offset`, fewer only at the end of the file.
  Result<std::size_t> read_at(std::size_t offset, char* out, std::size_t count) const;
  // Appends everything from `offset` to the end of the file.
  Result<Ok> append_rest(std::size_t offset, std::string& out) const;

 private:
  OpenFile(int fd, std::size_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::size_t size_;
};

}  // namespace sorvane
