// Whole engine runs on input a page controls, each against the simulator's
// own run on the same file, alternated in one loop so both see the same load:
//  - ngspice, a netlist of 100,000 lines `R<i> 1 0 {u<i>}`, one error line
//    each (start to reply, against bare `ngspice -b` on the written netlist,
//    its output once to /dev/null and once into pipes that are read);
//  - LTspice (the stand-in), a netlist with 10,000 library lines that name
//    files of a library folder of 2,000 files (start to reply, against the
//    stand-in on the netlist the run wrote).
// Counters: agent and bare seconds per run, and their ratio.
// Also the netlist check alone: a netlist of 50 MB, and a file of 50 MB that
// it includes, read plain and as a library (continuation lines joined); and
// the data file names read from a netlist of 100,000 filesource models, each
// naming a file of its own.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "core/runtime.hpp"
#include "simulator/child/process.hpp"
#include "simulator/engine.hpp"
#include "simulator/ngspice/data_files.hpp"
#include "simulator/ngspice/includes.hpp"
#include "simulator/ngspice/run.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using RunResult = sorvane::Result<sorvane::SimulationResults>;

boost::asio::awaitable<void> deliver(boost::asio::awaitable<RunResult> run, std::promise<RunResult>* out) {
  auto r = co_await std::move(run);
  out->set_value(std::move(r));
}

RunResult finish(sorvane::Runtime& rt, boost::asio::awaitable<RunResult> run) {
  std::promise<RunResult> promise;
  auto future = promise.get_future();
  sorvane::spawn_detached(rt.executor(), deliver(std::move(run), &promise));
  return future.get();
}

void run_bare(const std::string& exe, const fs::path& netlist) {
  pid_t pid;
  std::string path = netlist.string();
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("-b"), path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status;
  waitpid(pid, &status, 0);
}

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "sorvane-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void report(benchmark::State& state, double agent, double bare) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["agent_s"] = agent / n;
  state.counters["bare_s"] = bare / n;
  state.counters["ratio"] = agent / bare;
}

void BM_NgspiceErrorFlood(benchmark::State& state) {
  std::string netlist = "* flood\nV1 1 0 1\n";
  for (int i = 0; i < 100000; ++i) netlist += "R" + std::to_string(i) + " 1 0 {u" + std::to_string(i) + "}\n";
  netlist += ".op\n.end\n";
  Scratch scratch;
  const fs::path bare_file = scratch.dir / "circuit.cir";
  std::ofstream(bare_file) << netlist.substr(0, netlist.size() - 5) << ".control\nrun\nwrite "
                           << (scratch.dir / "circuit.raw").string() << " all\nquit\n.endc\n.end\n";
  sorvane::Runtime rt(2);
  double agent = 0, bare = 0, piped = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    run_bare("/usr/bin/ngspice", bare_file);
    bare += seconds_since(start);
    // ngspice writes its 10 MB of messages slower into pipes than to /dev/null.
    start = Clock::now();
    (void)sorvane::run_child("/usr/bin/ngspice", {"-b", bare_file.string()});
    piped += seconds_since(start);
    start = Clock::now();
    auto r = finish(rt, sorvane::run_ngspice("/usr/bin/ngspice", netlist, "smooth", nullptr));
    agent += seconds_since(start);
    if (r.ok()) state.SkipWithError("the flood simulated");
    state.counters["error_bytes"] = static_cast<double>(r.ok() ? 0 : r.error().size());
  }
  report(state, agent, bare);
  state.counters["bare_piped_s"] = piped / static_cast<double>(state.iterations());
  state.counters["ratio_piped"] = agent / piped;
}
BENCHMARK(BM_NgspiceErrorFlood)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly();

void BM_LtspiceLibraryLines(benchmark::State& state) {
  Scratch scratch;
  const fs::path home = scratch.dir / "home";
  const fs::path lib = home / "Documents/LTspiceXVII/lib";
  for (int i = 0; i < 2000; ++i) {
    const fs::path f = lib / ("sub" + std::to_string(i % 40)) / ("part" + std::to_string(i) + ".lib");
    fs::create_directories(f.parent_path());
    std::ofstream(f) << "* part " << i << "\n";
  }
  ::setenv("HOME", home.c_str(), 1);
  std::string netlist = "* many libraries\n";
  for (int i = 0; i < 10000; ++i) {
    // Distinct lines: several paths and spellings for each of 200 files.
    netlist += (i % 2 ? ".lib " : ".include ") + std::string("dir") + std::to_string(i) + "/part" +
               std::to_string(i % 200) + ".lib\n";
  }
  netlist += "V1 in 0 PWL(0 0 1n 1)\nR1 in out 1k\nC1 out 0 1u\n.tran 10u 5m\n.end\n";
  const fs::path keep = scratch.dir / "keep";
  ::setenv("FAKE_LTSPICE_KEEP", keep.c_str(), 1);
  sorvane::Runtime rt(2);
  // The netlist the run writes, for the stand-in's own run.
  if (!finish(rt, sorvane::run_ltspice(FAKE_LTSPICE, netlist, "smooth", nullptr)).ok()) {
    state.SkipWithError("the run failed");
    return;
  }
  ::unsetenv("FAKE_LTSPICE_KEEP");
  const fs::path bare_file = keep / "circuit.net";
  double agent = 0, bare = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    run_bare(FAKE_LTSPICE, bare_file);
    bare += seconds_since(start);
    start = Clock::now();
    auto r = finish(rt, sorvane::run_ltspice(FAKE_LTSPICE, netlist, "smooth", nullptr));
    agent += seconds_since(start);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
  report(state, agent, bare);
}
BENCHMARK(BM_LtspiceLibraryLines)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly();

constexpr std::size_t kBigText = 50u << 20;

// Lines with node names and comments, the "_" the ng_script search looks for.
std::string big_netlist() {
  std::string netlist = "* big\n";
  for (int i = 0; netlist.size() < kBigText; ++i) {
    const std::string n = std::to_string(i);
    netlist += "R_" + n + " net_" + n + " net_" + std::to_string(i + 1) + " 1k ; load_" + n + "\n";
  }
  return netlist + ".op\n.end\n";
}

void BM_NetlistControlLines(benchmark::State& state) {
  const std::string netlist = big_netlist();
  for (auto _ : state) {
    if (sorvane::has_control_block(netlist)) state.SkipWithError("refused");
    if (sorvane::included_control_block(netlist, fs::temp_directory_path())) state.SkipWithError("refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * netlist.size()));
}
BENCHMARK(BM_NetlistControlLines)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly();

void BM_IncludedFileControlLines(benchmark::State& state) {
  Scratch scratch;
  const fs::path file = scratch.dir / "models.lib";
  {
    std::ofstream out(file);
    out << ".lib tt\n";
    std::size_t size = 0;
    for (int i = 0; size < kBigText; ++i) {
      const std::string line = ".model d_" + std::to_string(i) + " D(IS=2.52n RS=0.568\n+ N=1.752) ; diode_model\n";
      out << line;
      size += line.size();
    }
    out << ".endl tt\n";
  }
  const std::string netlist = (state.range(0) ? ".lib " + file.string() + " tt\n" : ".include " + file.string()) + "\n";
  for (auto _ : state) {
    if (sorvane::included_control_block("* t\n" + netlist + ".end\n", scratch.dir)) state.SkipWithError("refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_IncludedFileControlLines)
    ->ArgName("library")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_DataFileNames(benchmark::State& state) {
  std::string netlist = "* data\n";
  for (int i = 0; i < 100000; ++i) {
    const std::string n = std::to_string(i);
    netlist += "a" + n + " %v([out" + n + "]) src" + n + "\n.model src" + n + " filesource (file=\"/data/wave_" + n +
               ".txt\" amplscale=[1])\n";
  }
  netlist += ".end\n";
  for (auto _ : state) {
    if (sorvane::data_file_names(netlist).size() != 100000) state.SkipWithError("names");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * netlist.size()));
}
BENCHMARK(BM_DataFileNames)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace
