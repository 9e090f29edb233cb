/*
 * Checks parse_ngspice_raw_file on files built by the NgspiceRaw writer, in binary and ASCII form,
 * and on hand-written header texts. basic() holds three points of time, v(out) and i(v1). Tests
 * change fields such as line end, complexity, counts, cut bytes, or a tail of bytes after the
 * data. parse_bytes writes each file to a temporary directory and parses it, and the tests check
 * the axis, traces, analysis type, axis label and logged lines. Binary values are 8-byte doubles,
 * two per complex value, so byte counts are points x vars x values x 8.
 */
#include "simulator/raw/ngspice.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "raw_writer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace sorvane {
namespace {

using test::NgspiceRaw;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kTarget = "sorvane_agent::simulator";
const std::vector<std::vector<double>> kPoints = {{0.0, 1.5, 0.25}, {1e-3, -2.0, 0.5}, {2e-3, 3.0, -0.75}};

// The temporary directory is removed only after the parse has returned.
Result<SimulationResults> parse_bytes(const std::string& bytes) {
  test::TempDir dir;
  return parse_ngspice_raw_file(dir.write("circuit.raw", bytes));
}

NgspiceRaw basic(bool binary) {
  NgspiceRaw r;
  r.binary = binary;
  r.points = kPoints;
  return r;
}

// Both forms with both line ends must give one result. Here current gives "A" and voltage "V".
TEST(NgspiceRaw, RealFilesInBothForms) {
  for (bool binary : {true, false}) {
    for (bool crlf : {false, true}) {
      SCOPED_TRACE(testing::Message() << "binary=" << binary << " crlf=" << crlf);
      NgspiceRaw raw = basic(binary);
      raw.crlf = crlf;
      test::LogCapture logs;
      auto r = parse_bytes(raw.bytes());
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_THAT(r->time, ElementsAre(0.0, 1e-3, 2e-3));
      ASSERT_EQ(r->traces.size(), 2u);
      EXPECT_EQ(r->traces[0].name, "v(out)");
      EXPECT_EQ(r->traces[0].unit, "V");
      EXPECT_THAT(r->traces[0].data, ElementsAre(1.5, -2.0, 3.0));
      EXPECT_EQ(r->traces[1].name, "i(v1)");
      EXPECT_EQ(r->traces[1].unit, "A");
      EXPECT_THAT(r->traces[1].data, ElementsAre(0.25, 0.5, -0.75));
      EXPECT_EQ(r->analysis_type, "transient");
      EXPECT_EQ(r->x_axis_label, "time");
      EXPECT_TRUE(logs.contains(kTarget, spdlog::level::info, "Flags line: Flags: real, is_complex=false"));
      EXPECT_TRUE(logs.contains(kTarget, spdlog::level::info,
                                "Parsed ngspice raw: num_vars=3, num_points=3, actual_points=3, is_complex=false"));
      // 3 points x 3 vars x 1 value x 8 bytes = 72.
      if (binary) {
        EXPECT_TRUE(logs.contains(kTarget, spdlog::level::info,
                                  "Parsing binary data: 72 bytes, expecting 3 points x 3 vars x 1 values x 8 bytes "
                                  "= 72 bytes"));
      }
      // data_offset is the first byte after the marker line: "Binary:" or "Values:" plus its line
      // end is 8 bytes, or 9 with a carriage return.
      const std::string header = raw.bytes().substr(0, raw.bytes().find(binary ? "Binary:" : "Values:"));
      EXPECT_TRUE(logs.contains(kTarget, spdlog::level::info,
                                fmt::format("ngspice raw file: num_vars=3, num_points=3, is_binary={}, "
                                            "is_complex=false, data_offset={}",
                                            binary, header.size() + (crlf ? 9 : 8))));
    }
  }
}

TEST(NgspiceRaw, ComplexValuesBecomeMagnitudes) {
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary);
    NgspiceRaw raw;
    raw.binary = binary;
    raw.complex = true;
    raw.plotname = "AC Analysis";
    raw.variables = {{"frequency", "frequency"}, {"v(out)", "voltage"}, {"i(v1)", "current"}};
    // The axis takes only the real part, so the 0.5 of 1e4 is dropped. Traces take magnitudes: 3,4
    // gives 5; -6,8 gives 10; 0,-2 gives 2; 1e-3,0 gives 1e-3.
    raw.points = {{1e3, 0.0, 3.0, 4.0, 0.0, -2.0}, {1e4, 0.5, -6.0, 8.0, 1e-3, 0.0}};
    test::LogCapture logs;
    auto r = parse_bytes(raw.bytes());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_THAT(r->time, ElementsAre(1e3, 1e4));
    EXPECT_THAT(r->traces[0].data, ElementsAre(5.0, 10.0));
    EXPECT_THAT(r->traces[1].data, ElementsAre(2.0, 1e-3));
    EXPECT_EQ(r->traces[0].unit, "V");
    EXPECT_EQ(r->analysis_type, "ac");
    EXPECT_EQ(r->x_axis_label, "frequency");
    // 2 points x 3 vars x 2 values x 8 bytes = 96.
    if (binary) {
      EXPECT_TRUE(logs.contains(kTarget, spdlog::level::info,
                                "Parsing binary data: 96 bytes, expecting 2 points x 3 vars x 2 values x 8 bytes = 96 "
                                "bytes"));
    }
  }
}

TEST(NgspiceRaw, AsciiValueLines) {
  const std::string head =
      "Plotname: AC Analysis\nFlags: complex\nNo. Variables: 2\nNo. Points: 1\nVariables:\n"
      "\t0\tfrequency\tfrequency\n\t1\tv(out)\tvoltage\nValues:\n";
  // A value without comma is skipped and the next goes to the same variable;
  // values past num_vars are dropped; a point line starts again at column 0.
  auto r = parse_bytes(head + "0\t1.0e+03,0.0\n\t3\n\t3,4\n\t7,7\n\t8,8\n1\t2e3,9,9\n\tjunk,1\n\t-6 , 8 ,1\n");
  ASSERT_TRUE(r.ok()) << r.error();
  // Trace of the lines: "\t3" has no comma and is skipped, so "3,4" gives v(out) 5. "7,7" and
  // "8,8" lie past 2 variables and are dropped. "1\t2e3,9,9" starts point 1 at 2000, "junk,1" is
  // skipped, and "-6 , 8 ,1" gives 10 with blanks allowed and the third field ignored.
  EXPECT_THAT(r->time, ElementsAre(1000.0, 2000.0));
  EXPECT_THAT(r->traces[0].data, ElementsAre(5.0, 10.0));

  // A real-valued header with a zero point count; ASCII reading does not stop at that count.
  const std::string real_head =
      "Flags: real\nNo. Variables: 2\nNo. Points: 0\nVariables:\n\t0\ttime\ttime\n\t1\tv(a)\tvoltage\nValues:\n";
  struct Case {
    const char* value;
    double expected;
  } cases[] = {{"1.5", 1.5},        {"-2", -2.0},          {"+.5", 0.5},
               {"3.", 3.0},         {"1e3", 1000.0},       {"1E-3", 1e-3},
               {"2.5e+2", 250.0},   {"inf", INFINITY},     {"-Infinity", -INFINITY},
               {"1e400", INFINITY}, {"-1e400", -INFINITY}, {"1e-400", 0.0}};
  // Accepted forms include a sign, a missing digit on either side of the point, an exponent in
  // either case, inf and Infinity. Overflow gives an infinity and underflow gives 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    r = parse_bytes(real_head + "0\t0\n\t" + c.value + "\n");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_THAT(r->traces[0].data, ElementsAre(c.expected));
  }
  // NaN is accepted and stored as a NaN value.
  r = parse_bytes(real_head + "0\t0\n\tNaN\n");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->traces[0].data.size(), 1u);
  EXPECT_TRUE(std::isnan(r->traces[0].data[0]));
  // Texts that are no number are skipped.
  for (const char* bad : {".", "e5", "1e", "1e+", "0x10", "1,5", "1.5.5", "--1", "nanx", "1 2", "inf1"}) {
    SCOPED_TRACE(bad);
    // Each bad text is skipped, so the following line's 9 becomes the first v(a) value.
    r = parse_bytes(real_head + "0\t0\n\t" + bad + "\n\t9\n");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_THAT(r->traces[0].data, ElementsAre(9.0));
  }
}

TEST(NgspiceRaw, CountsAndTruncation) {
  struct Case {
    const char* what;
    bool binary;
    std::function<void(NgspiceRaw&)> change;
    std::string error;  // empty: success with `points` points
    std::size_t points = 0;
    const char* warning = nullptr;
  } cases[] = {
      {"2.5 points", true, [](NgspiceRaw& r) { r.cut = 12; }, "", 2, "Binary data truncated at point 2"},
      {"no complete point", true, [](NgspiceRaw& r) { r.cut = 60; }, "Could not parse ngspice raw file - no data found",
       0, "Binary data truncated at point 0"},
      {"zero points binary", true, [](NgspiceRaw& r) { r.num_points = "0"; },
       "Could not parse ngspice raw file - no data found"},
      {"zero points ascii", false, [](NgspiceRaw& r) { r.num_points = "0"; }, "", 3},
      {"more bytes than points", true, [](NgspiceRaw& r) { r.num_points = "2"; }, "", 2},
      {"10^12 points binary", true, [](NgspiceRaw& r) { r.num_points = "1000000000000"; }, "", 3,
       "Binary data truncated at point 3"},
      {"10^12 variables binary", true, [](NgspiceRaw& r) { r.num_vars = "1000000000000"; },
       "Could not parse ngspice raw file - no data found", 0, "Binary data truncated at point 0"},
      {"10^12 variables ascii", false, [](NgspiceRaw& r) { r.num_vars = "1000000000000"; }, "", 3},
      {"largest counts", true, [](NgspiceRaw& r) { r.num_vars = r.num_points = "18446744073709551615"; },
       "Could not parse ngspice raw file - no data found", 0, "Binary data truncated at point 0"},
      {"num_vars +2", true,
       [](NgspiceRaw& r) {
         // "+2" is read as 2, and the third variable is removed so the list matches.
         r.num_vars = "+2", r.points = {{1, 2}, {3, 4}}, r.variables.pop_back();
       },
       "", 2},
      {"num_vars abc", true, [](NgspiceRaw& r) { r.num_vars = "abc"; }, "Could not parse ngspice raw file header"},
      {"num_vars -1", true, [](NgspiceRaw& r) { r.num_vars = "-1"; }, "Could not parse ngspice raw file header"},
      {"num_vars empty", true, [](NgspiceRaw& r) { r.num_vars = ""; }, "Could not parse ngspice raw file header"},
      {"no variable lines", true, [](NgspiceRaw& r) { r.variables.clear(); },
       "Could not parse ngspice raw file header"},
      {"no values line", false,
       [](NgspiceRaw& r) {
         r.points.clear();
         // With no points the file ends in the marker line; a cut of 8 removes that whole line.
         r.cut = 8;
       },
       "Could not parse ngspice raw file - no data found"},
      {"values line without line feed", false,
       [](NgspiceRaw& r) {
         r.points.clear();
         // A cut of 1 removes only the line feed, and a marker line without it still gives no
         // data.
         r.cut = 1;
       },
       "Could not parse ngspice raw file - no data found"},
      {"ascii not utf-8", false, [](NgspiceRaw& r) { r.tail = "\t\xFF\n"; },
       "Could not parse ngspice ASCII values as UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NgspiceRaw raw = basic(c.binary);
    c.change(raw);
    test::LogCapture logs;
    auto r = parse_bytes(raw.bytes());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->time.size(), c.points);
      for (const auto& t : r->traces) EXPECT_EQ(t.data.size(), c.points) << t.name;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
    if (c.warning) {
      EXPECT_TRUE(logs.contains(kTarget, spdlog::level::warn, c.warning));
    } else {
      // Cases without a warning must not log a truncation at all.
      EXPECT_TRUE(logs.matching("truncated").empty());
    }
  }
}

// Files far larger than the reader's window and header steps: every value
// lands in its column, across window borders that cut no point in two.
TEST(NgspiceRaw, LargeBinaryFilesReadPieceByPiece) {
  // Binary files much larger than one read, real and complex, with a header of 2000 variables; a
  // last point missing 5 bytes is dropped whole.
  struct Case {
    const char* what;
    std::size_t variables;
    std::size_t points;
    bool complex;
    std::size_t cut;  // bytes missing from the last point
  } cases[] = {
      {"real, 3 variables, last point cut", 3, 400000, false, 5},
      {"complex, 3 variables", 3, 200000, true, 0},
      {"a header of 2000 variables", 2000, 700, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NgspiceRaw raw;
    raw.complex = c.complex;
    raw.variables = {{"time", "time"}};
    for (std::size_t v = 1; v < c.variables; ++v)
      raw.variables.push_back({"v(a_node_with_a_rather_long_name_" + std::to_string(v) + ")", "voltage"});
    // Exact values: the point and the variable can be read back from each.
    auto value = [](std::size_t p, std::size_t v) { return double(p) * 4096 + double(v) + 0.25; };
    // value(p, v) is p x 4096 + v + 0.25, exact in a double: point 3, variable 2 gives 12290.25.
    // Since v stays below 4096, no variable spills into the point part.
    for (std::size_t p = 0; p < c.points; ++p) {
      std::vector<double> row;
      for (std::size_t v = 0; v < c.variables; ++v) {
        if (!c.complex) {
          row.push_back(value(p, v));
        } else if (v == 0) {
          row.insert(row.end(), {value(p, v), 7.0});
        } else {
          row.insert(row.end(), {3.0 * double(p + v), 4.0 * double(p + v)});  // magnitude 5 (p + v)
        }
      }
      raw.points.push_back(std::move(row));
    }
    raw.cut = c.cut;
    test::LogCapture logs;
    auto r = parse_bytes(raw.bytes());
    ASSERT_TRUE(r.ok()) << r.error();
    // A cut last point is dropped entirely, so one point fewer is read and exactly one truncation
    // warning is logged.
    const std::size_t read = c.cut ? c.points - 1 : c.points;
    ASSERT_EQ(r->time.size(), read);
    ASSERT_EQ(r->traces.size(), c.variables - 1);
    for (std::size_t p = 0; p < read; ++p) ASSERT_EQ(r->time[p], value(p, 0)) << p;
    for (std::size_t v = 1; v < c.variables; ++v) {
      const auto& data = r->traces[v - 1].data;
      ASSERT_EQ(data.size(), read) << v;
      for (std::size_t p = 0; p < read; ++p)
        ASSERT_EQ(data[p], c.complex ? 5.0 * double(p + v) : value(p, v)) << "point " << p << " variable " << v;
    }
    EXPECT_EQ(logs.matching("truncated").size(), c.cut ? 1u : 0u);
  }
}

TEST(NgspiceRaw, VariableListRules) {
  // Two columns, three variables: the third trace is empty.
  NgspiceRaw raw = basic(true);
  // With 2 columns and 3 variables the third trace exists but holds no data.
  raw.num_vars = "2";
  raw.points = {{0.0, 1.0}, {1.0, 2.0}};
  auto r = parse_bytes(raw.bytes());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->traces.size(), 2u);
  EXPECT_THAT(r->traces[0].data, ElementsAre(1.0, 2.0));
  EXPECT_THAT(r->traces[1].data, IsEmpty());
  // Three columns, two variables: the third column is read past.
  raw.num_vars = "3";
  // The axis label is lowered to "time", while trace names keep their case, as "V(Out)".
  raw.variables = {{"TIME", "time"}, {"V(Out)", "voltage"}};
  raw.points = {{0.0, 1.0, 9.0}, {1.0, 2.0, 9.0}};
  r = parse_bytes(raw.bytes());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->traces.size(), 1u);
  EXPECT_EQ(r->traces[0].name, "V(Out)");
  EXPECT_THAT(r->traces[0].data, ElementsAre(1.0, 2.0));
  EXPECT_EQ(r->x_axis_label, "time");

  // A two-field line is no variable line, and "Variables: 3" opens no list;
  // further fields are ignored.
  const std::string text =
      "Flags: real\nNo. Variables: 2\nNo. Points: 1\nVariables: 3\n\t0\tnot\tthis\nVariables:\n\t0\tshort\n"
      "\t0\tSweep\tvoltage grid=3\n\t1\tv(a)\tVoltage\nValues:\n0\t1\n\t2\n";
  // Only a bare "Variables:" opens the list, and two-field lines are passed over. "Sweep" becomes
  // the axis, lowered to "sweep". A capitalised "Voltage" gives no unit.
  r = parse_bytes(text);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->x_axis_label, "sweep");
  ASSERT_EQ(r->traces.size(), 1u);
  EXPECT_EQ(r->traces[0].name, "v(a)");
  EXPECT_EQ(r->traces[0].unit, "");
  EXPECT_THAT(r->traces[0].data, ElementsAre(2.0));

  // A header line that is not UTF-8 is skipped.
  r = parse_bytes(
      "Flags: real\nNo. Variables: 2\nNo. Points: 1\nVariables:\n\t0\tbad\xFF\tx\n\t0\tt\ttime\n"
      "\t1\tf\tfrequency\n\t2\tq\tcharge\nBinary:\n" +
      std::string(16, '\0'));
  // The line that is not UTF-8 is skipped, so "t" is the axis. frequency gives "Hz" and charge
  // gives none. The 16 zero bytes are 1 point x 2 vars x 8.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->x_axis_label, "t");
  ASSERT_EQ(r->traces.size(), 2u);
  EXPECT_EQ(r->traces[0].unit, "Hz");
  EXPECT_EQ(r->traces[1].unit, "");
}

// The cases show the plot name is matched from its start, ignoring case. "ac sweep" gives ac, but
// a bare "AC" and "x: ac analysis" do not. "Operating Point" counts as dc, and anything unmatched
// falls back to "transient".
TEST(NgspiceRaw, AnalysisTypeFromThePlotName) {
  struct Case {
    const char* plotname;
    const char* expected;
  } cases[] = {{"Transient Analysis", "transient"},
               {"AC Analysis", "ac"},
               {"ac sweep", "ac"},
               {"AC", "transient"},
               {"DC transfer characteristic", "dc"},
               {"Dc and AC analysis", "dc"},
               {"Operating Point", "dc"},
               {"Noise Spectral Density Curves", "transient"},
               {"x: ac analysis", "transient"},
               {"", "transient"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plotname);
    NgspiceRaw raw = basic(true);
    raw.plotname = c.plotname;
    auto r = parse_bytes(raw.bytes());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->analysis_type, c.expected);
  }
  // No plot name at all.
  auto r = parse_bytes("No. Variables: 1\nNo. Points: 1\nVariables:\n\t0\tt\ttime\nBinary:\n" + std::string(8, '\0'));
  // A file with no plot name line still parses, and its type falls back to "transient".
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->analysis_type, "transient");
}

// In binary only the first plot's stated points are read; the appended second file is never
// parsed.
TEST(NgspiceRaw, OnlyTheFirstPlotHeaderCounts) {
  NgspiceRaw second = basic(true);
  second.plotname = "AC Analysis";
  second.points = {{7.0, 7.0, 7.0}};
  NgspiceRaw raw = basic(true);
  raw.tail = second.bytes();
  auto r = parse_bytes(raw.bytes());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(r->time, ElementsAre(0.0, 1e-3, 2e-3));
  EXPECT_EQ(r->analysis_type, "transient");

  // In ASCII the later plot's value lines join the same columns.
  raw = basic(false);
  // ASCII value lines are read to the end of the file, so the second plot's point joins as a
  // fourth point.
  second.binary = false;
  raw.tail = second.bytes();
  r = parse_bytes(raw.bytes());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(r->time, ElementsAre(0.0, 1e-3, 2e-3, 7.0));
  EXPECT_THAT(r->traces[0].data, ElementsAre(1.5, -2.0, 3.0, 7.0));
}

// Inputs missing the counts, the variable list or the marker's line feed are all rejected.
TEST(NgspiceRaw, HostileAndMissingFiles) {
  for (const std::string& bytes : {std::string(), std::string("\n"), std::string("B"), std::string("Binary:\n"),
                                   std::string("No. Variables: 1\nVariables:\n\t0\tt\ttime\nBinary:")}) {
    auto r = parse_bytes(bytes);
    ASSERT_FALSE(r.ok());
  }
  // With the line feed present but no bytes after it, the error is the specific no-data one.
  auto r = parse_bytes("No. Variables: 1\nVariables:\n\t0\tt\ttime\nBinary:\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not parse ngspice raw file - no data found");
  test::TempDir dir;
  r = parse_ngspice_raw_file(dir.path() / "missing.raw");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
}

}  // namespace
}  // namespace sorvane
