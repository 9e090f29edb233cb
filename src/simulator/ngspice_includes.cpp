#include "simulator/ngspice_includes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "simulator/discovery.hpp"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

// Enough of a line for its directive and a path; the rest is never looked at.
constexpr std::size_t kLineKeep = 8192;
// Pseudo-files report no size and may never end.
constexpr std::size_t kSizelessReadLimit = std::size_t{1} << 20;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits a byte stream into lines at "\r" and at "\n" (never fewer lines than
// ngspice sees), dropping leading blanks and keeping at most kLineKeep bytes
// of each line. `on_line(line, first)` returns false to stop.
class LineSplitter {
 public:
  template <class F>
  bool feed(std::string_view bytes, F&& on_line) {
    for (char c : bytes) {
      if (c == '\n' || c == '\r') {
        if (!emit(on_line)) return false;
        continue;
      }
      if (line_.empty() && is_blank(c)) continue;
      if (line_.size() < kLineKeep) line_.push_back(c);
    }
    return true;
  }

  template <class F>
  bool finish(F&& on_line) {
    return line_.empty() || emit(on_line);
  }

 private:
  template <class F>
  bool emit(F& on_line) {
    const bool go_on = on_line(std::string_view(line_), first_);
    first_ = false;
    line_.clear();
    return go_on;
  }

  std::string line_;
  bool first_ = true;
};

struct Pending {
  std::string argument;
  fs::path folder;  // of the file that names it
};

// Reads the lines of a netlist or an included file, collecting what its
// include lines name; false at the first control line.
class FileScan {
 public:
  explicit FileScan(fs::path folder) : folder_(std::move(folder)) {}

  bool feed(std::string_view bytes) {
    return splitter_.feed(bytes, [this](std::string_view line, bool first) { return take(line, first); });
  }
  bool finish() {
    return splitter_.finish([this](std::string_view line, bool first) { return take(line, first); });
  }
  std::vector<Pending>& includes() { return includes_; }

 private:
  bool take(std::string_view line, bool first) {
    if (is_control_line(line, first)) return false;
    if (auto argument = include_argument(line)) includes_.push_back({std::move(*argument), folder_});
    return true;
  }

  fs::path folder_;
  LineSplitter splitter_;
  std::vector<Pending> includes_;
};

struct Opened {
  int fd = -1;
  fs::path path;
  ~Opened() {
    if (fd >= 0) ::close(fd);
  }
};

// The regular file an include names, opened, or nothing.
bool open_included(const Pending& item, Opened& out, struct stat& info) {
  fs::path written = item.argument;
  if (item.argument.starts_with("~/")) {
    if (auto home = expand_home_path(item.argument)) written = *home;
  }
  std::vector<fs::path> candidates = {written};
  if (written.is_relative()) candidates.push_back(item.folder / written);
  for (const auto& candidate : candidates) {
    struct stat before {};
    if (::stat(candidate.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) continue;
    // Without blocking, and checked again once open: never a FIFO or a device.
    int fd = ::open(candidate.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      continue;
    }
    out.fd = fd;
    out.path = candidate;
    return true;
  }
  return false;
}

// False when the file holds a control line.
bool scan_file(const Opened& file, const struct stat& info, FileScan& scan) {
  std::size_t left = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : kSizelessReadLimit;
  char chunk[65536];
  while (left > 0) {
    ssize_t n = ::read(file.fd, chunk, std::min(left, sizeof chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= static_cast<std::size_t>(n);
    if (!scan.feed(std::string_view(chunk, static_cast<std::size_t>(n)))) return false;
  }
  return scan.finish();
}

}  // namespace

bool is_control_line(std::string_view line, bool first_line) {
  std::string_view text = trim_unicode(line);
  // "*#" comment lines are control commands to ngspice as well.
  if (starts_with_ascii_nocase(text, ".control") || starts_with_ascii_nocase(text, ".endc") || text.starts_with("*#"))
    return true;
  return first_line && starts_with_ascii_nocase(text, "*ng_script");
}

std::optional<std::string> include_argument(std::string_view line) {
  std::string_view text = trim_unicode(line);
  if (!starts_with_ascii_nocase(text, ".inc") && !starts_with_ascii_nocase(text, ".lib")) return std::nullopt;
  std::size_t at = 1;
  while (at < text.size() && !is_blank(text[at]) && text[at] != '"' && text[at] != '\'') ++at;
  while (at < text.size() && is_blank(text[at])) ++at;
  if (at == text.size()) return std::nullopt;
  std::string_view rest = text.substr(at);
  std::string_view argument;
  if (rest[0] == '"' || rest[0] == '\'') {
    const std::size_t close = rest.find(rest[0], 1);
    argument = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    std::size_t end = 0;
    while (end < rest.size() && !is_blank(rest[end])) ++end;
    argument = rest.substr(0, end);
  }
  if (argument.empty()) return std::nullopt;
  return std::string(argument);
}

std::optional<fs::path> included_control_block(std::string_view netlist, const fs::path& netlist_folder) {
  FileScan top(netlist_folder);
  // The netlist's own control lines are refused before this is asked.
  top.feed(netlist);
  top.finish();
  std::vector<Pending> pending(std::make_move_iterator(top.includes().rbegin()),
                               std::make_move_iterator(top.includes().rend()));
  std::set<std::pair<dev_t, ino_t>> seen;
  while (!pending.empty()) {
    Pending item = std::move(pending.back());
    pending.pop_back();
    Opened file;
    struct stat info {};
    if (!open_included(item, file, info)) continue;
    if (!seen.insert({info.st_dev, info.st_ino}).second) continue;
    FileScan scan(file.path.parent_path());
    if (!scan_file(file, info, scan)) return file.path;
    // Reversed, so the stack takes them in the order they stand.
    for (auto it = scan.includes().rbegin(); it != scan.includes().rend(); ++it) pending.push_back(std::move(*it));
  }
  return std::nullopt;
}

}  // namespace sorvane
