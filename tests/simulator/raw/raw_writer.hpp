#pragma once
// Writes LTspice and ngspice raw files for tests, in every variant the
// readers must handle (and some they must refuse).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorvane::test {

using VariableList = std::vector<std::pair<std::string, std::string>>;  // (name, type)

struct LtspiceRaw {
  enum class Encoding { utf16le, utf16le_bom, utf16be_bom, utf8_bom, utf8 };
  enum class Layout { real, real_double, complex };

  Encoding encoding = Encoding::utf16le;
  bool crlf = false;
  std::string title = "* test circuit";
  std::string plotname = "Transient Analysis";
  std::string flags = "real forward";
  std::optional<std::string> num_vars;    // the text after "No. Variables:"; default the variable count
  std::optional<std::string> num_points;  // default the point count
  VariableList variables = {{"time", "time"}, {"V(out)", "voltage"}, {"I(R1)", "device_current"}};
  Layout layout = Layout::real;
  // One row per point; for complex files (re, im) pairs one after the other.
  std::vector<std::vector<double>> points;
  bool binary = true;   // false: a text file with a "Values:" line
  std::size_t cut = 0;  // bytes removed from the end
  std::string tail;     // raw bytes appended at the end

  std::string bytes() const;
};

struct NgspiceRaw {
  bool binary = true;
  bool complex = false;
  bool crlf = false;
  std::string plotname = "Transient Analysis";
  std::optional<std::string> flags;  // default "real" or "complex"
  std::optional<std::string> num_vars;
  std::optional<std::string> num_points;
  VariableList variables = {{"time", "time"}, {"v(out)", "voltage"}, {"i(v1)", "current"}};
  std::vector<std::vector<double>> points;  // complex: (re, im) pairs
  std::size_t cut = 0;
  std::string tail;

  std::string bytes() const;
};

}  // namespace sorvane::test
