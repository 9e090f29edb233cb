// Where a run's time goes beside ngspice's own work, in-process, for the small
// netlist (10,000 points of 4 vectors) and the ladder (20,000-odd points of
// 203 vectors). BM_RunSteps rotates, round by round, bare `ngspice -b` on the
// prepared netlist, the agent's child job on the same file, and the whole
// engine run (folder, netlist, child, raw file, removal) and reports their
// medians; the other benchmarks time the steps around the child one by one.
// The child runs confined to its folder, as the engine runs it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_support.hpp"
#include "core/text.hpp"
#include "protocol/messages.hpp"
#include "simulator/child/process.hpp"
#include "simulator/child/temp_folder.hpp"
#include "simulator/engine.hpp"
#include "simulator/files.hpp"
#include "simulator/ngspice/includes.hpp"
#include "simulator/ngspice/run.hpp"
#include "simulator/paths.hpp"
#include "simulator/raw/ngspice.hpp"
#include "simulator/run_files.hpp"

// Handed to posix_spawn so that each child gets this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace sorvane;
using Clock = std::chrono::steady_clock;

using bench::ladder_netlist;
using bench::median;
using bench::small_netlist;

// Range value 0 picks the small netlist; any other value picks the ladder.
std::string netlist_of(std::int64_t which) { return which == 0 ? small_netlist() : ladder_netlist(); }

double ms(Clock::time_point a, Clock::time_point b) { return bench::ms_between(a, b); }

// Takes the first executable of two fixed paths and otherwise falls back to the bare name.
std::string ngspice_path() {
  for (const char* p : {"/usr/bin/ngspice", "/usr/local/bin/ngspice"})
    if (::access(p, X_OK) == 0) return p;
  return "ngspice";
}

// Runs the executable with -b on the netlist, both output streams sent to /dev/null, and waits;
// true only on a normal exit with status 0, false when the spawn itself fails.
bool run_bare(const std::string& exe, const fs::path& netlist) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("-b"), const_cast<char*>(netlist.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
  // The child has already got its file actions from posix_spawn, so they can be destroyed before
  // the wait.
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One netlist prepared as the engine prepares it, and its raw file, in a folder of their own.
struct Prepared {
  std::string netlist;
  fs::path dir;
  fs::path netlist_path;
  fs::path raw;
  // Writes the netlist through prepare_ngspice_netlist with the raw path inside the folder and
  // runs it once, so the raw file exists for the benchmarks that only read it; any failure aborts.
  explicit Prepared(std::string text) : netlist(std::move(text)) {
    std::string tmpl = (fs::temp_directory_path() / "sorvane-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    netlist_path = dir / "circuit.cir";
    raw = dir / "circuit.raw";
    auto prepared = prepare_ngspice_netlist(netlist, raw);
    if (!prepared || !write_whole_file(netlist_path, *prepared)) std::abort();
    if (!run_bare(ngspice_path(), netlist_path)) std::abort();
  }
  ~Prepared() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Each range value is prepared once and reused by every benchmark with that value; the static map
// frees them at exit.
Prepared& prepared(std::int64_t which) {
  static std::map<std::int64_t, std::unique_ptr<Prepared>> cache;
  auto& p = cache[which];
  if (!p) p = std::make_unique<Prepared>(netlist_of(which));
  return *p;
}

// Drives run_ngspice on a private io_context with a counter cell starting at 0; io.run returns
// only when no work is left, by which point the coroutine has filled out.
Result<SimulationResults> run_engine(const std::string& exe, const std::string& netlist) {
  boost::asio::io_context io;
  auto cell = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::optional<Result<SimulationResults>> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await run_ngspice(exe, netlist, "smooth", cell)); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

void BM_RunSteps(benchmark::State& state) {
  const std::string exe = ngspice_path();
  Prepared& p = prepared(state.range(0));
  std::vector<double> bare, job, engine;
  int round = 0;
  for (auto _ : state) {
    // The order rotates: a run right after another one tends to be slower.
    double times[3] = {};
    bool ok = true;
    for (int k = 0; k < 3; ++k) {
      // For example round 1 runs steps 1, 2, 0: child job, engine, bare. Times are stored by step,
      // not by position, so each column keeps one kind of run.
      const int step = (round + k) % 3;
      const auto t = Clock::now();
      if (step == 0) ok &= run_bare(exe, p.netlist_path);
      if (step == 1) ok &= run_simulator_process(exe, p.netlist_path.string(), nullptr, "ngspice", p.dir).ok();
      if (step == 2) ok &= run_engine(exe, p.netlist).ok();
      times[step] = ms(t, Clock::now());
    }
    ++round;
    // Any of the three runs failing marks the whole benchmark as errored.
    if (!ok) state.SkipWithError("run failed");
    bare.push_back(times[0]);
    job.push_back(times[1]);
    engine.push_back(times[2]);
    // The engine run's milliseconds, turned into seconds, are the time the benchmark reports.
    state.SetIterationTime(times[2] / 1000);
  }
  state.counters["bare_ms"] = median(bare);
  state.counters["child_job_ms"] = median(job);
  state.counters["engine_ms"] = median(engine);
  // A difference of two medians, not the median of per-round differences.
  state.counters["engine_over_bare_ms"] = median(engine) - median(bare);
}
BENCHMARK(BM_RunSteps)
    ->ArgName("ladder")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(21)
    ->UseManualTime();

// The engine run's steps one by one, as run_ngspice takes them, with the
// median time of each.
void BM_EngineSteps(benchmark::State& state) {
  const std::string exe = ngspice_path();
  const std::string netlist = netlist_of(state.range(0));
  // One name per lap, in the order the lap calls below are made.
  const char* names[] = {"folder_ms", "netlist_ms", "child_ms", "output_ms", "raw_read_ms", "free_ms", "removal_ms"};
  std::vector<std::vector<double>> laps(std::size(names));
  for (auto _ : state) {
    std::size_t k = 0;
    auto t = Clock::now();
    // Stores the time since the previous lap in laps[k] and moves on, so the number and order of
    // lap calls must match names: seven per iteration.
    auto lap = [&] {
      const auto now = Clock::now();
      laps[k++].push_back(ms(t, now));
      t = now;
    };
    const auto start = t;
    {
      // The folder lives to the end of this block, so its teardown falls in the lap after the
      // block.
      auto folder = TempFolder::create("sorvane-ngspice-");
      lap();
      const auto netlist_path = folder->path() / "circuit.cir";
      const auto raw_path = folder->path() / "circuit.raw";
      // The control-block checks and the netlist write are timed together as netlist_ms.
      if (has_control_block(netlist) || included_control_block(netlist, folder->path()) ||
          !write_whole_file(netlist_path, *prepare_ngspice_netlist(netlist, raw_path)))
        state.SkipWithError("netlist");
      lap();
      auto out = run_simulator_process(exe, netlist_path.string(), nullptr, "ngspice", folder->path());
      lap();
      // output_ms covers decoding both streams, the error scan, and the check that the raw file
      // exists.
      if (!out || extract_ngspice_errors(utf8_lossy(out->stdout_bytes) + "\n" + utf8_lossy(out->stderr_bytes)) ||
          !path_exists(raw_path))
        state.SkipWithError("run failed");
      lap();
      // Held in an optional so that reset frees the results inside their own lap.
      std::optional<Result<SimulationResults>> results(parse_ngspice_raw_file(raw_path));
      lap();
      results.reset();
      lap();
    }
    lap();
    // The reported time is the sum of all seven laps.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  for (std::size_t k = 0; k < std::size(names); ++k) state.counters[names[k]] = median(laps[k]);
}
BENCHMARK(BM_EngineSteps)
    ->ArgName("ladder")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9)
    ->UseManualTime();

// The working folder's whole life with the files a run leaves in it.
void BM_FolderNetlistAndRemoval(benchmark::State& state) {
  Prepared& p = prepared(state.range(0));
  // Read once outside the loop; if the read fails the copy written below is empty.
  auto read = read_whole_file(p.raw);
  const std::string raw_bytes(read ? read->view() : std::string_view());
  for (auto _ : state) {
    // The folder is dropped at the end of each iteration, so its creation, both writes and its
    // teardown are all in the measured time.
    auto folder = TempFolder::create("sorvane-ngspice-");
    if (!folder) state.SkipWithError("no folder");
    auto text = prepare_ngspice_netlist(p.netlist, folder->path() / "circuit.raw");
    benchmark::DoNotOptimize(write_whole_file(folder->path() / "circuit.cir", *text));
    benchmark::DoNotOptimize(write_whole_file(folder->path() / "circuit.raw", raw_bytes));
  }
}
BENCHMARK(BM_FolderNetlistAndRemoval)->ArgName("ladder")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_RawRead(benchmark::State& state) {
  const fs::path raw = prepared(state.range(0)).raw;
  // Each iteration opens and reads the file again as well as parsing it.
  for (auto _ : state) benchmark::DoNotOptimize(parse_ngspice_raw_file(raw));
}
BENCHMARK(BM_RawRead)->ArgName("ladder")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ReplyText(benchmark::State& state) {
  protocol::SimulationResponse reply;
  reply.success = true;
  // Parsed once before the loop, so only the conversion to JSON text is timed.
  reply.results = parse_ngspice_raw_file(prepared(state.range(0)).raw).value();
  reply.simulator = "ngspice";
  for (auto _ : state) benchmark::DoNotOptimize(protocol::to_json(reply));
}
BENCHMARK(BM_ReplyText)->ArgName("ladder")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
