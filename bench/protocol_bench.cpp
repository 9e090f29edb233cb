// Writing a large simulation reply (ours beside nlohmann::json and Boost.JSON on the same
// numbers) and decoding a simulate request with a large netlist.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "protocol/messages.hpp"
#include "protocol/reply_stream.hpp"

namespace {

using namespace sorvane;
using namespace sorvane::protocol;

constexpr std::size_t kTraces = 20;
constexpr std::size_t kPoints = 100000;
// Each reply holds 20 traces of 100,000 points plus a 100,000-point time axis, 2,100,000 doubles
// in all; every writer below reports this count as items processed per iteration.
constexpr std::size_t kValues = kTraces * kPoints + kPoints;  // traces and the x axis

// Waveform-like values: a time axis with uneven steps, signals with noise in the low digits.
const SimulationResponse& sample_reply() {
  // Built once, on the first call, in a function-local static, so all four writers serialise the
  // same numbers and the building stays outside every timed loop.
  static const SimulationResponse reply = [] {
    SimulationResponse r{.id = "3f0c2d1e-8b7a-4c6d-9e5f-0a1b2c3d4e5f",
                         .request_id = "req-1",
                         .timestamp = 1,
                         .success = true,
                         .execution_time = 1234,
                         .simulator = "ngspice"};
    SimulationResults res;
    res.analysis_type = "transient";
    res.x_axis_label = "time";
    // The fixed seed makes the jitter, and so the text and its byte count, the same on every run.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> jitter(0.5, 1.5);
    double t = 0;
    for (std::size_t i = 0; i < kPoints; ++i) {
      res.time.push_back(t);
      // A jitter factor between 0.5 and 1.5 makes each step fall between 50 ns and 150 ns, so the
      // axis values do not repeat a short decimal pattern.
      t += 1e-7 * jitter(rng);
    }
    for (std::size_t k = 0; k < kTraces; ++k) {
      Trace tr{"V(n" + std::to_string(k) + ")", {}, k % 2 ? "A" : "V"};
      tr.data.reserve(kPoints);
      // Each sample is a sine of its time, shifted in phase by k and scaled by a fresh jitter
      // factor, so the low digits differ from point to point; odd traces use an amplitude of 1e-3
      // and even ones 5.0.
      for (std::size_t i = 0; i < kPoints; ++i)
        tr.data.push_back((k % 2 ? 1e-3 : 5.0) * std::sin(2e5 * res.time[i] + static_cast<double>(k)) * jitter(rng));
      res.traces.push_back(std::move(tr));
    }
    r.results = std::move(res);
    return r;
  }();
  return reply;
}

void BM_WriteResult_Ours(benchmark::State& state) {
  const SimulationResponse& reply = sample_reply();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = to_json(reply);
    bytes = text.size();
    // Taking the data pointer keeps the serialised string from being optimised away; bytes holds
    // the size from the last round.
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteResult_Ours)->Unit(benchmark::kMillisecond);

// The same reply through the parallel piece writer, read in order on one
// thread as the connection would; "ratio" is its time over to_json's, measured
// side by side round by round.
void BM_WriteResult_ParallelPieces(benchmark::State& state) {
  const SimulationResponse& reply = sample_reply();
  std::vector<double> whole_ms, pieces_ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // ReplyStream::start takes its reply by move, so each round copies the shared reply first,
    // before t0, which keeps the copy out of both timings.
    SimulationResponse copy = reply;  // the stream takes its reply
    auto t0 = std::chrono::steady_clock::now();
    // to_json runs on the same reply in the same round, so the baseline for "ratio" sees the same
    // load as the stream.
    benchmark::DoNotOptimize(to_json(reply).data());
    auto t1 = std::chrono::steady_clock::now();
    // The stream is started after t1, so its start-up counts toward the pieces time.
    auto stream = ReplyStream::start(std::move(copy));
    // A fresh io_context each round: the coroutine reads pieces until next() gives an empty
    // result, and io.run() returns once it has finished.
    boost::asio::io_context io;
    bytes = 0;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          while (auto piece = co_await stream->next()) {
            bytes += piece->text.size();
            // Each piece's text goes back to the stream once its size is counted.
            stream->recycle(std::move(piece->text));
          }
        },
        boost::asio::detached);
    io.run();
    auto t2 = std::chrono::steady_clock::now();
    whole_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    pieces_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    // Only the pieces time is reported as the iteration time; to_json's time shows up only in the
    // counters.
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  // Takes the element at index size/2 after sorting; with 15 iterations that is the 8th smallest
  // of 15 values.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["to_json_ms"] = median(whole_ms);
  state.counters["pieces_ms"] = median(pieces_ms);
  // Below 1 the piece writer is faster than to_json, above 1 it is slower.
  state.counters["ratio"] = median(pieces_ms) / median(whole_ms);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteResult_ParallelPieces)->Unit(benchmark::kMillisecond)->Iterations(15)->UseManualTime();

void BM_WriteResult_NlohmannDump(benchmark::State& state) {
  const SimulationResponse& reply = sample_reply();
  const SimulationResults& res = *reply.results;
  // ordered_json keeps keys in insertion order, so the text comes out with the same key order as
  // the other writers; the whole document is built before the loop, so only dump() is timed.
  nlohmann::ordered_json traces = nlohmann::ordered_json::array();
  for (const Trace& t : res.traces)
    traces.push_back(nlohmann::ordered_json{{"name", t.name}, {"data", t.data}, {"unit", t.unit}});
  nlohmann::ordered_json doc{
      {"id", reply.id},
      {"type", reply.type},
      {"requestId", reply.request_id},
      {"timestamp", reply.timestamp},
      {"success", reply.success},
      {"results",
       {{"time", res.time}, {"traces", traces}, {"analysis_type", res.analysis_type}, {"x_axis_label", "time"}}},
      {"executionTime", reply.execution_time},
      {"simulator", reply.simulator}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = doc.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteResult_NlohmannDump)->Unit(benchmark::kMillisecond);

void BM_WriteResult_BoostJsonSerialize(benchmark::State& state) {
  namespace json = boost::json;
  const SimulationResponse& reply = sample_reply();
  const SimulationResults& res = *reply.results;
  // Copies a value list into a json::array, reserving its size first; as with nlohmann, all
  // building happens outside the loop and only serialize() is timed.
  auto list = [](const Values& v) {
    json::array a;
    a.reserve(v.size());
    for (double d : v) a.emplace_back(d);
    return a;
  };
  json::array traces;
  for (const Trace& t : res.traces)
    traces.push_back(json::object{{"name", t.name}, {"data", list(t.data)}, {"unit", t.unit}});
  json::object results{{"time", list(res.time)},
                       {"traces", std::move(traces)},
                       {"analysis_type", res.analysis_type},
                       {"x_axis_label", "time"}};
  json::object doc{{"id", reply.id},
                   {"type", reply.type},
                   {"requestId", reply.request_id},
                   {"timestamp", reply.timestamp},
                   {"success", reply.success},
                   {"results", std::move(results)},
                   {"executionTime", reply.execution_time},
                   {"simulator", reply.simulator}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::serialize(doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteResult_BoostJsonSerialize)->Unit(benchmark::kMillisecond);

// A 32 MiB netlist of ordinary SPICE lines, so one escaped line feed every few dozen bytes.
const std::string& simulate_text() {
  static const std::string text = [] {
    std::string netlist;
    // 32u << 20 is 33,554,432 bytes; the loop stops once the netlist reaches it, so it can
    // overshoot by one resistor line plus one comment line.
    const std::size_t target = 32u << 20;
    for (std::size_t i = 0; netlist.size() < target; ++i) {
      // In the source, "\\n" is a backslash and an n, i.e. an escaped line feed in the JSON text
      // that the decoder has to unescape.
      netlist += "R" + std::to_string(i) + " n" + std::to_string(i) + " n" + std::to_string(i + 1) + " 1k\\n";
      // For i = 0, 16, 32 and so on a comment line adds escaped quotes and an escaped tab, so the
      // decoder meets more than one kind of escape.
      if (i % 16 == 0) netlist += "* a comment line with a \\\"quoted\\\" word and a \\ttab\\n";
    }
    // The netlist is pasted into the JSON string as it stands, which works because its quotes,
    // tabs and line feeds are already escaped.
    return R"({"id":"req-1","type":"simulate","netlist":")" + netlist +
           R"(","waveformQuality":"smooth","simulator":"ngspice","timestamp":1700000000000})";
  }();
  return text;
}

void BM_DecodeSimulate32MiB(benchmark::State& state) {
  const std::string& text = simulate_text();
  for (auto _ : state) {
    auto r = decode_simulation_request(text);
    // A failed decode marks the benchmark as skipped with the decoder's error text.
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Throughput is counted over the whole message, envelope included, not over the netlist alone.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSimulate32MiB)->Unit(benchmark::kMillisecond);

// The connection reads every text as the envelope first, which skips the netlist.
void BM_DecodeEnvelope32MiB(benchmark::State& state) {
  const std::string& text = simulate_text();
  for (auto _ : state) {
    // Decodes the same 32 MiB text as BM_DecodeSimulate32MiB, so the two bytes-per-second figures
    // can be compared directly.
    auto r = decode_generic_message(text);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeEnvelope32MiB)->Unit(benchmark::kMillisecond);

}  // namespace
