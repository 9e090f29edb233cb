/*
 * Runs ngspice on a netlist and turns its output into simulation results or failure text. A
 * control line in the netlist, or in any file it includes, is refused before ngspice starts. The
 * netlist is written into a temp folder with the agent's own control block. RunReads is prepared
 * before IncludeCheck runs, so each included file is granted to the confined ngspice as the check
 * reads it. ngspice is asked for its include search only when a relative include or data file
 * depends on it. After the run, error lines and hints become the failure text; with no error
 * lines, the raw file is parsed.
 */
#include "simulator/ngspice_run.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "simulator/engine.hpp"
#include "simulator/files.hpp"
#include "simulator/netlist_text.hpp"
#include "simulator/ngspice_includes.hpp"
#include "simulator/ngspice_input.hpp"
#include "simulator/ngspice_raw.hpp"
#include "simulator/ngspice_run_reads.hpp"
#include "simulator/paths.hpp"
#include "simulator/process.hpp"
#include "simulator/run_files.hpp"
#include "simulator/temp_folder.hpp"

// g++ 12 misreads asio's recycling frame allocator in this coroutine as a
// mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace sorvane {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// ngspice echoes the netlist's first line as "Circuit: <title>"; the title is
// the page's own text, never an error of the run.
bool is_title_echo(std::string_view line) { return line.starts_with("Circuit: ") || trim_unicode(line) == "Circuit:"; }

// A control line in the text ngspice reads, or in the page's own text split
// at every "\r" as well: the second can only find more.
bool has_control_line(std::string_view text, std::string_view netlist) {
  // Pieces are cut at any byte in `ends`, and `first` is true only for the opening piece. The loop
  // runs while `start <= size`, so an empty piece is also checked: "a\n" gives "a" and then "",
  // and an empty text gives one empty piece.
  auto any_line = [](std::string_view all, std::string_view ends) {
    std::size_t start = 0;
    bool first = true;
    while (start <= all.size()) {
      std::size_t end = std::min(all.find_first_of(ends, start), all.size());
      if (is_control_line(all.substr(start, end - start), first)) return true;
      first = false;
      start = end + 1;
    }
    return false;
  };
  // `text` is split only at "\n", as ngspice reads it. The raw netlist is also split at "\r", so a
  // control line hidden behind a bare "\r" is still caught.
  return any_line(text, "\n") || any_line(netlist, "\r\n");
}

// `text` as ngspice reads it, with the agent's control block.
std::string with_control_block(std::string_view text, const std::filesystem::path& raw_path) {
  // The block goes before the first end line, and any lines after it are kept after the block.
  // Example: "t\nR1 a 0 1k\n.end" becomes t, R1, .control, run, write, quit, .endc, .end. With no
  // end line, the block and a new ".end" are appended.
  std::vector<std::string> lines;
  std::optional<std::size_t> end_at;
  for (auto line : split_lines(text)) {
    if (!end_at && is_end_line(line)) end_at = lines.size();
    lines.emplace_back(line);
  }
  std::vector<std::string> block = {".control", "run", ngspice_write_line(raw_path), "quit", ".endc"};
  if (end_at) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*end_at), block.begin(), block.end());
  } else {
    lines.insert(lines.end(), block.begin(), block.end());
    lines.emplace_back(".end");
  }
  return join_lines(lines);
}

// A control-line refusal reuses the shared refusal text and names the included file. Any other
// reason is reported as a file that is not regular.
std::string refusal_text(const IncludeRefusal& refusal) {
  if (refusal.reason == IncludeRefusal::Reason::control_lines) {
    return std::string(kControlBlockRefused) +
           ". Control lines found in the included file: " + display_path(refusal.file);
  }
  return "Only regular files can be included; not a regular file: " + display_path(refusal.file);
}

// Asks ngspice, started as the run will start it, where it looks for
// relative includes.
asio::awaitable<Result<IncludeSearch>> ngspice_include_search(std::string exe_path, std::filesystem::path folder,
                                                              SharedPidCell pid_cell) {
  // The query netlist is a separate file in the run folder, so circuit.cir is never touched by the
  // query.
  const auto query_path = folder / "search.cir";
  if (auto written = write_whole_file(query_path, search_query_netlist()); !written) {
    co_return fail(written.error());
  }
  auto job = [exe = exe_path, path = query_path.string(), cell = std::move(pid_cell), run_folder = folder]() mutable {
    return run_simulator_process(exe, path, std::move(cell), "ngspice", run_folder);
  };
  auto outcome = co_await run_job(std::move(job));
  // The query file is removed before the outcome is looked at, so it goes on failure as well. A
  // failed removal is ignored.
  std::error_code ignored;
  std::filesystem::remove(query_path, ignored);
  if (!outcome) co_return fail(outcome.error());
  auto search = search_from_report(outcome->stdout_bytes);
  // A report that cannot be read fails the run rather than leaving the search to a guess.
  if (!search) co_return fail(std::string(kIncludeSearchUnknown));
  co_return std::move(*search);
}

// Triggers are matched against the lowercased output. An entry with no triggers is chosen by its
// own rule in ngspice_error_hints.
struct Hint {
  std::vector<std::string_view> triggers;
  std::vector<std::string_view> lines;
};

// The error lines, later repeats left out, cut to fit before the hints.
std::string failure_text(const std::vector<std::string>& errors, const std::vector<std::string>& hints) {
  // Repeats are dropped and the first occurrence is kept: {"a","b","a"} gives "a\nb". The views in
  // `kept` point into `errors`, which outlives them.
  std::vector<std::string> unique;
  std::unordered_set<std::string_view> kept;
  for (const auto& e : errors) {
    if (kept.insert(e).second) unique.push_back(e);
  }
  // A long text is cut in its error lines: the hints after them stay whole.
  const std::string tail = hints.empty() ? std::string() : "\n\n" + join_lines(hints);
  return capped_error_text(join_lines(unique), kErrorTextLimit - tail.size()) + tail;
}

}  // namespace

// The same two-way check that run_ngspice uses before anything is written.
bool has_control_block(std::string_view netlist) { return has_control_line(ngspice_netlist_text(netlist), netlist); }

// Backslashes become "/" and a path holding a space is single-quoted. Example: "C:\tmp dir\c.raw"
// gives "write 'C:/tmp dir/c.raw' all".
std::string ngspice_write_line(const std::filesystem::path& raw_path) {
  std::string path = display_path(raw_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (contains(path, " ")) return "write '" + path + "' all";
  return "write " + path + " all";
}

// Checks only the netlist's own text; included files are not opened here.
Result<std::string> prepare_ngspice_netlist(std::string_view netlist, const std::filesystem::path& raw_path) {
  const std::string text = ngspice_netlist_text(netlist);
  if (has_control_line(text, netlist)) return fail(std::string(kControlBlockRefused));
  return with_control_block(text, raw_path);
}

std::vector<std::string> ngspice_error_lines(std::string_view output) {
  auto lines = split_lines(output);
  std::vector<std::string> errors;
  std::unordered_set<std::string> listed;  // every text in `errors`
  auto append = [&](std::string text) {
    listed.insert(text);
    errors.push_back(std::move(text));
  };
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::string_view line = lines[k];
    if (is_title_echo(line)) continue;
    std::string low = to_lower_unicode(line);
    // Notes, warnings and "0 errors" summaries mention the word without being failures.
    if (contains(low, "note:") || contains(low, "warning:") || contains(low, "0 error")) continue;
    // A data file a code model could not open is named without the word.
    if (contains(low, "error") || contains(low, "cannot open file")) {
      if (k > 0) {
        std::string_view prev = lines[k - 1];
        if (!is_title_echo(prev) && contains(to_lower_unicode(prev), "line") && has_numeric_char(prev)) {
          std::string context = trimmed(prev);
          if (!listed.contains(context)) append(std::move(context));
        }
      }
      append(trimmed(line));
      if (k + 1 < lines.size()) {
        std::string_view next = lines[k + 1];
        if (!next.empty() && (next[0] == ' ' || next[0] == '\t')) append(trimmed(next));
      }
    } else if (contains(low, "line") && contains(low, ":") && has_numeric_char(line)) {
      append(trimmed(line));
    }
  }
  return errors;
}

// Each matching entry adds all its lines once, in table order.
std::vector<std::string> ngspice_error_hints(std::string_view output) {
  static const std::vector<Hint> kHints = {
      {{},
       {"\xF0\x9F\x92\xA1 Sorvane Tip: Resistors cannot use PWL (Piece-Wise Linear). PWL is only for voltage/current "
        "sources.",
        "Alternatives for variable resistance:", "  \xE2\x80\xA2 Use a fixed resistor: Rload node1 node2 10k",
        "  \xE2\x80\xA2 Use a behavioral current source: Gload node1 node2 cur='V(node1)/R_value'",
        "  \xE2\x80\xA2 Use ngspice behavioral resistor: Rload node1 node2 r='table(time, 0, 10, 1, 20)'"}},
      {{"floating", "no dc path to ground"},
       {"\xF0\x9F\x92\xA1 Sorvane Tip: Floating node detected - every node needs a DC path to ground.",
        "Solutions:", "  \xE2\x80\xA2 Add a high-value resistor to ground: Rbias floating_node 0 1G",
        "  \xE2\x80\xA2 Check that all components are properly connected"}},
      {{"voltage source loop", "voltage loop"},
       {"\xF0\x9F\x92\xA1 Sorvane Tip: Voltage sources in parallel create an invalid circuit.",
        "Solutions:", "  \xE2\x80\xA2 Add a small series resistance between voltage sources",
        "  \xE2\x80\xA2 Remove one of the parallel voltage sources"}},
      {{"inductor loop", "current source cutset"},
       {"\xF0\x9F\x92\xA1 Sorvane Tip: Current sources in series or inductors in loops need damping.",
        "Solutions:", "  \xE2\x80\xA2 Add a parallel resistor across inductors",
        "  \xE2\x80\xA2 Ensure current sources have parallel paths"}},
      {{"missing .end", "no .end"}, {"\xF0\x9F\x92\xA1 Sorvane Tip: Every netlist must end with .end directive."}},
      {{"unknown device", "unknown model", "model not found"},
       {"\xF0\x9F\x92\xA1 Sorvane Tip: Make sure to include the model library with .include or .lib directive.",
        "Example: .include standard.lib"}},
  };
  std::string low = to_lower_unicode(output);
  std::vector<std::string> hints;
  for (std::size_t i = 0; i < kHints.size(); ++i) {
    bool holds;
    if (i == 0) {
      // The first entry has no triggers: it needs "pwl" together with either "resistor" or
      // "unknown parameter".
      holds = contains(low, "pwl") && (contains(low, "resistor") || contains(low, "unknown parameter"));
    } else {
      holds = std::any_of(kHints[i].triggers.begin(), kHints[i].triggers.end(),
                          [&](std::string_view t) { return contains(low, t); });
    }
    if (holds) hints.insert(hints.end(), kHints[i].lines.begin(), kHints[i].lines.end());
  }
  return hints;
}

// Hints are looked for only when there is at least one error line.
std::optional<std::string> extract_ngspice_errors(std::string_view output) {
  auto errors = ngspice_error_lines(output);
  if (errors.empty()) return std::nullopt;
  return failure_text(errors, ngspice_error_hints(output));
}

asio::awaitable<Result<SimulationResults>> run_ngspice(std::string exe_path, std::string netlist,
                                                       std::string /*waveform_quality*/, SharedPidCell pid_cell) {
  auto& log = log::simulator();
  // Exactly the text checked is written, as ngspice will read it.
  const std::string text = ngspice_netlist_text(netlist);
  // Refused before a folder exists or a file is written.
  if (has_control_line(text, netlist)) co_return fail(std::string(kControlBlockRefused));

  auto folder = TempFolder::create("sorvane-ngspice-");
  if (!folder) co_return fail(folder.error());
  log.info("Created temp directory for ngspice: {}", display_path(folder->path()));
  const auto netlist_path = folder->path() / "circuit.cir";
  const auto raw_path = folder->path() / "circuit.raw";

  if (auto written = write_whole_file(netlist_path, with_control_block(text, raw_path)); !written) {
    co_return fail(written.error());
  }
  // Prepared before IncludeCheck exists, so the on_file_read callback below can grant each file
  // through the descriptor the check read.
  auto reads = RunReads::prepare(exe_path, folder->path());
  if (!reads) co_return fail(std::move(reads).error());
  // The netlist's model cards give data-file names that find_data_files later places.
  reads->netlist(text);
  // Checked with the netlist in place: ngspice may find it beside itself.
  IncludeCheck includes(text, folder->path());
  // `reads` lives in this coroutine frame for as long as `includes` runs, so the reference capture
  // stays valid.
  includes.on_file_read([&](int fd, const std::filesystem::path& file) { reads->included(fd, file); });
  auto refusal = includes.run();
  std::optional<IncludeSearch> search;
  // A single query serves both the waiting includes and the relative data-file names. It is
  // skipped once the check has already refused.
  if (!refusal && (includes.needs_search() || reads->needs_search())) {
    auto found = co_await ngspice_include_search(exe_path, folder->path(), pid_cell);
    if (!found) co_return fail(std::move(found).error());
    search = std::move(*found);
    // run_with is called only when includes wait. A search fetched only for data files still
    // reaches find_data_files below.
    if (includes.needs_search()) refusal = includes.run_with(*search);
  }
  if (refusal) {
    if (refusal->reason == IncludeRefusal::Reason::control_lines) {
      log.warn("Netlist control block found in included file: {}", display_path(refusal->file));
    }
    co_return fail(refusal_text(*refusal));
  }
  // With no search (`search` empty), data files are placed without ngspice's reported working
  // folder or sourcepath.
  reads->find_data_files(folder->path(), search);
  // The first file that could not be granted fails the run with the system's text.
  if (reads->error()) co_return fail(reads->error().message());

  log.info("Running ngspice simulation...");
  // The confinement is shared into the job; it is null when ngspice runs unconfined.
  auto job = [exe = exe_path, path = netlist_path.string(), cell = std::move(pid_cell),
              confined = reads->confinement()]() mutable {
    return run_simulator_process(exe, path, std::move(cell), "ngspice", std::move(confined));
  };
  auto outcome = co_await run_job(std::move(job));
  if (!outcome) co_return fail(outcome.error());

  const std::string out_text = utf8_lossy(outcome->stdout_bytes);
  const std::string err_text = utf8_lossy(outcome->stderr_bytes);
  // The output echoes netlist lines: one record stays one log line.
  if (!out_text.empty() && log.should_log(spdlog::level::info)) log.info("ngspice stdout: {}", one_line(out_text));
  if (!err_text.empty() && log.should_log(spdlog::level::warn)) log.warn("ngspice stderr: {}", one_line(err_text));
  // Stdout comes first, then stderr, so error lines from both streams are found in one pass.
  const std::string combined = out_text + "\n" + err_text;

  // Any error line fails the run, even when a raw file was written.
  if (auto errors = ngspice_error_lines(combined); !errors.empty()) {
    auto hints = ngspice_error_hints(combined);
    // May add, to the errors, the line naming an included file that changed after the check, and,
    // to the hints, the note on what ngspice may read.
    reads->explain(combined, text, folder->path(), search, errors, hints);
    co_return fail(failure_text(errors, hints));
  }

  // With no error lines but no raw file, both raw outputs are returned, capped to the error-text
  // limit.
  if (!path_exists(raw_path)) {
    co_return fail(capped_error_text("No .raw file generated - simulation may have failed.\nStdout: " + out_text +
                                     "\nStderr: " + err_text));
  }
  log.info("Parsing ngspice raw file: {}", display_path(raw_path));
  co_return parse_ngspice_raw_file(raw_path);
}

}  // namespace sorvane
