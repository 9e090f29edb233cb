#include "simulator/child/ngspice_reads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "simulator/netlist_text.hpp"
#include "simulator/paths.hpp"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

// What every start of ngspice reads on a Linux system (traced with
// `strace -f -e trace=%file` on Debian 12's ngspice 39, itself and through
// sh and env wrapper scripts, with XSPICE code models and CIDER devices).
// Entries that do not exist are passed over.
constexpr const char* kSystemReads[] = {
    // Programs, shared libraries, the loader, ngspice's spinit and code
    // models, terminfo, locales (a bash wrapper loads them).
    "/usr",
    // The same where they are not links into /usr.
    "/lib",
    "/lib64",
    "/lib32",
    "/libx32",
    // The loader's list of libraries.
    "/etc/ld.so.cache",
    // The time zone: ngspice prints dates.
    "/etc/localtime",
    // Terminal descriptions, which ngspice's line editor looks up at start.
    "/etc/terminfo",
    // ngspice reports and checks its memory use. Its own /proc/self/statm
    // is allowed by the child itself, since a rule made here would name the
    // agent's; the rest of /proc stays shut (other processes' environments).
    "/proc/meminfo",
    // The C library and OpenMP count the CPUs.
    "/sys/devices/system/cpu/possible",
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// Where a path leads, links resolved, and whether it is a folder.
std::optional<fs::path> resolved(const fs::path& path, bool& folder) {
  Fd fd{::open(path.c_str(), O_PATH | O_CLOEXEC)};
  struct stat info {};
  if (fd.fd < 0 || ::fstat(fd.fd, &info) != 0) return std::nullopt;
  folder = S_ISDIR(info.st_mode);
  return path_of_descriptor(fd.fd);
}

void add_folder(std::vector<fs::path>& out, const fs::path& path) {
  bool folder = false;
  auto real = resolved(path, folder);
  if (!real || !folder) return;
  if (std::find(out.begin(), out.end(), *real) == out.end()) out.push_back(std::move(*real));
}

// Reads a start-up file whole, up to a size no start-up file reaches.
std::string read_small(int fd) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() >= kLimit) break;
  }
  return text;
}

// The words of a command line, split at blanks, quotes taken off.
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string word;
    if (line[i] == '"' || line[i] == '\'') {
      const char quote = line[i++];
      const std::size_t end = std::min(line.find(quote, i), line.size());
      word = line.substr(i, end - i);
      i = end + 1;
    } else {
      const std::size_t end = std::min(line.find_first_of(" \t", i), line.size());
      word = line.substr(i, end - i);
      i = end;
    }
    words.push_back(std::move(word));
  }
  return words;
}

// A file name in a start-up file as ngspice opens it; nothing when only
// running ngspice could tell (a variable, a backquote, a brace).
std::optional<fs::path> start_up_path(const std::string& word) {
  if (word.empty() || word.find_first_of("$`{") != std::string::npos) return std::nullopt;
  if (word == "~" || word.starts_with("~/")) {
    auto home = env("HOME");
    if (!home) return std::nullopt;
    return fs::path(*home + word.substr(1));
  }
  std::error_code ec;
  fs::path p = fs::absolute(word, ec);
  if (ec) return std::nullopt;
  return p;
}

// Opens a regular file for reading without blocking on anything else.
bool open_regular(const fs::path& path, Fd& out) {
  out.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (out.fd < 0) return false;
  struct stat info {};
  return ::fstat(out.fd, &info) == 0 && S_ISREG(info.st_mode);
}

class StartUpFiles {
 public:
  StartUpFiles(const std::function<void(int, const fs::path&)>& read,
               const std::function<void(const fs::path&)>& moved_to)
      : read_(read), moved_to_(moved_to) {}

  // A command file: granted, and its lines followed.
  void run(const fs::path& file, int depth) {
    if (depth > kDepthLimit || !seen_.insert(file.native()).second || seen_.size() > kFileLimit) return;
    Fd fd;
    if (!open_regular(file, fd)) return;
    read_(fd.fd, file);
    const std::string text = read_small(fd.fd);
    for (std::string_view line : split_lines(text)) follow(line, depth);
  }

 private:
  static constexpr int kDepthLimit = 16;
  static constexpr std::size_t kFileLimit = 256;

  void load(const fs::path& file) {
    if (!seen_.insert(file.native()).second || seen_.size() > kFileLimit) return;
    Fd fd;
    if (open_regular(file, fd)) read_(fd.fd, file);
  }

  void follow(std::string_view line, int depth) {
    auto words = words_of(line);
    if (words.empty()) return;
    const std::string command = ascii_lower(words.front());
    if (command == "cd") {
      // No folder named: the home folder.
      if (auto folder = start_up_path(words.size() > 1 ? words[1] : "~")) moved_to_(*folder);
      return;
    }
    const bool source = command == "source";
    if (!source && command != "codemodel" && command != "osdi" && command != "pre_osdi") return;
    for (std::size_t i = 1; i < words.size(); ++i) {
      auto path = start_up_path(words[i]);
      if (!path) continue;
      if (source) {
        run(*path, depth + 1);
      } else {
        load(*path);
      }
    }
  }

  const std::function<void(int, const fs::path&)>& read_;
  const std::function<void(const fs::path&)>& moved_to_;
  std::set<std::string> seen_;
};

}  // namespace

std::vector<fs::path> system_reads() {
  std::vector<fs::path> out;
  for (const char* entry : kSystemReads) {
    struct stat info {};
    if (::stat(entry, &info) == 0) out.emplace_back(entry);
  }
  return out;
}

std::vector<fs::path> installation_reads(const fs::path& program) {
  std::vector<fs::path> out;
  bool folder = false;
  if (auto real = resolved(program, folder)) {
    const fs::path prefix = real->parent_path().parent_path();
    add_folder(out, prefix / "share/ngspice");
    add_folder(out, prefix / "lib/ngspice");
    add_folder(out, prefix / "lib64/ngspice");
    // Debian's multiarch folders, lib/x86_64-linux-gnu/ngspice and the like.
    for (const auto& name : list_folder(prefix / "lib").value_or(std::vector<std::string>{})) {
      if (name.find("-linux") != std::string::npos) add_folder(out, prefix / "lib" / name / "ngspice");
    }
  }
  // ngspice looks for spinit there instead, when they are set.
  for (const char* name : {"SPICE_LIB_DIR", "SPICE_SCRIPTS"}) {
    if (auto folder = env(name)) add_folder(out, *folder);
  }
  return out;
}

std::vector<fs::path> wrapped_programs(const fs::path& script) {
  std::vector<fs::path> out;
  Fd fd;
  if (!open_regular(script, fd)) return out;
  const std::string text = read_small(fd.fd);
  const std::string name = script.filename().string();
  constexpr std::string_view kEnds = " \t\r\n\"'`;&|()<>$=";
  std::size_t at = 0;
  while ((at = text.find('/', at)) != std::string::npos) {
    const std::size_t end = std::min(text.find_first_of(kEnds, at), text.size());
    const bool word_start = at == 0 || kEnds.find(text[at - 1]) != std::string_view::npos;
    const fs::path candidate = text.substr(at, end - at);
    at = end;
    if (!word_start || candidate.filename() != name) continue;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(candidate.c_str(), X_OK) != 0) {
      continue;
    }
    if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
  }
  return out;
}

void start_up_files(const std::function<void(int fd, const fs::path& file)>& read,
                    const std::function<void(const fs::path& folder)>& moved_to) {
  std::vector<fs::path> candidates;
  if (auto dir = env("SPICE_USERINIT_DIR")) {
    candidates.push_back(join_path(*dir, ".spiceinit"));
    candidates.push_back(join_path(*dir, "spice.rc"));
  }
  candidates.emplace_back(".spiceinit");
  candidates.emplace_back("spice.rc");
  if (auto home = env("HOME")) {
    candidates.push_back(join_path(*home, ".spiceinit"));
    candidates.push_back(join_path(*home, "spice.rc"));
  }
  for (const auto& candidate : candidates) {
    // ngspice takes the first it may read, and tells only by asking.
    if (::access(candidate.c_str(), R_OK) != 0) continue;
    std::error_code ec;
    const fs::path file = candidate.is_absolute() ? candidate : fs::absolute(candidate, ec);
    if (ec) return;
    StartUpFiles(read, moved_to).run(file, 0);
    return;
  }
}

}  // namespace sorvane
