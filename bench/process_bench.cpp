// The cost of confinement per run: starting and reaping a child that does
// nothing (/bin/true), unconfined and confined to a run folder, alternated in
// one loop (counters: microseconds per start of each, and their difference);
// and the thread that confines itself, with and without the confining.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "simulator/confinement.hpp"
#include "simulator/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void BM_ChildStart(benchmark::State& state) {
  if (auto reason = sorvane::confinement_unavailable()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  sorvane::set_confinement_mode(sorvane::ConfinementMode::required);
  std::string tmpl = (fs::temp_directory_path() / "sorvane-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  const fs::path run_folder = tmpl;
  double plain = 0, confined = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!sorvane::run_simulator_process("/bin/true", "x", nullptr, "ngspice").ok()) std::abort();
    auto mid = Clock::now();
    if (!sorvane::run_simulator_process("/bin/true", "x", nullptr, "ngspice", run_folder).ok()) std::abort();
    auto end = Clock::now();
    plain += std::chrono::duration<double>(mid - start).count();
    confined += std::chrono::duration<double>(end - mid).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["plain_us"] = plain / n * 1e6;
  state.counters["confined_us"] = confined / n * 1e6;
  state.counters["added_us"] = (confined - plain) / n * 1e6;
  fs::remove_all(run_folder);
}
BENCHMARK(BM_ChildStart)->Unit(benchmark::kMicrosecond)->Iterations(500)->Repetitions(5)->ReportAggregatesOnly();

// The parts of the added cost: a thread that starts and ends, and one that
// also confines itself.
void BM_ConfiningThread(benchmark::State& state) {
  if (auto reason = sorvane::confinement_unavailable()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  const sorvane::ChildConfinement rules{fs::temp_directory_path(), "/bin/true"};
  const bool confine = state.range(0) != 0;
  for (auto _ : state) {
    std::thread t([&] {
      if (confine && !sorvane::confine_calling_thread(rules).ok()) std::abort();
    });
    t.join();
  }
}
BENCHMARK(BM_ConfiningThread)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace
