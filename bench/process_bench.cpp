// The cost of confinement per run: starting and reaping a child that does
// nothing (/bin/true), unconfined, confined without the system call filter
// and confined in full, alternated in one loop (counters: microseconds per
// start of each, and what each adds); and making the confinement ready in
// the agent before the start.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "simulator/child/confinement.hpp"
#include "simulator/child/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path make_run_folder() {
  std::string tmpl = (fs::temp_directory_path() / "sorvane-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void BM_ChildStart(benchmark::State& state) {
  if (auto reason = sorvane::confinement_unavailable()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  const fs::path run_folder = make_run_folder();
  sorvane::ChildOptions plain, landlock, full;
  landlock.confinement = sorvane::ChildConfinement{run_folder, "/bin/true", false};
  full.confinement = sorvane::ChildConfinement{run_folder, "/bin/true", true};
  double seconds[3] = {0, 0, 0};
  for (auto _ : state) {
    int i = 0;
    for (const auto* options : {&plain, &landlock, &full}) {
      const auto start = Clock::now();
      if (!sorvane::run_child("/bin/true", {}, *options).ok()) std::abort();
      seconds[i++] += std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  const auto us = [&](double s) { return s / static_cast<double>(state.iterations()) * 1e6; };
  state.counters["plain_us"] = us(seconds[0]);
  state.counters["landlock_us"] = us(seconds[1]);
  state.counters["confined_us"] = us(seconds[2]);
  state.counters["added_us"] = us(seconds[2] - seconds[0]);
  state.counters["filter_added_us"] = us(seconds[2] - seconds[1]);
  fs::remove_all(run_folder);
}
BENCHMARK(BM_ChildStart)->Unit(benchmark::kMicrosecond)->Iterations(500)->Repetitions(5)->ReportAggregatesOnly();

// The agent's part of the added cost: the rules made ready (the filter is
// built once and shared).
void BM_PrepareConfinement(benchmark::State& state) {
  if (auto reason = sorvane::confinement_unavailable()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  const fs::path run_folder = make_run_folder();
  const sorvane::ChildConfinement rules{run_folder, "/bin/true"};
  for (auto _ : state) {
    auto prepared = sorvane::PreparedConfinement::prepare(rules);
    if (!prepared) std::abort();
    benchmark::DoNotOptimize(prepared);
  }
  fs::remove_all(run_folder);
}
BENCHMARK(BM_PrepareConfinement)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace
