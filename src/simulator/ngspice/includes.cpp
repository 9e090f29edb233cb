#include "simulator/ngspice/includes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (ascii_lower_char(c) >= 'a' && ascii_lower_char(c) <= 'z');
}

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
  bool is_control() const {
    if (is_control_line(text_)) return true;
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

// "ng_script" in any letter case, fed one byte at a time.
class NgScriptMatch {
 public:
  bool put(char c) {
    static constexpr std::string_view kWord = "ng_script";
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;  // inline: once per byte
    if (lower == kWord[matched_]) {
      if (++matched_ == kWord.size()) return true;
    } else {
      matched_ = lower == kWord[0] ? 1 : 0;
    }
    return false;
  }
  void clear() { matched_ = 0; }

 private:
  std::size_t matched_ = 0;
};

// A ".lib" line of a library as ngspice reads it: the line and each line that
// continues it (one piece each) lose their comment (from ";", "//", or a "$"
// after a space, tab or comma), a "\\" that ends a piece goes, and the pieces
// are joined with blanks. ngspice lower-cases the pieces after the first; a
// path made of them is followed in both forms.
class JoinedLibLine {
 public:
  void start_piece(char before) {
    cut_ = false;
    previous_ = before;
    held_slash_ = false;
    out(' ');
    first_piece_ = false;
  }
  void put(char c) {
    if (cut_) return;
    if (held_slash_) {
      held_slash_ = false;
      if (c == '/') {
        cut();
        return;
      }
      out('/');
    }
    if (c == ';' || (c == '$' && (is_space_or_tab(previous_) || previous_ == ','))) {
      cut();
      return;
    }
    previous_ = c;
    if (c == '/') {
      held_slash_ = true;
      return;
    }
    out(c);
  }
  void end_piece(bool joins_next) {
    if (held_slash_) {
      held_slash_ = false;
      out('/');
    }
    std::size_t keep = held_backslashes_;
    if (joins_next && keep >= 2) keep -= 2;
    flush(keep);
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> found;
    if (auto path = exact_.path()) found.push_back(std::move(*path));
    if (auto path = folded_.path(); path && (found.empty() || found[0] != *path)) found.push_back(std::move(*path));
    return found;
  }

 private:
  void cut() {
    if (held_slash_) out('/');
    held_slash_ = false;
    flush(held_backslashes_);
    cut_ = true;
  }
  // A run of backslashes (and blanks after it) is held: at the end of the
  // piece it may be the mark that joins the next line.
  void out(char c) {
    if (c == '\\') {
      if (held_blank_) flush(held_backslashes_);
      ++held_backslashes_;
      return;
    }
    if (held_backslashes_ > 0 && is_gap(c)) {
      held_blank_ = true;
      return;
    }
    flush(held_backslashes_);
    emit(c);
  }
  void flush(std::size_t backslashes) {
    for (std::size_t i = 0; i < backslashes; ++i) emit('\\');
    if (held_blank_) emit(' ');
    held_backslashes_ = 0;
    held_blank_ = false;
  }
  void emit(char c) {
    if (!exact_.settled()) exact_.put(c);
    if (!folded_.settled()) folded_.put(first_piece_ ? c : ascii_lower_char(c));
  }

  IncludeLine exact_;
  IncludeLine folded_;
  bool first_piece_ = true;
  bool cut_ = false;
  char previous_ = 0;
  bool held_slash_ = false;
  std::size_t held_backslashes_ = 0;
  bool held_blank_ = false;
};

enum class Scan { clean, control_line, not_a_file, unreadable, continued_across };

// The lines of an included file, fed in chunks. Each line is read as ngspice
// reads it ("\r" dropped, a NUL ends the line's text) for its control mark
// and its include path, and also split at each "\r" for its control mark, so
// the check never sees fewer lines than ngspice.
//
// In a library (`in_library`), ".lib" lines are read joined with the lines
// that continue them. ngspice joins lines after the included files are in
// place, so a continuation could cross into or out of an included file; that
// is refused, as the check reads each file on its own: a "+" line before any
// other line of the file or after an ".include" line (comments and blank
// lines between count as nothing), a line ending in "\\" at the end of the
// file or before an ".include" line, and an ".include" line ending in one.
class FileLines {
 public:
  explicit FileLines(bool in_library) : in_library_(in_library) {}

  Scan feed(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        if (const Scan s = end_line(); s != Scan::clean) return s;
        continue;
      }
      ++line_bytes_;
      if (c == '\r') {
        if (!end_piece()) return Scan::control_line;
        continue;
      }
      raw_.put(c);
      if (ng_script_.put(c)) return Scan::control_line;
      if (dropping_) continue;
      if (c == '\0') {
        dropping_ = true;
        continue;
      }
      head_.put(c);
      if (!include_.settled()) include_.put(c);
      if (in_library_) library_put(c);
    }
    return Scan::clean;
  }
  Scan finish() {
    if (line_bytes_ > 0) {
      if (const Scan s = end_line(); s != Scan::clean) return s;
    }
    if (!in_library_) return Scan::clean;
    if (joins_next_) return Scan::continued_across;
    close_lib();
    return Scan::clean;
  }
  std::vector<IncludeTarget>& found() { return found_; }

 private:
  enum class Start { none, plus, statement, other };

  Scan end_line() {
    if (head_.is_control() || !end_piece()) return Scan::control_line;
    if (in_library_) {
      if (!library_end_line()) return Scan::continued_across;
    } else if (auto path = include_.path()) {
      found_.push_back({std::move(*path), include_.kind() == IncludeLine::Kind::lib});
    }
    head_.clear();
    include_.reset();
    ng_script_.clear();
    dropping_ = false;
    line_bytes_ = 0;
    return Scan::clean;
  }
  bool end_piece() {
    if (raw_.is_control()) return false;
    raw_.clear();
    return true;
  }

  void library_put(char c) {
    if (line_fresh_) begin_library_line();
    if (c == '\\') {
      if (trail_blank_) trail_backslashes_ = 0;
      trail_blank_ = false;
      ++trail_backslashes_;
    } else if (is_gap(c)) {
      if (trail_backslashes_ > 0) trail_blank_ = true;
    } else {
      trail_backslashes_ = 0;
      trail_blank_ = false;
    }
    if (start_ == Start::none && !is_gap(c)) {
      if (c == '+') {
        start_ = Start::plus;
        if (!seen_statement_ || after_include_) crossing_ = true;
        if (!piece_ && open_lib_) {
          open_lib_->start_piece('+');
          piece_ = true;
          return;
        }
      } else if (c == '.' || is_ascii_alnum(c)) {
        start_ = Start::statement;
        seen_statement_ = true;
        if (!joins_next_) close_lib();
        if (c == '.' && !open_lib_) candidate_.emplace();
      } else {
        start_ = Start::other;  // a comment, or nothing ngspice joins to
      }
    }
    if (piece_) open_lib_->put(c);
    if (candidate_) {
      if (include_.settled() && include_.kind() != IncludeLine::Kind::lib) {
        candidate_.reset();  // another directive
      } else {
        candidate_->put(c);
      }
    }
  }

  // False when a continuation crosses a file's edge.
  bool library_end_line() {
    if (line_fresh_) begin_library_line();
    const bool joins = trail_backslashes_ >= 2;
    if (piece_) open_lib_->end_piece(joins);
    const bool is_include = include_.kind() == IncludeLine::Kind::include;
    if (is_include) {
      if (joins_next_ || joins) crossing_ = true;
      if (auto path = include_.path()) found_.push_back({std::move(*path), false});
    }
    if (candidate_ && include_.kind() == IncludeLine::Kind::lib) {
      candidate_->end_piece(joins);
      open_lib_ = std::move(candidate_);
    }
    candidate_.reset();
    if (start_ == Start::statement) after_include_ = is_include;
    joins_next_ = joins;
    start_ = Start::none;
    piece_ = false;
    line_fresh_ = true;
    trail_backslashes_ = 0;
    trail_blank_ = false;
    return !crossing_;
  }
  // After a line ending in "\\", the whole next line (even an empty one)
  // goes on the open one.
  void begin_library_line() {
    line_fresh_ = false;
    piece_ = joins_next_ && open_lib_.has_value();
    if (piece_) open_lib_->start_piece(0);
  }
  void close_lib() {
    if (!open_lib_) return;
    for (auto& path : open_lib_->paths()) found_.push_back({std::move(path), true});
    open_lib_.reset();
  }

  bool in_library_;
  LineHead head_;
  IncludeLine include_;
  NgScriptMatch ng_script_;
  bool dropping_ = false;
  std::size_t line_bytes_ = 0;
  LineHead raw_;
  std::vector<IncludeTarget> found_;
  // In a library only.
  std::optional<JoinedLibLine> open_lib_;   // a ".lib" line that later lines may continue
  std::optional<JoinedLibLine> candidate_;  // this line, while it may be a ".lib" line
  bool line_fresh_ = true;
  bool piece_ = false;  // this line continues open_lib_
  Start start_ = Start::none;
  bool joins_next_ = false;  // the last line ended in "\\"
  std::size_t trail_backslashes_ = 0;
  bool trail_blank_ = false;
  bool seen_statement_ = false;
  bool after_include_ = false;  // the last statement was an ".include" line
  bool crossing_ = false;
};

struct Opened {
  int fd = -1;
  struct stat info {};
  ~Opened() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads exactly the size the file reports: a pseudo-file that reports none
// but has content (or would block) is no regular file to ngspice's reader.
Scan scan_file(const Opened& file, FileLines& lines, int& error) {
  std::size_t left = static_cast<std::size_t>(std::max<off_t>(file.info.st_size, 0));
  char chunk[65536];
  for (;;) {
    const std::size_t want = left > 0 ? std::min(left, sizeof chunk) : 1;
    const ssize_t n = ::read(file.fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Scan::not_a_file;
    if (n < 0) {
      error = errno;
      return Scan::unreadable;
    }
    if (n == 0) break;
    if (left == 0) return Scan::not_a_file;  // more than it said it holds
    left -= static_cast<std::size_t>(n);
    if (const Scan s = lines.feed(std::string_view(chunk, static_cast<std::size_t>(n))); s != Scan::clean) return s;
  }
  return lines.finish();
}

#if defined(O_PATH)
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Not there: ngspice passes over such a candidate. Any other failure refuses.
bool is_missing(int error) { return error == ENOENT || error == ENOTDIR; }

// The folder part of a path as written: empty for a bare name.
std::string_view folder_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string name_of_folder(const std::string& file) { return fs::path(file).parent_path().string(); }

std::string joined(std::string_view folder, std::string_view path) {
  if (folder.empty()) return std::string(path);
  return std::string(folder) + "/" + std::string(path);
}

IncludeRefusal unreadable(const fs::path& file, int error) {
  return IncludeRefusal{IncludeRefusal::Reason::unreadable, file, std::error_code(error, std::system_category())};
}

IncludeRefusal not_regular(const fs::path& file) {
  return IncludeRefusal{IncludeRefusal::Reason::not_a_regular_file, file};
}

std::pair<dev_t, ino_t> identity(int folder) {
  struct stat info {};
  ::fstatat(folder, ".", &info, 0);  // unknown stays zero: nothing else matches it then
  return {info.st_dev, info.st_ino};
}

constexpr std::string_view kBegin = "sorvane-search-begin";
constexpr std::string_view kWorkingFolder = "Current directory: ";
constexpr std::string_view kFolder = "sorvane-search-folder:";
constexpr std::string_view kEnd = "sorvane-search-end";

}  // namespace

IncludeCheck::Folder::~Folder() {
  if (fd >= 0) ::close(fd);
}

int IncludeCheck::open_folder(const FolderRef& base, std::string_view path, std::string name, FolderRef& out) {
  if (path.empty()) {
    out = base;
    return 0;
  }
  const int fd = ::openat(base->fd, std::string(path).c_str(), kFolderFlags);
  if (fd < 0) return errno;
  out = std::make_shared<const Folder>(fd, std::move(name));
  return 0;
}

IncludeCheck::IncludeCheck(std::string_view netlist, fs::path netlist_folder, std::optional<IncludeSearch> search)
    : here_(std::make_shared<const Folder>(AT_FDCWD, std::string())) {
  FolderRef folder;
  if (const int error = open_folder(here_, netlist_folder.native(), netlist_folder.native(), folder)) {
    unopened_ = unreadable(netlist_folder, error);
    return;
  }
  if (search) {
    if (auto refusal = use_search(std::move(*search))) {
      unopened_ = std::move(refusal);
      return;
    }
  }
  top_ = Context{folder, folder, false};
  netlist_ = netlist;
}

// Pushes the netlist's next include line not taken yet; false at its end.
bool IncludeCheck::next_netlist_include() {
  while (netlist_at_ < netlist_.size()) {
    const std::size_t end = std::min(netlist_.find('\n', netlist_at_), netlist_.size());
    const std::string_view line = netlist_.substr(netlist_at_, end - netlist_at_);
    netlist_at_ = end + 1;
    auto target = include_target(line);
    if (!target || !netlist_taken_.insert(line).second) continue;
    stack_.push_back({std::move(target->path), target->library, top_, true});
    return true;
  }
  return false;
}

std::optional<IncludeRefusal> IncludeCheck::use_search(IncludeSearch search) {
  search_ = std::move(search);
  if (search_->working_folder.empty()) {
    working_ = here_;
    return std::nullopt;
  }
  const std::string& folder = search_->working_folder;
  if (const int error = open_folder(here_, folder, folder, working_)) return unreadable(folder, error);
  return std::nullopt;
}

std::optional<IncludeRefusal> IncludeCheck::run() {
  if (unopened_) return unopened_;
  return follow();
}

std::optional<IncludeRefusal> IncludeCheck::run_with(IncludeSearch search) {
  if (unopened_) return unopened_;
  if (auto refusal = use_search(std::move(search))) return refusal;
  stack_.assign(std::make_move_iterator(waiting_.rbegin()), std::make_move_iterator(waiting_.rend()));
  waiting_.clear();
  if (netlist_waits_) {
    // The netlist's lines once more, each placed where the search says;
    // files already read there are not read again.
    netlist_waits_ = false;
    netlist_at_ = 0;
    netlist_taken_.clear();
  }
  return follow();
}

std::optional<IncludeRefusal> IncludeCheck::follow() {
  while (!stack_.empty() || next_netlist_include()) {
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
  if (path.starts_with('/')) return try_candidate(item, {here_, path, path}, placed);
  const FolderRef& last = item.library ? item.context.lib_base : item.context.from;
  const Candidate beside{last, path, join_path(last->name, path).string()};
  if (!search_) {
    if (item.in_netlist) {
      netlist_waits_ = true;
    } else {
      waiting_.push_back(item);
    }
    if (auto refusal = try_candidate(item, {here_, path, path}, placed)) return refusal;
    return try_candidate(item, beside, placed);
  }
  auto refusal = try_candidate(item, {working_, path, from_working_folder(path)}, placed);
  if (placed) return refusal;
  for (const auto& folder : search_->sourcepath) {
    const std::string name = from_working_folder(folder + "/" + path);
    FolderRef searched;
    if (const int error = open_folder(working_, folder + "/", from_working_folder(folder), searched)) {
      if (is_missing(error)) continue;
      return unreadable(name, error);
    }
    refusal = try_candidate(item, {searched, path, name}, placed);
    if (placed) return refusal;
  }
  return try_candidate(item, beside, placed);
}

std::optional<IncludeRefusal> IncludeCheck::context_of(const Pending& item, const Candidate& candidate, Context& out) {
  if (!item.library) {
    out.lib_base = item.context.lib_base;
    out.in_library = item.context.in_library;
    if (const int error = open_folder(candidate.folder, folder_part(candidate.path), name_of_folder(candidate.name),
                                      out.from)) {
      return unreadable(candidate.name, error);
    }
    return std::nullopt;
  }
  // A library's own includes start from the folder of the file its path
  // finally points to, symbolic links followed.
  std::string real = candidate.path;
  std::string real_name = candidate.name;
  for (int hops = 0;; ++hops) {
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(candidate.folder->fd, real.c_str(), target, sizeof target);
    if (n < 0 && errno == EINVAL) break;  // not a link
    if (n < 0) return unreadable(candidate.name, errno);
    if (hops >= 40) return unreadable(candidate.name, ELOOP);
    if (static_cast<std::size_t>(n) == sizeof target) return unreadable(candidate.name, ENAMETOOLONG);
    const std::string_view link(target, static_cast<std::size_t>(n));
    const bool absolute = link.starts_with('/');
    real = absolute ? std::string(link) : joined(folder_part(real), link);
    real_name = absolute ? std::string(link) : joined(name_of_folder(real_name), link);
  }
  if (const int error = open_folder(candidate.folder, folder_part(real), name_of_folder(real_name), out.from)) {
    return unreadable(candidate.name, error);
  }
  out.lib_base = out.from;
  out.in_library = true;
  return std::nullopt;
}

std::optional<IncludeRefusal> IncludeCheck::try_candidate(const Pending& item, const Candidate& candidate,
                                                          bool& placed) {
  // ngspice takes the first candidate it can open; one that is not there is
  // passed over. Only regular files are opened here, without blocking, and
  // checked again once open.
  placed = false;
  struct stat before {};
  if (::fstatat(candidate.folder->fd, candidate.path.c_str(), &before, 0) != 0) {
    const int error = errno;
    if (is_missing(error)) return std::nullopt;
    placed = true;
    return unreadable(candidate.name, error);
  }
  placed = true;
  if (!S_ISREG(before.st_mode)) return not_regular(candidate.name);
  Opened file;
  file.fd = ::openat(candidate.folder->fd, candidate.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file.fd < 0) return unreadable(candidate.name, errno);
  if (::fstat(file.fd, &file.info) != 0 || !S_ISREG(file.info.st_mode)) return not_regular(candidate.name);
  Context context;
  if (auto refusal = context_of(item, candidate, context)) return refusal;
  const auto from = identity(context.from->fd);
  const auto base = identity(context.lib_base->fd);
  if (!seen_
           .insert({file.info.st_dev, file.info.st_ino, from.first, from.second, base.first, base.second,
                    context.in_library})
           .second) {
    return std::nullopt;
  }
  FileLines lines(context.in_library);
  int error = 0;
  switch (scan_file(file, lines, error)) {
    case Scan::control_line: return IncludeRefusal{IncludeRefusal::Reason::control_lines, candidate.name};
    case Scan::not_a_file: return not_regular(candidate.name);
    case Scan::unreadable: return unreadable(candidate.name, error);
    case Scan::continued_across: return IncludeRefusal{IncludeRefusal::Reason::continued_across, candidate.name};
    case Scan::clean: break;
  }
  if (on_file_read_) on_file_read_(file.fd, candidate.name);
  auto& found = lines.found();
  for (auto it = found.rbegin(); it != found.rend(); ++it)
    stack_.push_back({std::move(it->path), it->library, context, false});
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
