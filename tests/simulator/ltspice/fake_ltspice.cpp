// Stands in for LTspice's batch mode in tests: "<exe> -b <folder>/circuit.net"
// writes <folder>/circuit.raw (LTspice binary layout, UTF-16LE header) and
// <folder>/circuit.log. The values are real: the netlist, without the
// LTspice-only directives, is run through ngspice and its ASCII raw file
// converted.
//
// FAKE_LTSPICE_MODE chooses the behaviour:
//   ok (default)  simulate, exit 0
//   fail          write a raw file anyway, a log and standard error, exit 3
//   noraw         write only the log, exit 0
//   hang          write FAKE_LTSPICE_READY (if set) and sleep until killed
// FAKE_LTSPICE_KEEP names a folder that receives a copy of every file of the
// working folder as the program found it (to check the netlist and copied
// libraries). FAKE_LTSPICE_NGSPICE overrides /usr/bin/ngspice.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

// environ is handed to posix_spawn so that ngspice inherits this program's environment, including
// any variables the test set.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// An unset variable and one set to the empty string both give the fallback, so an empty
// FAKE_LTSPICE_MODE behaves as "ok".
std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Used only to compare directives without regard to case; the netlist lines themselves are copied
// unchanged.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips spaces, tabs and carriage returns at both ends, so CRLF netlists compare like LF ones; a
// line of only blanks gives "".
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// A file that cannot be opened yields an empty string, not an error; the raw file's existence is
// checked separately before it is parsed.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Appends a zero high byte after every byte, which is correct UTF-16LE only for ASCII input; the
// title taken from the netlist goes through here too.
std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// columns[v][p] is variable v at point p; columns[0] is the independent variable, which the writer
// stores as a double rather than a float.
struct Plot {
  std::string plotname;
  std::vector<std::pair<std::string, std::string>> vars;  // name, type
  std::vector<std::vector<double>> columns;
};

// ngspice's ASCII raw file, first plot; complex values become magnitudes.
bool parse_ascii_raw(const std::string& text, Plot& plot) {
  // Header lines are scanned up to "Values:"; the variable list is read only if "No. Variables:"
  // came earlier, since nvars bounds that loop.
  std::istringstream in(text);
  std::string line;
  std::size_t nvars = 0, npoints = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Plotname:", 0) == 0) plot.plotname = trim(line.substr(9));
    if (line.rfind("No. Variables:", 0) == 0) nvars = std::stoul(line.substr(14));
    if (line.rfind("No. Points:", 0) == 0) npoints = std::stoul(line.substr(11));
    if (line.rfind("Variables:", 0) == 0) {
      for (std::size_t i = 0; i < nvars && std::getline(in, line); ++i) {
        std::istringstream f(line);
        std::string idx, name, type;
        f >> idx >> name >> type;
        plot.vars.emplace_back(name, type);
      }
    }
    if (line.rfind("Values:", 0) == 0) break;
  }
  // Fails when no variables were declared or the file ended before all declared variable lines
  // were read.
  if (nvars == 0 || plot.vars.size() != nvars) return false;
  plot.columns.assign(nvars, {});
  std::string tok;
  // Each point is an index token followed by nvars value tokens, read as whitespace-separated
  // words regardless of line breaks. A complex token "3,4" becomes hypot(3, 4) = 5, while "-2,0"
  // keeps its sign as -2.
  for (std::size_t p = 0; p < npoints; ++p) {
    if (!(in >> tok)) return false;  // point index
    for (std::size_t v = 0; v < nvars; ++v) {
      if (!(in >> tok)) return false;
      double re = std::strtod(tok.c_str(), nullptr), im = 0;
      if (auto comma = tok.find(','); comma != std::string::npos) im = std::strtod(tok.c_str() + comma + 1, nullptr);
      plot.columns[v].push_back(im == 0 ? re : std::hypot(re, im));
    }
  }
  return true;
}

// ngspice names to LTspice's: v(out) -> V(out), i(v1) / v1#branch -> I(V1).
std::pair<std::string, std::string> ltspice_var(const std::string& name, const std::string& type) {
  auto up = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Examples: "v(out)" keeps everything after the lower-case v, giving "V(out)". "i(v1)" takes the
  // inner "v1" and upper-cases it to "I(V1)", and "v1#branch" also becomes "I(V1)". Any other name
  // is kept, and only the type "current" is renamed "device_current".
  if (name.rfind("v(", 0) == 0) return {"V" + name.substr(1), "voltage"};
  if (name.rfind("i(", 0) == 0) return {"I(" + up(name.substr(2, name.size() - 3)) + ")", "device_current"};
  if (auto b = name.find("#branch"); b != std::string::npos)
    return {"I(" + up(name.substr(0, b)) + ")", "device_current"};
  return {name, type == "current" ? "device_current" : type};
}

// Relies on at least one column, which parse_ascii_raw guarantees by rejecting zero variables;
// variable 0 keeps its ngspice name and type.
void write_ltspice_raw(const fs::path& path, const Plot& plot, const std::string& title) {
  std::ostringstream h;
  h << "Title: " << title << "\n"
    << "Date: Thu Jan  1 00:00:00 2026\n"
    << "Plotname: " << plot.plotname << "\n"
    << "Flags: real forward\n"
    << "No. Variables: " << plot.vars.size() << "\n"
    << "No. Points: " << plot.columns[0].size() << "\n"
    << "Offset:   0.0000000000000000e+000\n"
    << "Command: Sorvane test stand-in\n"
    << "Variables:\n";
  for (std::size_t i = 0; i < plot.vars.size(); ++i) {
    auto [name, type] = i == 0 ? plot.vars[0] : ltspice_var(plot.vars[i].first, plot.vars[i].second);
    h << "\t" << i << "\t" << name << "\t" << type << "\n";
  }
  h << "Binary:\n";
  std::string out = utf16le(h.str());
  // Each point is one 8-byte double for variable 0 followed by one 4-byte float per other
  // variable, in host byte order, straight after the UTF-16LE header.
  for (std::size_t p = 0; p < plot.columns[0].size(); ++p) {
    double x = plot.columns[0][p];
    out.append(reinterpret_cast<const char*>(&x), 8);
    for (std::size_t v = 1; v < plot.columns.size(); ++v) {
      float f = static_cast<float>(plot.columns[v][p]);
      out.append(reinterpret_cast<const char*>(&f), 4);
    }
  }
  write_file(path, out);
}

// The child's fd 1 is opened on "<cir>.out" and then duplicated onto fd 2, so stdout and stderr
// both land in one file, which is read into output after the child ends.
int run_ngspice(const std::string& exe, const fs::path& cir, std::string& output) {
  fs::path out_path = cir;
  out_path += ".out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>("-b"), const_cast<char*>(cir.c_str()),
                             nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // On a failed spawn, output is left untouched and -1 is returned; -1 also means the child did
  // not exit normally, for example because it was killed by a signal.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  output = read_file(out_path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Exit codes are 64 for bad usage, 3 in fail mode, and 1 when no raw file could be parsed or
// ngspice exited non-zero; otherwise the code is 0.
int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "-b") {
    std::cerr << "usage: " << argv[0] << " -b <netlist>\n";
    return 64;
  }
  const fs::path netlist = argv[2];
  const fs::path folder = netlist.parent_path();
  // For example, "w/circuit.net" gives "w/circuit.raw", and the log below gets "w/circuit.log".
  const fs::path raw = fs::path(netlist).replace_extension(".raw");
  const fs::path log = fs::path(netlist).replace_extension(".log");
  const std::string mode = env("FAKE_LTSPICE_MODE", "ok");

  // The snapshot is taken before any mode branch, so hang and noraw runs also leave a copy of the
  // folder's direct entries.
  if (auto keep = env("FAKE_LTSPICE_KEEP"); !keep.empty()) {
    fs::create_directories(keep);
    for (auto& e : fs::directory_iterator(folder)) {
      fs::copy_file(e.path(), fs::path(keep) / e.path().filename(), fs::copy_options::overwrite_existing);
    }
  }

  if (mode == "hang") {
    // The pid lets the test signal the process; pause() returns after each caught signal, so only
    // a terminating signal ends the loop.
    if (auto ready = env("FAKE_LTSPICE_READY"); !ready.empty()) write_file(ready, std::to_string(getpid()));
    for (;;) pause();
  }
  if (mode == "noraw") {
    write_file(log, "Circuit: " + netlist.string() + "\nnothing to do\n");
    return 0;
  }

  // The netlist for ngspice: LTspice-only directives out, a control block in.
  std::istringstream in(read_file(netlist));
  std::ostringstream cir;
  std::string line, title;
  const fs::path ng_raw = folder / "fake-ngspice.raw";
  bool first = true;
  // The first line is kept as the title. A control block is inserted before every .end line, which
  // is itself kept; with no .end line ngspice gets no write command, and the run ends as unparsed.
  while (std::getline(in, line)) {
    if (first) title = trim(line);
    first = false;
    std::string l = lower(trim(line));
    if (l == ".backanno" || l.rfind(".options plotwinsize", 0) == 0) continue;
    if (l == ".end") {
      cir << ".control\nset filetype=ascii\nrun\nwrite " << ng_raw.string() << " all\nquit\n.endc\n";
    }
    cir << line << "\n";
  }
  const fs::path ng_cir = folder / "fake-ngspice.cir";
  write_file(ng_cir, cir.str());
  std::string ng_output;
  int rc = run_ngspice(env("FAKE_LTSPICE_NGSPICE", "/usr/bin/ngspice"), ng_cir, ng_output);
  Plot plot;
  // The temporary netlist, raw file and output file are removed whether or not parsing succeeded.
  bool parsed = fs::exists(ng_raw) && parse_ascii_raw(read_file(ng_raw), plot);
  fs::remove(ng_raw);
  fs::remove(ng_cir);
  fs::remove(fs::path(ng_cir) += ".out");

  // In fail mode the raw file is still written when ngspice produced one, before the fail log and
  // exit 3.
  if (parsed) write_ltspice_raw(raw, plot, title);
  if (mode == "fail") {
    write_file(log, "Circuit: " + title + "\nfatal: stand-in was told to fail\n");
    std::cerr << "stand-in failure on stderr";
    return 3;
  }
  // When nothing was parsed, ngspice's combined output becomes the log body and is echoed to
  // standard error.
  if (!parsed) {
    write_file(log, "Circuit: " + title + "\n" + ng_output);
    std::cerr << ng_output;
    return 1;
  }
  write_file(log, "Circuit: " + title + "\nTotal elapsed time: 0.001 seconds.\n");
  // A parsed raw file with a non-zero ngspice exit still ends with 1, leaving the raw file and the
  // normal log in place.
  return rc == 0 ? 0 : 1;
}
