/*
 * Provides the shared low-level pieces for the raw-file readers: POSIX file access that returns
 * errno text instead of throwing, buffers that ask Linux for huge pages, column reservation that
 * can back every column from one arena, and small ASCII header-text helpers. OpenFile records the
 * file size from fstat once, at opening. read_at and append_rest then read by absolute offset with
 * pread, so their calls need no set order and share no file position. read_whole_file instead
 * loads a whole file into one FileBytes buffer, growing it if the file turned out larger than
 * fstat reported.
 */
#include "simulator/raw_common.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.hpp"

namespace sorvane::raw {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

// Only the 2 MiB-aligned span that lies fully inside the buffer is advised. For example, data at
// 0x100000 with 5 MiB ends at 0x600000; begin rounds up to 0x200000 and end rounds down to
// 0x600000, so 4 MiB is advised. Buffers under 4 MiB are skipped.
void prefer_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
  if (bytes < 2 * kHuge) return;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

std::string out_of_memory_text() { return errno_text(ENOMEM); }

Result<FileBytes> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  // Closes the descriptor on every return path below, including the failing ones.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));

  FileBytes out;
  // An empty or negative st_size gives a one-byte buffer, which then doubles as the reads require.
  std::size_t capacity = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // One spare byte shows at once whether the file grew since fstat.
  std::size_t alloc = capacity + 1;
  out.data_.reset(new (std::nothrow) char[alloc]);
  if (!out.data_) return fail(errno_text(ENOMEM));
  prefer_huge_pages(out.data_.get(), alloc);
  std::size_t used = 0;
  // Reading stops only when read returns 0, so a file that grew after fstat is still read whole;
  // EINTR is retried.
  for (;;) {
    if (used == alloc) {
      std::size_t bigger = alloc * 2;
      std::unique_ptr<char[]> grown(new (std::nothrow) char[bigger]);
      if (!grown) return fail(errno_text(ENOMEM));
      std::memcpy(grown.get(), out.data_.get(), used);
      out.data_ = std::move(grown);
      alloc = bigger;
    }
    ssize_t n = ::read(fd, out.data_.get() + used, alloc - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.size_ = used;
  return out;
}

Result<OpenFile> OpenFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  // The object is built before fstat so that its destructor closes the descriptor if fstat fails
  // or the path is a directory.
  OpenFile file(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
  file.size_ = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  return file;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns fewer than count bytes only at end of file; EINTR is retried, and a zero count returns 0
// without any read.
Result<std::size_t> OpenFile::read_at(std::size_t offset, char* out, std::size_t count) const {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<Ok> OpenFile::append_rest(std::size_t offset, std::string& out) const {
  // The size known at opening, and one byte more to see the end; more only if the file grew.
  std::size_t want = (size_ > offset ? size_ - offset : 0) + 1;
  // For example, with size 100 and offset 40, the first request is 61 bytes; getting 60 means the
  // end was reached. Getting all 61 means the file grew, and the next request is max(122, 4096).
  // On failure, only the current step's growth is undone.
  for (;; want = std::max<std::size_t>(want * 2, 4096)) {
    const std::size_t start = out.size();
    out.resize(start + want);
    auto n = read_at(offset, out.data() + start, want);
    if (!n) {
      out.resize(start);
      return fail(std::move(n).error());
    }
    out.resize(start + *n);
    offset += *n;
    if (*n < want) return Ok{};
  }
}

WindowBuffer::WindowBuffer(std::size_t bytes) {
  constexpr std::size_t kHuge = std::size_t(2) << 20;
  // Under 4 MiB the buffer is at least one byte. A larger buffer is rounded up to a multiple of 2
  // MiB, because aligned_alloc needs a size that is a multiple of its alignment: 5 MiB becomes 6
  // MiB.
  if (bytes < 2 * kHuge) {
    size_ = std::max<std::size_t>(bytes, 1);
    data_.reset(static_cast<char*>(std::malloc(size_)));
  } else {
    size_ = (bytes + kHuge - 1) & ~(kHuge - 1);
    data_.reset(static_cast<char*>(std::aligned_alloc(kHuge, size_)));
  }
  if (!data_) throw std::bad_alloc();
  prefer_huge_pages(data_.get(), size_);
}

void reserve_columns(std::vector<Values>& columns, std::size_t points) {
  // Below this a result's pages are few enough either way.
  constexpr std::size_t kShared = std::size_t(4) << 20;
  std::shared_ptr<ValueArena> arena;
  // The division guards columns*points*8 against overflow. For example, 4 columns × 200000 points
  // × 8 bytes gives 6.4 MB, which is over 4 MiB and so gets one shared arena.
  if (points != 0 && columns.size() <= SIZE_MAX / sizeof(double) / points &&
      columns.size() * points * sizeof(double) >= kShared)
    arena = ValueArena::create(columns.size() * points * sizeof(double));
  for (auto& c : columns) {
    if (arena) c = Values(ValueAllocator<double>(arena));
    c.reserve(points);
  }
}

// Returns the text between the first and second colon: "No. Points: 12" gives " 12", and a line
// with no colon gives empty.
std::string_view after_first_colon(std::string_view line) {
  auto first = line.find(':');
  if (first == std::string_view::npos) return {};
  std::string_view rest = line.substr(first + 1);
  auto next = rest.find(':');
  return next == std::string_view::npos ? rest : rest.substr(0, next);
}

// Returns 0 for empty, non-digit or overflowing text, so 0 also means unreadable.
std::uint64_t header_count(std::string_view line) {
  std::string_view text = trim_unicode(after_first_colon(line));
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, unsigned(c - '0'), &value))
      return 0;
  }
  return value;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

// Only text is folded to lowercase, so the needle must already be lowercase; an empty needle
// matches.
bool contains_ascii_nocase(std::string_view text, std::string_view lower_needle) {
  if (lower_needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + lower_needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    for (; k < lower_needle.size(); ++k) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      if (c != lower_needle[k]) break;
    }
    if (k == lower_needle.size()) return true;
  }
  return false;
}

// Writes each byte as an unsigned decimal, e.g. bytes 1 and 255 give "[1, 255]".
std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  out += "]";
  return out;
}

}  // namespace sorvane::raw
