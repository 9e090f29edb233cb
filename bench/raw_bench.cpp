// Raw readers on files of 1,000,000 points x 20 variables, against reading
// the same file into memory in the same run: "ratio_to_read" is the reader's
// time over a plain read (open, new buffer, read), "ratio_to_own_read" over
// the reader's own first step (the same read with a huge-page hint).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "simulator/files.hpp"
#include "simulator/raw/ltspice.hpp"
#include "simulator/raw/ngspice.hpp"

namespace {

namespace fs = std::filesystem;
// With kVars at 20 each point holds one time value and 19 voltages; the LTspice-style file then
// carries 1,000,000 × (8 + 4 × 19) = 84,000,000 data bytes and the ngspice one 1,000,000 × 20 × 8
// = 160,000,000.
constexpr std::size_t kPoints = 1'000'000;
constexpr std::size_t kVars = 20;

// Owns one temporary folder for the whole run, writes each test file into it on first request, and
// removes the folder with everything in it when destroyed.
class Files {
 public:
  Files() {
    std::string tmpl = (fs::temp_directory_path() / "sorvane-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place, so tmpl holds the real folder name
    // afterwards; without a folder no benchmark can run, hence the abort.
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
  }
  ~Files() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(dir_, ec);
  }
  fs::path ltspice(const std::string& plotname) {
    // The name is keyed by the hash of the plot name, so each plot name gets its own file and
    // later calls reuse it; file existence is the only cache.
    fs::path p = dir_ / ("lt-" + std::to_string(std::hash<std::string>{}(plotname)) + ".raw");
    if (!fs::exists(p)) write_ltspice(p, plotname);
    return p;
  }
  fs::path ngspice() {
    fs::path p = dir_ / "ng.raw";
    if (!fs::exists(p)) write_ngspice(p);
    return p;
  }

 private:
  template <class T>
  static void put(std::string& out, T v) {
    // Copies the object bytes of v as they lie in memory, so values land in host byte order, as
    // the readers expect.
    char b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    out.append(b, sizeof v);
  }
  // Gives a fixed, repeatable sample in [-1, 1] that differs per column; for example p = 10000, v
  // = 1 gives sin(2.0).
  static double value(std::size_t p, std::size_t v) { return std::sin(1e-4 * double(p) * double(v + 1)); }

  static void write_ltspice(const fs::path& path, const std::string& plotname) {
    // The header is built as narrow text here and widened below; only the plot name varies between
    // LTspice-style files.
    std::string head = "Title: * bench\nDate: Tue Dec 15 10:00:00 2026\nPlotname: " + plotname +
                       "\nFlags: real forward\n" + fmt::format("No. Variables: {}\nNo. Points: {}\n", kVars, kPoints) +
                       "Offset:   0.0000000000000000e+000\nCommand: Linear Technology Corporation LTspice\nVariables:\n"
                       "\t0\ttime\ttime\n";
    // {:03} pads the index, so the names run V(n001) to V(n019).
    for (std::size_t v = 1; v < kVars; ++v) head += fmt::format("\t{}\tV(n{:03})\tvoltage\n", v, v);
    head += "Binary:\n";
    std::string out;
    // Each header character is followed by a zero byte, which turns the ASCII header into 16-bit
    // little-endian text, so "Binary:\n" takes 16 bytes.
    for (char c : head) out.push_back(c), out.push_back('\0');
    // Each point is an 8-byte double time plus 19 four-byte floats, 84 bytes in all.
    out.reserve(out.size() + kPoints * (8 + 4 * (kVars - 1)));
    for (std::size_t p = 0; p < kPoints; ++p) {
      put(out, 1e-9 * double(p));
      for (std::size_t v = 1; v < kVars; ++v) put(out, static_cast<float>(value(p, v)));
    }
    write(path, out);
  }

  // Unlike the LTspice-style writer, the header stays one byte per character and every column,
  // time included, is an 8-byte double: 160 bytes per point.
  static void write_ngspice(const fs::path& path) {
    std::string out = "Title: * bench\nDate: Tue Dec 15 10:00:00  2026\nPlotname: Transient Analysis\nFlags: real\n" +
                      fmt::format("No. Variables: {}\nNo. Points: {}\n", kVars, kPoints) +
                      "Variables:\n\t0\ttime\ttime\n";
    for (std::size_t v = 1; v < kVars; ++v) out += fmt::format("\t{}\tv(n{:03})\tvoltage\n", v, v);
    out += "Binary:\n";
    out.reserve(out.size() + kPoints * kVars * 8);
    for (std::size_t p = 0; p < kPoints; ++p) {
      put(out, 1e-9 * double(p));
      for (std::size_t v = 1; v < kVars; ++v) put(out, value(p, v));
    }
    write(path, out);
  }

  static void write(const fs::path& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // Aborts when the file cannot be opened or fewer bytes than given were written, so a benchmark
    // never parses a short file.
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
  }

  fs::path dir_;
};

// A function-local static, so the folder is made at first use and removed at program exit, and
// files written for one benchmark stay for the others.
Files& files() {
  static Files f;
  return f;
}

// The baseline read: fstat gives the size, one buffer of that size is allocated, and read is
// repeated because it may return fewer bytes than asked; an error or early end of file (n of 0 or
// less) aborts.
std::unique_ptr<char[]> plain_read(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) std::abort();
  std::unique_ptr<char[]> buf(new char[st.st_size]);
  for (off_t done = 0; done < st.st_size;) {
    ssize_t n = ::read(fd, buf.get() + done, st.st_size - done);
    if (n <= 0) std::abort();
    done += n;
  }
  ::close(fd);
  return buf;
}

// Each iteration reads the file plainly, then parses it; only the parse is
// the benchmark's time, the plain read gives the ratio.
template <class Parse>
void run(benchmark::State& state, const fs::path& path, Parse parse) {
  using clock = std::chrono::steady_clock;
  // Read once before the loop; it feeds the bytes-processed figure and all the MB counters.
  const auto size = static_cast<std::int64_t>(fs::file_size(path));
  double read_total = 0, own_read_total = 0, parse_total = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    // The plain read's time includes the buffer allocation; the buffer is freed at 132, outside
    // both timed spans.
    auto bytes = plain_read(path);
    benchmark::DoNotOptimize(bytes.get());
    auto t1 = clock::now();
    bytes.reset();
    auto o0 = clock::now();
    auto own = sorvane::read_whole_file(path);
    benchmark::DoNotOptimize(own);
    auto o1 = clock::now();
    { auto dropped = std::move(own); }
    own_read_total += std::chrono::duration<double>(o1 - o0).count();
    auto t2 = clock::now();
    // The parse does its own file read, so its time is set against both reads.
    auto r = parse(path);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
    auto t3 = clock::now();
    { auto dropped = std::move(r); }
    double read = std::chrono::duration<double>(t1 - t0).count();
    double parsed = std::chrono::duration<double>(t3 - t2).count();
    read_total += read;
    parse_total += parsed;
    state.SetIterationTime(parsed);
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["file_MB"] = double(size) / 1e6;
  // Total bytes over total plain-read seconds; for example 160 MB read in 0.08 s per iteration
  // gives 2,000.
  state.counters["read_MB/s"] = double(size) * double(state.iterations()) / read_total / 1e6;
  // For example a 0.2 s parse against a 0.08 s plain read gives 2.5.
  state.counters["ratio_to_read"] = parse_total / read_total;
  state.counters["ratio_to_own_read"] = parse_total / own_read_total;
}

void BM_LtspiceTransient(benchmark::State& state) {
  run(state, files().ltspice("Transient Analysis"),
      [](const fs::path& p) { return sorvane::parse_ltspice_raw_file(p); });
}
// No analysis word in the header: the type scan has to go through every byte.
void BM_LtspiceDcWholeScan(benchmark::State& state) {
  run(state, files().ltspice("DC transfer characteristic"),
      [](const fs::path& p) { return sorvane::parse_ltspice_raw_file(p); });
}
void BM_NgspiceBinary(benchmark::State& state) {
  run(state, files().ngspice(), [](const fs::path& p) { return sorvane::parse_ngspice_raw_file(p); });
}

// UseManualTime makes the reported time the parse span alone, as passed to SetIterationTime.
BENCHMARK(BM_LtspiceTransient)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LtspiceDcWholeScan)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NgspiceBinary)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
