/*
 * Prepares and runs one LTspice simulation in a fresh temporary folder. That folder receives the
 * library files named by the netlist's .include/.lib lines, then the netlist itself with
 * directives added, and finally the simulator's raw and log output. rewritten_library_lines
 * streams the lines from for_each_library_line, remembers each name's lookup and copy outcome, and
 * builds a new text only once some line changes. rewrite_library_lines wraps it for callers that
 * always want a string. run_ltspice chains these steps, then parses the raw file when the process
 * succeeds.
 */
#include "simulator/ltspice/run.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/logging.hpp"
#include "core/memory.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "simulator/child/process.hpp"
#include "simulator/child/temp_folder.hpp"
#include "simulator/discovery/library_files.hpp"
#include "simulator/discovery/simulators.hpp"
#include "simulator/engine.hpp"
#include "simulator/files.hpp"
#include "simulator/ltspice/netlist.hpp"
#include "simulator/paths.hpp"
#include "simulator/raw/ltspice.hpp"
#include "simulator/run_files.hpp"

// g++ 12 misreads asio's recycling frame allocator in this coroutine as a
// mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace sorvane {
namespace fs = std::filesystem;

namespace {

// On Apple platforms the first call, with a null buffer and size 0, only reports the needed size;
// the path is then canonicalised, falling back to the unresolved text if that fails. Elsewhere the
// /proc/self/exe link is read, and nothing is returned when it cannot be.
std::optional<fs::path> running_executable() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  std::error_code ec;
  auto p = fs::canonical(buf.data(), ec);
  if (ec) return fs::path(buf.data());
  return p;
#else
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
#endif
}

// A single ordinary name; anything else would place a copy outside the
// working folder.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// True only when copy_file reports a copy and sets no error; an existing file at `to` is replaced.
bool copy_into(const fs::path& from, const fs::path& to, std::error_code& ec) {
  return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) && !ec;
}

}  // namespace

std::optional<fs::path> find_agent_resource_dir() {
  auto exe = running_executable();
  std::vector<fs::path> candidates;
  if (exe && exe->has_parent_path()) {
    fs::path exe_dir = exe->parent_path();
    // Skips the Resources candidate when the executable sits in the root: for "/x" the folder is
    // "/", whose parent is "/" again. For "/bin/x" the candidate is "/Resources".
    if (exe_dir.has_parent_path() && exe_dir.parent_path() != exe_dir) {
      candidates.push_back(exe_dir.parent_path() / "Resources");
    }
  }
  // Relative, so it is looked up from the process's current folder at call time.
  candidates.emplace_back("resources");
  if (exe && exe->has_parent_path()) candidates.push_back(exe->parent_path() / "resources");
  for (auto& c : candidates) {
    if (path_exists(c)) return c;
  }
  return std::nullopt;
}

Result<std::string> rewrite_library_lines(std::string_view netlist, const LibrarySources& sources,
                                          const fs::path& work_folder) {
  auto rewritten = rewritten_library_lines(netlist, sources, work_folder);
  if (!rewritten) return fail(std::move(rewritten).error());
  // No line changed, so the input is returned as a copy of the original text.
  if (!*rewritten) return std::string(netlist);
  return std::move(**rewritten);
}

// Each line is tried in turn. An existing absolute path is kept as is. A plain name found in the
// library folder is copied and rewritten. "LTC3.lib" falls back to the bundled copy. Anything else
// is left alone with a warning.
Result<std::optional<std::string>> rewritten_library_lines(std::string_view netlist, const LibrarySources& sources,
                                                           const fs::path& work_folder) {
  auto& log = log::simulator();
  // A page may repeat library lines without bound: the folder is walked once,
  // each name is looked up and copied once, and the netlist is rebuilt in one
  // pass, each replaced line at its own place.
  std::optional<LibraryIndex> index;
  struct Copy {
    fs::path from, to;
    bool ok;
  };
  // Keyed by file name; a present value records where the copy came from and whether it succeeded,
  // so repeats of a name reuse the first outcome.
  std::unordered_map<std::string, std::optional<Copy>> library_copies;  // none: not in the folder
  std::optional<Copy> bundled_copy;

  std::optional<std::string> working;  // once a line changes
  // End of the netlist text already carried into `working`; everything before it has been copied
  // or replaced.
  std::size_t kept_up_to = 0;
  auto replace = [&](const LibraryLine& line, const std::string& name) {
    if (!working) {
      // Room for the whole result at once: a replacement is at most 4 bytes
      // longer than what it replaces (".include " for ".lib "), and there is
      // at most one per line. Room never written costs no memory.
      const auto lines = static_cast<std::size_t>(std::count(netlist.begin(), netlist.end(), '\n')) + 1;
      working.emplace();
      working->reserve(netlist.size() + 4 * lines);
    }
    // Copies the untouched text since the previous replacement, so only the matched span of each
    // line changes.
    working->append(netlist.substr(kept_up_to, line.position - kept_up_to));
    *working += ".include " + name;
    // Skips the whole match, including any blank lines it took in, which the ".include"
    // replacement does not restore.
    kept_up_to = line.position + line.matched.size();
  };

  std::optional<std::string> failure;
  for_each_library_line(netlist, [&](const LibraryLine& line) {
    const std::string& name = line.file_name;

    // Left unchanged and uncopied, since the simulator can reach it from anywhere.
    if (line.path_text.starts_with("/") && path_exists(line.path_text)) {
      log.info("Using absolute library path: {}", one_line(line.path_text));
      return true;
    }
    if (sources.library_dir && is_plain_name(name)) {
      // True only the first time a name is seen; later lines with the same name skip the search
      // and the copy.
      auto [entry, first] = library_copies.try_emplace(name);
      if (first) {
        // Built lazily, so the library folder is walked only if some line has a plain name, and at
        // most once.
        if (!index) index.emplace(*sources.library_dir);
        if (auto found = index->find(name)) {
          std::error_code ec;
          const fs::path dest = work_folder / name;
          // A failed copy is recorded with ok false instead of failing the run: the line then
          // falls through to the bundled check or the warning.
          entry->second = Copy{*found, dest, copy_into(*found, dest, ec)};
        }
      }
      if (entry->second && entry->second->ok) {
        replace(line, name);
        log.info("Copied LTspice library: {} -> {}", display_path(entry->second->from),
                 display_path(entry->second->to));
        return true;
      }
    }
    // Reached when the library folder lacks the file or its copy failed; the bundled file is
    // copied once, and every later LTC3.lib line reuses that copy.
    if (name == "LTC3.lib" && sources.resource_dir && path_exists(*sources.resource_dir / "LTC3.lib")) {
      if (!bundled_copy) {
        const fs::path dest = work_folder / "LTC3.lib";
        std::error_code ec;
        if (!copy_into(*sources.resource_dir / "LTC3.lib", dest, ec)) {
          // copy_file can return false without an error code, hence the generic text; returning
          // false stops the walk, and this is the only failure the function reports.
          failure = ec ? ec.message() : std::string("Failed to copy LTC3.lib");
          return false;
        }
        bundled_copy = Copy{*sources.resource_dir / "LTC3.lib", dest, true};
      }
      replace(line, name);
      log.info("Copied bundled library: {} -> {}", name, display_path(bundled_copy->to));
      return true;
    }
    // The line stays as written, so the simulator sees the original path.
    log.warn("Library not found: {} - simulation may fail", one_line(name));
    return true;
  });
  if (failure) return fail(std::move(*failure));
  // Appends the tail after the last replacement; when nothing changed, `working` is still empty
  // and the caller keeps its own text.
  if (working) working->append(netlist.substr(kept_up_to));
  return working;
}

// Steps run in a fixed order. The libraries are copied into the temp folder before the netlist is
// written there, so the rewritten ".include name" lines name files beside circuit.net. The
// simulator is expected to leave circuit.raw and circuit.log next to the netlist.
asio::awaitable<Result<SimulationResults>> run_ltspice(std::string exe_path, std::string netlist,
                                                       std::string waveform_quality, SharedPidCell pid_cell) {
  auto& log = log::simulator();
  auto folder = TempFolder::create("sorvane-sim-");
  if (!folder) co_return fail(folder.error());
  log.info("Created temp directory: {}", display_path(folder->path()));
  const fs::path netlist_path = folder->path() / "circuit.net";
  const fs::path raw_path = folder->path() / "circuit.raw";
  const fs::path log_path = folder->path() / "circuit.log";

  LibrarySources sources;
  sources.resource_dir = find_agent_resource_dir();
  sources.library_dir = find_ltspice_library_dir();
  // Copies land in the same folder as the netlist, which is why the run folder is passed as the
  // work folder.
  auto rewritten = rewritten_library_lines(netlist, sources, folder->path());
  if (!rewritten) co_return fail(rewritten.error());
  if (*rewritten) netlist = std::move(**rewritten);  // the page's own text is not needed any more

  if (auto written = write_with_ltspice_directives(netlist_path, netlist, waveform_quality); !written) {
    co_return fail(written.error());
  }
  release_text(netlist);  // a long run does not hold it

  log.info("Running LTspice simulation...");
  // The job owns copies of the executable and netlist paths and takes the pid cell by move, so it
  // refers to nothing in the coroutine frame.
  auto job = [exe = exe_path, path = netlist_path.string(), cell = std::move(pid_cell)]() mutable {
    return run_simulator_process(exe, path, std::move(cell), "LTspice");
  };
  auto outcome = co_await run_job(std::move(job));
  if (!outcome) co_return fail(outcome.error());

  // The simulator's log is added to the error only when it reads as valid UTF-8; stderr is always
  // included, converted lossily.
  if (!outcome->success()) {
    std::string log_text;
    if (auto bytes = read_whole_file(log_path); bytes && is_valid_utf8(bytes->view())) log_text = bytes->view();
    co_return fail(capped_error_text("LTspice failed: " + utf8_lossy(outcome->stderr_bytes) + "\n" + log_text));
  }
  // A successful exit alone is not enough: without a raw file there is nothing to parse.
  if (!path_exists(raw_path)) co_return fail("No .raw file generated - simulation may have failed");
  log.info("Parsing raw file: {}", display_path(raw_path));
  co_return parse_ltspice_raw_file(raw_path);
}

}  // namespace sorvane
