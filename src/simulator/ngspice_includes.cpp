#include "simulator/ngspice_includes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/text.hpp"
#include "simulator/netlist_text.hpp"
#include "simulator/paths.hpp"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

// Enough of a line for its control mark; the rest is never looked at.
constexpr std::size_t kLineKeep = 8192;

// The start of one line, after leading spaces and tabs, up to kLineKeep bytes.
class LineHead {
 public:
  void put(char c) {
    if (text_.empty() && is_space_or_tab(c)) return;
    if (text_.size() < kLineKeep) {
      text_ += c;
    } else {
      cut_ = true;
    }
  }
  bool is_control(bool first) const {
    if (is_control_line(text_, first)) return true;
    // Blanks after "*#" make a banner only when nothing else follows.
    const std::string_view t = trim_unicode(text_);
    return cut_ && t.starts_with("*#") && !(t.size() > 2 && t[2] == '#');
  }
  void clear() {
    text_.clear();
    cut_ = false;
  }

 private:
  std::string text_;
  bool cut_ = false;
};

// The lines of an included file, fed in chunks. Each line is read as ngspice
// reads it ("\r" dropped, a NUL ends the line's text) for its control mark
// and its include path, and also split at each "\r" for its control mark, so
// the check never sees fewer lines than ngspice.
class FileLines {
 public:
  // False at the first control line.
  bool feed(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        if (!end_line() || !end_piece()) return false;
        continue;
      }
      if (c == '\r') {
        if (!end_piece()) return false;
        continue;
      }
      piece_.put(c);
      if (dropping_) continue;
      if (c == '\0') {
        dropping_ = true;
        continue;
      }
      head_.put(c);
      if (!include_.settled()) include_.put(c);
    }
    return true;
  }
  bool finish() { return end_line() && end_piece(); }
  std::vector<std::string>& includes() { return includes_; }

 private:
  bool end_line() {
    if (head_.is_control(first_line_)) return false;
    if (auto path = include_.path()) includes_.push_back(std::move(*path));
    head_.clear();
    include_.reset();
    dropping_ = false;
    first_line_ = false;
    return true;
  }
  bool end_piece() {
    if (piece_.is_control(first_piece_)) return false;
    piece_.clear();
    first_piece_ = false;
    return true;
  }

  LineHead head_;
  IncludeLine include_;
  bool dropping_ = false;
  bool first_line_ = true;
  LineHead piece_;
  bool first_piece_ = true;
  std::vector<std::string> includes_;
};

struct Opened {
  int fd = -1;
  struct stat info {};
  ~Opened() {
    if (fd >= 0) ::close(fd);
  }
};

enum class Open { missing, opened, refused };

// ngspice takes the first candidate it can open: one that is not there or
// may not be read is passed over. Only regular files are opened here, without
// blocking, and checked again once open.
Open open_candidate(const fs::path& candidate, Opened& out) {
  struct stat before {};
  if (::stat(candidate.c_str(), &before) != 0) return Open::missing;
  if (!S_ISREG(before.st_mode)) return Open::refused;
  out.fd = ::open(candidate.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (out.fd < 0) return Open::missing;
  if (::fstat(out.fd, &out.info) != 0 || !S_ISREG(out.info.st_mode)) return Open::refused;
  return Open::opened;
}

enum class Scan { clean, control_line, not_a_file };

// Reads exactly the size the file reports: a pseudo-file that reports none
// but has content (or would block) is no regular file to ngspice's reader.
Scan scan_file(const Opened& file, FileLines& lines) {
  std::size_t left = static_cast<std::size_t>(std::max<off_t>(file.info.st_size, 0));
  char chunk[65536];
  for (;;) {
    const std::size_t want = left > 0 ? std::min(left, sizeof chunk) : 1;
    const ssize_t n = ::read(file.fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Scan::not_a_file;
    if (n <= 0) break;
    if (left == 0) return Scan::not_a_file;  // more than it said it holds
    left -= static_cast<std::size_t>(n);
    if (!lines.feed(std::string_view(chunk, static_cast<std::size_t>(n)))) return Scan::control_line;
  }
  return lines.finish() ? Scan::clean : Scan::control_line;
}

fs::path folder_of(const fs::path& file) {
  fs::path folder = file.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

constexpr std::string_view kBegin = "sorvane-search-begin";
constexpr std::string_view kWorkingFolder = "Current directory: ";
constexpr std::string_view kFolder = "sorvane-search-folder:";
constexpr std::string_view kEnd = "sorvane-search-end";

}  // namespace

IncludeCheck::IncludeCheck(std::string_view netlist, fs::path netlist_folder, std::optional<IncludeSearch> search)
    : search_(std::move(search)) {
  std::vector<Pending> found;
  std::size_t start = 0;
  while (start < netlist.size()) {
    std::size_t end = std::min(netlist.find('\n', start), netlist.size());
    if (auto path = include_argument(netlist.substr(start, end - start))) found.push_back({*path, netlist_folder});
    start = end + 1;
  }
  // Reversed, so the stack takes them in the order they stand.
  stack_.assign(std::make_move_iterator(found.rbegin()), std::make_move_iterator(found.rend()));
}

std::optional<IncludeRefusal> IncludeCheck::run() { return follow(); }

std::optional<IncludeRefusal> IncludeCheck::run_with(IncludeSearch search) {
  search_ = std::move(search);
  stack_.assign(std::make_move_iterator(waiting_.rbegin()), std::make_move_iterator(waiting_.rend()));
  waiting_.clear();
  return follow();
}

std::optional<IncludeRefusal> IncludeCheck::follow() {
  while (!stack_.empty()) {
    Pending item = std::move(stack_.back());
    stack_.pop_back();
    if (auto refusal = place(item)) return refusal;
  }
  return std::nullopt;
}

std::string IncludeCheck::from_working_folder(std::string path) const {
  if (path.starts_with('/') || !search_ || search_->working_folder.empty()) return path;
  return search_->working_folder + "/" + path;
}

std::optional<IncludeRefusal> IncludeCheck::place(const Pending& item) {
  std::string path = item.path;
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;  // ngspice finds nothing then
    path = std::string(home) + path.substr(1);
  }
  bool placed = false;
  if (path.starts_with('/')) return try_candidate(path, placed);
  const fs::path beside = join_path(item.from, path);
  if (!search_) {
    waiting_.push_back(item);
    if (auto refusal = try_candidate(path, placed)) return refusal;
    return try_candidate(beside, placed);
  }
  auto refusal = try_candidate(from_working_folder(path), placed);
  if (placed) return refusal;
  for (const auto& folder : search_->sourcepath) {
    refusal = try_candidate(from_working_folder(folder + "/" + path), placed);
    if (placed) return refusal;
  }
  return try_candidate(beside, placed);
}

std::optional<IncludeRefusal> IncludeCheck::try_candidate(const fs::path& candidate, bool& placed) {
  Opened file;
  const Open opened = open_candidate(candidate, file);
  placed = opened != Open::missing;
  if (opened == Open::missing) return std::nullopt;
  if (opened == Open::refused) return IncludeRefusal{IncludeRefusal::Reason::not_a_regular_file, candidate};
  // Absolute, as the folder stays where it is when the working folder moves.
  std::error_code no_folder;
  fs::path folder = fs::absolute(folder_of(candidate), no_folder);
  if (no_folder) folder = folder_of(candidate);
  struct stat folder_info {};
  ::stat(folder.c_str(), &folder_info);  // unknown stays zero: nothing resolves beside it then
  if (!seen_.insert({file.info.st_dev, file.info.st_ino, folder_info.st_dev, folder_info.st_ino}).second) {
    return std::nullopt;
  }
  FileLines lines;
  switch (scan_file(file, lines)) {
    case Scan::control_line: return IncludeRefusal{IncludeRefusal::Reason::control_lines, candidate};
    case Scan::not_a_file: return IncludeRefusal{IncludeRefusal::Reason::not_a_regular_file, candidate};
    case Scan::clean: break;
  }
  if (on_file_read_) on_file_read_(file.fd, candidate);
  auto& found = lines.includes();
  for (auto it = found.rbegin(); it != found.rend(); ++it) stack_.push_back({std::move(*it), folder});
  return std::nullopt;
}

std::optional<IncludeRefusal> included_control_block(std::string_view netlist, const fs::path& netlist_folder,
                                                     IncludeSearch search) {
  return IncludeCheck(netlist, netlist_folder, std::move(search)).run();
}

std::string search_query_netlist() {
  // `cd .` names the working folder; `set` shows whether sourcepath is a
  // list (only a list is searched); `foreach` gives its folders one a line.
  std::string text = "* include search\n.control\nset noglob\n";
  text += "echo " + std::string(kBegin) + "\n";
  text += "cd .\nset\n";
  text += "foreach sorvane_folder $sourcepath\necho " + std::string(kFolder) + "$sorvane_folder\nend\n";
  text += "echo " + std::string(kEnd) + "\nquit\n.endc\n.end\n";
  return text;
}

std::optional<IncludeSearch> search_from_report(std::string_view output) {
  std::vector<std::string_view> lines = split_lines(output);
  auto begin = std::find(lines.begin(), lines.end(), kBegin);
  if (begin == lines.end()) return std::nullopt;
  auto end = std::find(begin, lines.end(), kEnd);
  if (end == lines.end()) return std::nullopt;
  IncludeSearch search;
  std::optional<std::string_view> value;  // of sourcepath, as `set` lists it
  bool listed = false;
  for (auto it = begin + 1; it != end; ++it) {
    std::string_view line = *it;
    if (line.starts_with(kFolder)) {
      line.remove_prefix(kFolder.size());
      if (line.find('`') != std::string_view::npos) return std::nullopt;  // might not echo as it is
      search.sourcepath.emplace_back(line);
    } else if (line.starts_with(kWorkingFolder)) {
      search.working_folder = line.substr(kWorkingFolder.size());
    } else if (line.size() >= 12 && line.substr(2).starts_with("sourcepath") &&
               (line.size() == 12 || line[12] == '\t')) {
      listed = true;
      if (line.size() > 12) value = line.substr(13);
    }
  }
  if (!search.working_folder.starts_with('/') || !is_folder(search.working_folder)) return std::nullopt;
  if (!listed || !value || !value->starts_with('(')) {
    search.sourcepath.clear();  // no list: not searched
    return search;
  }
  std::string as_list = "( ";
  for (std::size_t i = 0; i < search.sourcepath.size(); ++i) as_list += (i ? " " : "") + search.sourcepath[i];
  as_list += " )";
  if (*value != as_list) return std::nullopt;
  return search;
}

}  // namespace sorvane
