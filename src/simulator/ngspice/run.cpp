#include "simulator/ngspice/run.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/memory.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "simulator/child/process.hpp"
#include "simulator/child/temp_folder.hpp"
#include "simulator/engine.hpp"
#include "simulator/files.hpp"
#include "simulator/netlist_text.hpp"
#include "simulator/ngspice/includes.hpp"
#include "simulator/ngspice/input.hpp"
#include "simulator/ngspice/run_reads.hpp"
#include "simulator/paths.hpp"
#include "simulator/raw/ngspice.hpp"
#include "simulator/run_files.hpp"

// g++ 12 misreads asio's recycling frame allocator in this coroutine as a
// mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace sorvane {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A control line among the lines of `all`, each ending at one of `ends`.
bool any_control_line(std::string_view all, std::string_view ends) {
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = std::min(all.find_first_of(ends, start), all.size());
    if (is_control_line(all.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// Makes the page's netlist, in its own buffer, the text ngspice reads, once
// neither that text nor the page's own split at every "\r" as well (which can
// only find more) holds a control line; false when one does. A netlist that
// ngspice reads as it stands has no "\r", so its lines are read once.
bool to_checked_text(std::string& netlist) {
  if (any_control_line(netlist, "\r\n")) return false;
  const bool as_is = ngspice_reads_as_is(netlist);
  make_ngspice_netlist_text(netlist);
  return as_is || !any_control_line(netlist, "\n");
}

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
  const std::string file = display_path(refusal.file);
  switch (refusal.reason) {
    case IncludeRefusal::Reason::control_lines:
      return std::string(kControlBlockRefused) + ". Control lines found in the included file: " + file;
    case IncludeRefusal::Reason::not_a_regular_file:
      return "Only regular files can be included; not a regular file: " + file;
    case IncludeRefusal::Reason::unreadable:
      return "Cannot check the included file: " + file + ": " + refusal.error.message();
    case IncludeRefusal::Reason::continued_across:
      return "Cannot tell which files the netlist includes: a library line continues across the start or end "
             "of the included file: " +
             file;
  }
  return {};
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
    auto outcome = run_simulator_process(exe, path, cell, "ngspice", run_folder);
    // The query is part of the run, so a cancel may end it; once reaped its
    // id is no child of the run any more. A cancel mark stays.
    if (cell) cell->fetch_and(kRunCancelled);
    return outcome;
  };
  auto outcome = co_await run_job(std::move(job));
  std::error_code ignored;
  std::filesystem::remove(query_path, ignored);
  if (!outcome) co_return fail(outcome.error());
  auto search = search_from_report(outcome->stdout_bytes);
  if (!search) co_return fail(std::string(kIncludeSearchUnknown));
  co_return std::move(*search);
}

}  // namespace

bool has_control_block(std::string_view netlist) {
  std::string text(netlist);
  return !to_checked_text(text);
}

std::string ngspice_write_line(const std::filesystem::path& raw_path) {
  std::string path = display_path(raw_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (contains(path, " ")) return "write '" + path + "' all";
  return "write " + path + " all";
}

Result<std::string> prepare_ngspice_netlist(std::string_view netlist, const std::filesystem::path& raw_path) {
  std::string text(netlist);
  if (!to_checked_text(text)) return fail(std::string(kControlBlockRefused));
  std::string out;
  with_control_block(text, raw_path, [&](std::string_view piece) { out.append(piece); });
  return out;
}

asio::awaitable<Result<SimulationResults>> run_ngspice(std::string exe_path, std::string netlist,
                                                       std::string /*waveform_quality*/, SharedPidCell pid_cell) {
  auto& log = log::simulator();
  // Refused before a folder exists or a file is written; exactly the text
  // that is checked is written.
  if (!to_checked_text(netlist)) co_return fail(std::string(kControlBlockRefused));
  const std::string_view text = netlist;

  auto folder = TempFolder::create("sorvane-ngspice-");
  if (!folder) co_return fail(folder.error());
  log.info("Created temp directory for ngspice: {}", display_path(folder->path()));
  const auto netlist_path = folder->path() / "circuit.cir";
  const auto raw_path = folder->path() / "circuit.raw";

  if (auto written = write_with_control_block(netlist_path, text, raw_path); !written) {
    co_return fail(written.error());
  }
  auto reads = RunReads::prepare(exe_path, folder->path());
  if (!reads) co_return fail(std::move(reads).error());
  reads->netlist(text);
  // Checked with the netlist in place: ngspice may find it beside itself.
  IncludeCheck includes(text, folder->path());
  includes.on_file_read([&](int fd, const std::filesystem::path& file) { reads->included(fd, file); });
  auto refusal = includes.run();
  std::optional<IncludeSearch> search;
  if (!refusal && (includes.needs_search() || reads->needs_search())) {
    auto found = co_await ngspice_include_search(exe_path, folder->path(), pid_cell);
    if (!found) co_return fail(std::move(found).error());
    search = std::move(*found);
    if (includes.needs_search()) refusal = includes.run_with(*search);
  }
  if (refusal) {
    if (refusal->reason == IncludeRefusal::Reason::control_lines) {
      log.warn("Netlist control block found in included file: {}", display_path(refusal->file));
    }
    co_return fail(refusal_text(*refusal));
  }
  reads->find_data_files(folder->path(), search);
  if (reads->error()) co_return fail(reads->error().message());

  // Checked and written: a long run does not hold the text.
  release_text(netlist);

  log.info("Running ngspice simulation...");
  // The errors are read as the output comes: the capture keeps only the
  // start and the end of a long one.
  NgspiceOutputScan scan;
  auto job = [exe = exe_path, path = netlist_path.string(), cell = std::move(pid_cell), confined = reads->confinement(),
              watch = scan.watch()]() mutable {
    return run_simulator_process(exe, path, std::move(cell), "ngspice", std::move(confined), std::move(watch));
  };
  auto outcome = co_await run_job(std::move(job));
  if (!outcome) co_return fail(outcome.error());

  const std::string out_text = utf8_lossy(outcome->stdout_bytes);
  const std::string err_text = utf8_lossy(outcome->stderr_bytes);
  // The output echoes netlist lines: one record stays one log line.
  if (!out_text.empty() && log.should_log(spdlog::level::info)) log.info("ngspice stdout: {}", one_line(out_text));
  if (!err_text.empty() && log.should_log(spdlog::level::warn)) log.warn("ngspice stderr: {}", one_line(err_text));
  // When ngspice could not read a file, the run says which and why.
  const FailureNotes notes = [&](const WordSeen& saw, std::vector<std::string>& errors,
                                 std::vector<std::string>& hints) {
    reads->explain(saw, netlist_path, folder->path(), search, errors, hints);
  };
  auto failure = scan.complete() ? scan.failure(notes) : extract_ngspice_errors(out_text + "\n" + err_text, notes);
  if (failure) co_return fail(std::move(*failure));

  if (!path_exists(raw_path)) {
    co_return fail(capped_error_text("No .raw file generated - simulation may have failed.\nStdout: " + out_text +
                                     "\nStderr: " + err_text));
  }
  log.info("Parsing ngspice raw file: {}", display_path(raw_path));
  co_return parse_ngspice_raw_file(raw_path);
}

}  // namespace sorvane
