// Decoding of simulator output and raw-file headers.
#include <benchmark/benchmark.h>

#include <string>

#include "core/text.hpp"

// The input is range(0) bytes of 'a', all valid, here 1 MiB.
static void BM_Utf8LossyValid(benchmark::State& state) {
  std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(sorvane::utf8_lossy(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Utf8LossyValid)->Arg(1 << 20);

static void BM_Utf16Lossy(benchmark::State& state) {
  std::string text;
  // Each "V\0" pair is one 16-bit unit, so range(0) / 2 pairs fill range(0) bytes; for 1 << 20
  // that is 524,288 units.
  for (int i = 0; i < state.range(0) / 2; ++i) text += std::string("V\0", 2);
  for (auto _ : state) benchmark::DoNotOptimize(sorvane::utf16_lossy(text, false));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Utf16Lossy)->Arg(1 << 20);
