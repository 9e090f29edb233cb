/*
 * Works out which files a confined ngspice run may read, and explains a failed read afterwards.
 * The netlist text and each checked include feed one name scanner, and included() records each
 * include's device and inode as granted. After those, find_data_files() lets the run read the data
 * files those names point to. When the run fails, explain() re-runs the include check on the
 * written netlist to find a file that changed after the check. With no confinement rules, every
 * method does nothing.
 */
#include "simulator/ngspice/run_reads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "simulator/child/process.hpp"
#include "simulator/files.hpp"
#include "simulator/paths.hpp"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

// A file's identity as device and inode, so a replaced or renamed file does not match; empty when
// fstat fails.
std::optional<std::pair<dev_t, ino_t>> file_id(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

// Falls back to "." when the process's current folder cannot be read.
fs::path current_folder() {
  std::error_code ec;
  auto folder = fs::current_path(ec);
  return ec ? fs::path(".") : folder;
}

const std::vector<std::string_view> kReadHint = {
    "\xF0\x9F\x92\xA1 Sorvane Tip: The agent lets ngspice read only the files that it checked, besides ngspice's "
    "own files.",
    "  \xE2\x80\xA2 Include model libraries with .include or .lib; a file changed or replaced after the check "
    "cannot be read, so run the simulation again",
    "  \xE2\x80\xA2 Name data files (file=, input_file=, state_file=) by their full path, or place them in "
    "NGSPICE_INPUT_DIR",
    "  \xE2\x80\xA2 Start-up files (.spiceinit) may load files named by their full path or from the home folder"};

}  // namespace

Result<RunReads> RunReads::prepare(const std::string& executable, const fs::path& run_folder) {
  auto rules = simulator_confinement(executable, run_folder);
  // No rules for this executable means no confinement: the reads are not tracked at all.
  if (!rules) return RunReads(nullptr);
  auto prepared = PreparedConfinement::prepare(*rules);
  if (!prepared) {
    log::simulator().warn("Could not confine the simulator: {}", prepared.error().message());
    return fail(prepared.error().message());
  }
  return RunReads(std::make_shared<PreparedConfinement>(std::move(*prepared)));
}

void RunReads::netlist(std::string_view text) {
  if (!confinement_) return;
  names_.feed(text);
  names_.finish();
}

// The include's identity is recorded before its text is scanned, so changed_include can tell it
// apart from a file put in its place later.
void RunReads::included(int fd, const fs::path& file) {
  if (!confinement_) return;
  if (auto id = file_id(fd)) granted_.insert(*id);
  char chunk[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    // A read cut short by a signal is retried at the same offset; end of file or any other error
    // stops the scan.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    names_.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    at += n;
  }
  names_.finish();
  // Only the first error is kept; later failures neither replace it nor stop the other grants.
  if (auto ec = confinement_->allow_read(fd, file); ec && !error_) error_ = ec;
}

void RunReads::find_data_files(const fs::path& netlist_folder, const std::optional<IncludeSearch>& search) {
  if (!confinement_) return;
  // The working folder reported by ngspice wins; without it, this process's own is used.
  const fs::path working_folder = search && !search->working_folder.empty() ? fs::path(search->working_folder)
                                                                            : current_folder();
  for (const auto& name : names_.names()) {
    // The first place ngspice can open it.
    for (const auto& candidate : data_file_candidates(name, netlist_folder, working_folder)) {
      // O_NONBLOCK keeps the open from hanging on a FIFO; such a file is then skipped as not
      // regular.
      const int fd = ::open(candidate.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat info {};
      const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
      if (regular) {
        if (auto ec = confinement_->allow_read(fd, candidate); ec && !error_) error_ = ec;
      }
      ::close(fd);
      // Only the first regular candidate is granted; a directory or device met earlier does not
      // end the search.
      if (regular) break;
    }
  }
}

// The check once more, on the files as they stand: the first file that
// ngspice would include now but was not let read, having changed (or
// appeared) after the check.
std::optional<fs::path> RunReads::changed_include(std::string_view netlist_text, const fs::path& netlist_folder,
                                                  const std::optional<IncludeSearch>& search) const {
  IncludeCheck again(netlist_text, netlist_folder, search);
  std::optional<fs::path> changed;
  again.on_file_read([&](int fd, const fs::path& file) {
    auto id = file_id(fd);
    // Only the first ungranted file counts; a refusal from the check itself takes precedence over
    // it.
    if (!changed && id && !granted_.contains(*id)) changed = file;
  });
  if (auto refusal = again.run()) return refusal->file;
  return changed;
}

void RunReads::explain(const WordSeen& saw, const fs::path& netlist_file, const fs::path& netlist_folder,
                       const std::optional<IncludeSearch>& search, std::vector<std::string>& errors,
                       std::vector<std::string>& hints) const {
  if (!confinement_) return;
  const bool refused = std::any_of(kReadRefusedWords.begin(), kReadRefusedWords.end(), saw);
  // A file shown in ngspice's own /tmp that changed is not there for it.
  std::optional<fs::path> changed;
  // The changed file is looked for only when ngspice reported a refused read or a missing include.
  if (refused || saw(kIncludeNotFoundWords)) {
    // What was written holds the netlist's include lines and only the
    // agent's control block besides.
    if (auto written = read_whole_file(netlist_file))
      changed = changed_include(written->view(), netlist_folder, search);
  }
  if (changed) {
    errors.push_back("ngspice could not read " + display_path(*changed) + ": it changed after the agent checked it");
  }
  // The read hint follows any refused read, even when no changed file is found.
  if (refused || changed) hints.insert(hints.end(), kReadHint.begin(), kReadHint.end());
}

}  // namespace sorvane
