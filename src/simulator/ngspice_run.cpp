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
  return any_line(text, "\n") || any_line(netlist, "\r\n");
}

// The netlist as ngspice reads it, without a copy when that is the netlist
// itself: the one text that is checked and written.
class NgspiceText {
 public:
  explicit NgspiceText(std::string_view netlist) : as_is_(ngspice_reads_as_is(netlist)) {
    if (!as_is_) changed_ = ngspice_netlist_text(netlist);
    text_ = as_is_ ? netlist : std::string_view(changed_);
  }
  NgspiceText(const NgspiceText&) = delete;
  NgspiceText& operator=(const NgspiceText&) = delete;
  std::string_view view() const { return text_; }
  // Frees the text when it is a copy; view() is empty after.
  void release() {
    std::string().swap(changed_);
    text_ = {};
  }

 private:
  bool as_is_;
  std::string changed_;
  std::string_view text_;
};

// `text` (as ngspice reads it, so without "\r") with the agent's control
// block, handed to `out` piece by piece: its lines joined with "\n", the
// block directly before the first ".end" line, or appended with a final
// ".end" when there is none. The text's own bytes are never copied.
template <class Out>
void with_control_block(std::string_view text, const std::filesystem::path& raw_path, Out&& out) {
  std::optional<std::size_t> end_at;
  LineReader lines(text);
  for (;;) {
    const std::size_t at = lines.position();
    const auto line = lines.next();
    if (!line) break;
    if (is_end_line(*line)) {
      end_at = at;
      break;
    }
  }
  // Joined lines end without a line break.
  const std::string_view joined = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
  const std::string block = ".control\nrun\n" + ngspice_write_line(raw_path) + "\nquit\n.endc";
  if (end_at) {
    out(joined.substr(0, *end_at));
    out(block);
    out("\n");
    out(joined.substr(*end_at));
  } else {
    out(joined);
    if (!text.empty()) out("\n");  // an empty text has no lines
    out(block);
    out("\n.end");
  }
}

Result<Ok> write_with_control_block(const std::filesystem::path& path, std::string_view text,
                                    const std::filesystem::path& raw_path) {
  auto file = FileWriter::create(path);
  if (!file) return fail(std::move(file).error());
  with_control_block(text, raw_path, [&](std::string_view piece) { file->append(piece); });
  return file->finish();
}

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
  const auto query_path = folder / "search.cir";
  if (auto written = write_whole_file(query_path, search_query_netlist()); !written) {
    co_return fail(written.error());
  }
  auto job = [exe = exe_path, path = query_path.string(), cell = std::move(pid_cell), run_folder = folder]() mutable {
    return run_simulator_process(exe, path, std::move(cell), "ngspice", run_folder);
  };
  auto outcome = co_await run_job(std::move(job));
  std::error_code ignored;
  std::filesystem::remove(query_path, ignored);
  if (!outcome) co_return fail(outcome.error());
  auto search = search_from_report(outcome->stdout_bytes);
  if (!search) co_return fail(std::string(kIncludeSearchUnknown));
  co_return std::move(*search);
}

struct Hint {
  std::vector<std::string_view> triggers;
  std::vector<std::string_view> lines;
};

}  // namespace

bool has_control_block(std::string_view netlist) {
  const NgspiceText text(netlist);
  return has_control_line(text.view(), netlist);
}

std::string ngspice_write_line(const std::filesystem::path& raw_path) {
  std::string path = display_path(raw_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (contains(path, " ")) return "write '" + path + "' all";
  return "write " + path + " all";
}

Result<std::string> prepare_ngspice_netlist(std::string_view netlist, const std::filesystem::path& raw_path) {
  const NgspiceText text(netlist);
  if (has_control_line(text.view(), netlist)) return fail(std::string(kControlBlockRefused));
  std::string out;
  with_control_block(text.view(), raw_path, [&](std::string_view piece) { out.append(piece); });
  return out;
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
    if (contains(low, "note:") || contains(low, "warning:") || contains(low, "0 error")) continue;
    if (contains(low, "error")) {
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
      holds = contains(low, "pwl") && (contains(low, "resistor") || contains(low, "unknown parameter"));
    } else {
      holds = std::any_of(kHints[i].triggers.begin(), kHints[i].triggers.end(),
                          [&](std::string_view t) { return contains(low, t); });
    }
    if (holds) hints.insert(hints.end(), kHints[i].lines.begin(), kHints[i].lines.end());
  }
  return hints;
}

std::optional<std::string> extract_ngspice_errors(std::string_view output) {
  auto errors = ngspice_error_lines(output);
  if (errors.empty()) return std::nullopt;
  // Later repeats go, the order stays.
  std::vector<std::string> unique;
  std::unordered_set<std::string_view> kept;
  for (const auto& e : errors) {
    if (kept.insert(e).second) unique.push_back(e);
  }
  // A long text is cut in its error lines: the hints after them stay whole.
  auto hints = ngspice_error_hints(output);
  const std::string tail = hints.empty() ? std::string() : "\n\n" + join_lines(hints);
  return capped_error_text(join_lines(unique), kErrorTextLimit - tail.size()) + tail;
}

asio::awaitable<Result<SimulationResults>> run_ngspice(std::string exe_path, std::string netlist,
                                                       std::string /*waveform_quality*/, SharedPidCell pid_cell) {
  auto& log = log::simulator();
  // Exactly the text checked is written, as ngspice will read it.
  NgspiceText ngspice_text(netlist);
  const std::string_view text = ngspice_text.view();
  // Refused before a folder exists or a file is written.
  if (has_control_line(text, netlist)) co_return fail(std::string(kControlBlockRefused));

  auto folder = TempFolder::create("sorvane-ngspice-");
  if (!folder) co_return fail(folder.error());
  log.info("Created temp directory for ngspice: {}", display_path(folder->path()));
  const auto netlist_path = folder->path() / "circuit.cir";
  const auto raw_path = folder->path() / "circuit.raw";

  if (auto written = write_with_control_block(netlist_path, text, raw_path); !written) {
    co_return fail(written.error());
  }
  // Checked with the netlist in place: ngspice may find it beside itself.
  IncludeCheck includes(text, folder->path());
  auto refusal = includes.run();
  if (!refusal && includes.needs_search()) {
    auto search = co_await ngspice_include_search(exe_path, folder->path(), pid_cell);
    if (!search) co_return fail(std::move(search).error());
    refusal = includes.run_with(std::move(*search));
  }
  if (refusal) {
    if (refusal->reason == IncludeRefusal::Reason::control_lines) {
      log.warn("Netlist control block found in included file: {}", display_path(refusal->file));
    }
    co_return fail(refusal_text(*refusal));
  }

  // Checked and written: a long run does not hold the text.
  ngspice_text.release();
  std::string().swap(netlist);

  log.info("Running ngspice simulation...");
  auto job = [exe = exe_path, path = netlist_path.string(), cell = std::move(pid_cell),
              run_folder = folder->path()]() mutable {
    return run_simulator_process(exe, path, std::move(cell), "ngspice", run_folder);
  };
  auto outcome = co_await run_job(std::move(job));
  if (!outcome) co_return fail(outcome.error());

  const std::string out_text = utf8_lossy(outcome->stdout_bytes);
  const std::string err_text = utf8_lossy(outcome->stderr_bytes);
  // The output echoes netlist lines: one record stays one log line.
  if (!out_text.empty() && log.should_log(spdlog::level::info)) log.info("ngspice stdout: {}", one_line(out_text));
  if (!err_text.empty() && log.should_log(spdlog::level::warn)) log.warn("ngspice stderr: {}", one_line(err_text));
  const std::string combined = out_text + "\n" + err_text;

  if (auto failure = extract_ngspice_errors(combined)) co_return fail(std::move(*failure));

  if (!path_exists(raw_path)) {
    co_return fail(capped_error_text("No .raw file generated - simulation may have failed.\nStdout: " + out_text +
                                     "\nStderr: " + err_text));
  }
  log.info("Parsing ngspice raw file: {}", display_path(raw_path));
  co_return parse_ngspice_raw_file(raw_path);
}

}  // namespace sorvane
