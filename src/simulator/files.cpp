/*
 * Provides POSIX file access that reports failures as Result values holding errno text; every
 * descriptor is opened with O_CLOEXEC so exec'd children do not inherit it. read_whole_file sizes
 * a buffer from fstat and grows it if the file grows. FileWriter gathers small pieces in a buffer
 * and writes large ones directly, in order. It keeps the first error, which finish() reports.
 * OpenFile keeps its descriptor and its size at opening for positional reads that leave the
 * descriptor's own offset alone.
 */
#include "simulator/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "core/memory.hpp"
#include "core/system_error.hpp"

namespace sorvane {
namespace {

struct Closer {
  int fd;
  // Closes the descriptor on every return path of read_whole_file, including the error returns.
  ~Closer() { ::close(fd); }
};

// The size of an open file that is not a folder.
Result<std::size_t> regular_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_text());
  if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
  // A size of 0, for example for a special file, still reads to the end through the growth loop.
  return st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// Writes all of `bytes`: nothing, or the text of the failure that stopped it.
std::string write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_text();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<FileBytes> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text());
  Closer closer{fd};
  auto capacity = regular_size(fd);
  if (!capacity) return fail(std::move(capacity).error());

  FileBytes out;
  // One spare byte shows at once whether the file grew since fstat.
  std::size_t alloc = *capacity + 1;
  out.data_.reset(new (std::nothrow) char[alloc]);
  if (!out.data_) return fail(errno_text(ENOMEM));
  // Only buffers of at least two huge pages get the hint.
  if (alloc >= 2 * kHugePage) prefer_huge_pages(out.data_.get(), alloc);
  std::size_t used = 0;
  for (;;) {
    if (used == alloc) {
      std::size_t bigger = alloc * 2;
      std::unique_ptr<char[]> grown(new (std::nothrow) char[bigger]);
      if (!grown) return fail(errno_text(ENOMEM));
      std::memcpy(grown.get(), out.data_.get(), used);
      out.data_ = std::move(grown);
      alloc = bigger;
    }
    // Partial reads loop, and EINTR retries the read.
    ssize_t n = ::read(fd, out.data_.get() + used, alloc - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // size_ is the count actually read, which may differ from the fstat size.
  out.size_ = used;
  return out;
}

Result<Ok> write_whole_file(const std::filesystem::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text());
  if (std::string text = write_all(fd, content); !text.empty()) {
    ::close(fd);
    return fail(std::move(text));
  }
  // A close failure is reported, since write errors can surface only at close.
  if (::close(fd) != 0) return fail(errno_text());
  return Ok{};
}

namespace {
// 262144 bytes, that is 256 KiB.
constexpr std::size_t kWriteBuffer = std::size_t(1) << 18;
}  // namespace

Result<FileWriter> FileWriter::create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text());
  return FileWriter(fd);
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : fd_(other.fd_), buffer_(std::move(other.buffer_)), error_(std::move(other.error_)) {
  // A moved-from writer holds -1, so its destructor closes nothing and its finish() fails with
  // EBADF.
  other.fd_ = -1;
}

FileWriter::~FileWriter() {
  // The destructor only closes: buffered bytes reach the file only through finish().
  if (fd_ >= 0) ::close(fd_);
}

void FileWriter::write_out(std::string_view bytes) {
  // After the first failure, nothing more is written.
  if (error_.empty()) error_ = write_all(fd_, bytes);
}

void FileWriter::flush() {
  write_out(buffer_);
  buffer_.clear();
}

void FileWriter::append(std::string_view piece) {
  if (!error_.empty()) return;
  // With 200 KiB buffered, a 50 KiB piece is buffered. A 100 KiB piece flushes first and is then
  // buffered. A 300 KiB piece is written directly after the flush, which keeps the bytes in order.
  if (buffer_.size() + piece.size() <= kWriteBuffer) {
    // Reserved once, on the first buffered append, so the buffer does not regrow.
    if (buffer_.capacity() == 0) buffer_.reserve(kWriteBuffer);
    buffer_.append(piece);
    return;
  }
  flush();
  if (piece.size() >= kWriteBuffer) {
    write_out(piece);
  } else {
    buffer_.append(piece);
  }
}

Result<Ok> FileWriter::finish() {
  flush();
  // A second finish() then returns EBADF, and the destructor skips the close.
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return fail(errno_text(EBADF));
  // A close failure is recorded only when no earlier failure was.
  if (::close(fd) != 0 && error_.empty()) error_ = errno_text();
  if (!error_.empty()) return fail(error_);
  return Ok{};
}

Result<OpenFile> OpenFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text());
  // Built before the size check, so its destructor closes the descriptor when that check fails.
  OpenFile file(fd, 0);
  auto size = regular_size(fd);
  if (!size) return fail(std::move(size).error());
  file.size_ = *size;
  return file;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> OpenFile::read_at(std::size_t offset, char* out, std::size_t count) const {
  std::size_t done = 0;
  while (done < count) {
    // pread leaves the descriptor's offset unchanged, which is what lets the method be const.
    ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    // A return of 0 is the end of the file, and the short count tells the caller.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<Ok> OpenFile::append_rest(std::size_t offset, std::string& out) const {
  // The size known at opening, and one byte more to see the end; more only if the file grew.
  std::size_t want = (size_ > offset ? size_ - offset : 0) + 1;
  for (;; want = std::max<std::size_t>(want * 2, 4096)) {
    const std::size_t start = out.size();
    out.resize(start + want);
    auto n = read_at(offset, out.data() + start, want);
    if (!n) {
      // On failure only this round's bytes are removed; bytes appended by earlier rounds stay in
      // out.
      out.resize(start);
      return fail(std::move(n).error());
    }
    out.resize(start + *n);
    offset += *n;
    if (*n < want) return Ok{};
  }
}

}  // namespace sorvane
