/*
 * Checks parse_ltspice_raw_file on raw files built by the LtspiceRaw writer and on real LTspice
 * files. Most synthetic tests start from basic(), which holds three points of time, V(out) and
 * I(R1), and change one writer field such as encoding, line end, layout, flags, counts, cut bytes
 * or tail. parse_bytes writes the result to a temporary file and parses it. The test then checks
 * the time axis, traces, analysis type and axis label, and LogCapture checks the lines logged
 * under the simulator target. A parameterised suite compares fixture files with JSON summaries.
 */
#include "simulator/raw/ltspice.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "raw_writer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace sorvane {
namespace {

using test::LtspiceRaw;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Enc = LtspiceRaw::Encoding;

// Values exact in single precision, so every layout gives them back unchanged.
const std::vector<std::vector<double>> kPoints = {{0.0, 1.5, 0.25}, {1e-3, -2.0, 0.5}, {2e-3, 3.0, -0.75}};

// The file lives in a fresh temporary directory that is removed only after the parse has returned
// its result.
Result<SimulationResults> parse_bytes(const std::string& bytes) {
  test::TempDir dir;
  return parse_ltspice_raw_file(dir.write("circuit.raw", bytes));
}

// Relies on the writer's default variables time, V(out) as voltage and I(R1) as device_current;
// each kPoints row is one point in that column order.
LtspiceRaw basic() {
  LtspiceRaw r;
  r.points = kPoints;
  return r;
}

// I(R1) has type device_current and gets no unit, while the voltage gets "V". The default title
// and plot name give "transient".
void expect_basic_result(const Result<SimulationResults>& r) {
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(r->time, ElementsAre(0.0, 1e-3, 2e-3));
  ASSERT_EQ(r->traces.size(), 2u);
  EXPECT_EQ(r->traces[0].name, "V(out)");
  EXPECT_EQ(r->traces[0].unit, "V");
  EXPECT_THAT(r->traces[0].data, ElementsAre(1.5, -2.0, 3.0));
  EXPECT_EQ(r->traces[1].name, "I(R1)");
  EXPECT_EQ(r->traces[1].unit, "");
  EXPECT_THAT(r->traces[1].data, ElementsAre(0.25, 0.5, -0.75));
  EXPECT_EQ(r->analysis_type, "transient");
  EXPECT_EQ(r->x_axis_label, "time");
}

// One row of the format table: the writer settings, then either the "Found" line expected on
// success or the exact error text when error is set.
struct VariantCase {
  const char* what;
  Enc encoding;
  bool crlf;
  LtspiceRaw::Layout layout;
  const char* flags;
  const char* marker_log;  // expected "Found ..." line, or the error text when `error`
  bool error = false;
};

// Every readable combination must give the basic result and log exactly one "Found" line that
// names the marker form that matched, with the line end shown escaped as \n or \r\n.
TEST(LtspiceRaw, ReadsEveryEncodingLineEndAndLayout) {
  using L = LtspiceRaw::Layout;
  // The word "double" in any letter case selects 8-byte values, and other flag words such as
  // "nocompression" change nothing. UTF-8 text without a byte order mark is not read as a header
  // at all.
  const VariantCase cases[] = {
      {"utf16le no mark", Enc::utf16le, false, L::real, "real forward", "Found UTF-16LE Binary:\\n at position"},
      {"utf16le mark", Enc::utf16le_bom, false, L::real, "real forward", "Found UTF-16LE Binary:\\n at position"},
      {"utf16le crlf", Enc::utf16le, true, L::real, "real forward", "Found UTF-16LE Binary:\\r\\n at position"},
      {"utf8 mark", Enc::utf8_bom, false, L::real, "real forward", "Found UTF-8 Binary:\\n at position"},
      {"utf8 mark crlf", Enc::utf8_bom, true, L::real, "real forward", "Found UTF-8 Binary:\\r\\n at position"},
      {"double lower", Enc::utf16le, false, L::real_double, "real double forward", "Found UTF-16LE"},
      {"double upper", Enc::utf16le, false, L::real_double, "REAL DOUBLE", "Found UTF-16LE"},
      {"double mixed", Enc::utf8_bom, true, L::real_double, "Double", "Found UTF-8"},
      {"unknown flag words", Enc::utf16le, false, L::real, "real forward nocompression", "Found UTF-16LE"},
      {"utf8 without mark", Enc::utf8, false, L::real, "real", "Could not parse raw file header", true},
      // Read in UTF-16BE, the header gives the counts; the marker is only looked
      // for in the four forms, and the UTF-16LE one shows up one byte late
      // because the first data byte is 0.
      {"utf16be", Enc::utf16be_bom, false, L::real, "real", "Binary data too short: expected 48 bytes, got 47", true},
  };
  // Every row runs with both its outcome and its log checked under its own trace label.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LtspiceRaw raw = basic();
    raw.encoding = c.encoding;
    raw.crlf = c.crlf;
    raw.layout = c.layout;
    raw.flags = c.flags;
    test::LogCapture logs;
    auto r = parse_bytes(raw.bytes());
    // On failure only the returned text is compared; the logs are not checked.
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.marker_log);
      continue;
    }
    expect_basic_result(r);
    // matching counts records containing the text, so a count of 1 means the marker was reported
    // once.
    EXPECT_EQ(logs.matching(c.marker_log).size(), 1u);
  }
}

TEST(LtspiceRaw, MarkerPositionCountsTheByteOrderMark) {
  LtspiceRaw raw = basic();
  raw.encoding = Enc::utf16le_bom;
  std::string bytes = raw.bytes();
  // In the real layout a point is an 8-byte time plus two 4-byte values, 16 bytes, so the values
  // start 48 bytes before the end. The 16-byte UTF-16LE marker starts at data - 16. That position
  // is counted from the file's first byte, byte order mark included.
  const std::size_t data = bytes.size() - 3 * 16;
  test::LogCapture logs;
  expect_basic_result(parse_bytes(bytes));
  EXPECT_TRUE(logs.contains("sorvane_agent::simulator", spdlog::level::info,
                            fmt::format("Found UTF-16LE Binary:\\n at position {}", data - 16)));
  EXPECT_TRUE(logs.contains("sorvane_agent::simulator", spdlog::level::info,
                            fmt::format("Binary data: 48 bytes, expecting 48 bytes (3 points x 16 bytes/point, "
                                        "is_double=false)")));
}

// The cases show that counts take an optional plus sign and blanks around the number, and the
// point count may be followed by ":extra". They also show rejections: a minus sign, a decimal
// point, hex, an empty field, a bare sign, letters, zero, and a value one above the largest 64-bit
// unsigned number. Each rejection gives the header error.
TEST(LtspiceRaw, CountsFollowTheNumberRule) {
  struct Case {
    const char* vars;
    const char* points;
    bool ok;
  } cases[] = {
      {"3", "+3", true},
      {"+3", "3", true},
      {"  3  ", "3:extra", true},
      {"3", "-3", false},
      {"3", "3.0", false},
      {"3", "0x10", false},
      {"3", "", false},
      {"3", "+", false},
      {"", "3", false},
      {"abc", "3", false},
      {"0", "3", false},
      {"3", "0", false},
      {"3", "18446744073709551616", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vars) + " / " + c.points);
    LtspiceRaw raw = basic();
    raw.num_vars = c.vars;
    raw.num_points = c.points;
    auto r = parse_bytes(raw.bytes());
    if (c.ok) {
      expect_basic_result(r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "Could not parse raw file header");
    }
  }
}

// With 2 columns a point is 8 + 4 = 12 bytes. The third listed variable still gets a trace, but it
// holds no data.
TEST(LtspiceRaw, VariableCountMismatch) {
  // Two columns announced, three listed: the third trace is empty.
  LtspiceRaw raw = basic();
  raw.num_vars = "2";
  raw.points = {{0.0, 1.5}, {1.0, 2.5}};
  test::LogCapture logs;
  auto r = parse_bytes(raw.bytes());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(r->time, ElementsAre(0.0, 1.0));
  ASSERT_EQ(r->traces.size(), 2u);
  EXPECT_THAT(r->traces[0].data, ElementsAre(1.5, 2.5));
  EXPECT_TRUE(r->traces[1].data.empty());
  EXPECT_TRUE(logs.contains("sorvane_agent::simulator", spdlog::level::warn,
                            "Variable count mismatch: header says 2 but parsed 3"));

  // Four columns announced, two listed: columns are read, only listed ones returned.
  raw.num_vars = "4";
  // Four columns make a point 8 + 3 x 4 = 20 bytes and all of it is read, but a trace is made only
  // for V(a), the one listed variable besides time.
  raw.variables = {{"time", "time"}, {"V(a)", "voltage"}};
  raw.points = {{0.0, 1.5, 7.0, 8.0}, {1.0, 2.5, 9.0, 10.0}};
  r = parse_bytes(raw.bytes());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(r->time, ElementsAre(0.0, 1.0));
  ASSERT_EQ(r->traces.size(), 1u);
  EXPECT_THAT(r->traces[0].data, ElementsAre(1.5, 2.5));

  // Variable lines with fewer than three tab fields are ignored; none parsed
  // leaves the x axis alone, labelled "time".
  raw.num_vars = "1";
  raw.variables = {{"time", ""}};
  raw.title = "no fields";
  // The parse still succeeds with no variable taken from the header: column 0 fills the time axis
  // and no traces are returned.
  raw.points = {{5.0}};
  std::string bytes = raw.bytes();
  r = parse_bytes(bytes);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(r->time, ElementsAre(5.0));
  EXPECT_TRUE(r->traces.empty());
  EXPECT_EQ(r->x_axis_label, "time");
}

// Units follow the type and its case: "voltage" gives V, "current" gives A, and "time" gives s for
// a column that is not the axis. "device_current", "frequency" and "Voltage" give none. The axis
// label is the first name in lower case, so TIME becomes "time".
TEST(LtspiceRaw, UnitsAndAxisLabel) {
  LtspiceRaw raw;
  raw.variables = {{"TIME", "time"},   {"V(a)", "voltage"}, {"I(R1)", "current"}, {"Ix(u1:1)", "device_current"},
                   {"f", "frequency"}, {"V(b)", "Voltage"}, {"t2", "time"}};
  raw.points = {{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0}};
  auto r = parse_bytes(raw.bytes());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->x_axis_label, "time");
  std::vector<std::string> names, units;
  for (const auto& t : r->traces) names.push_back(t.name), units.push_back(t.unit);
  EXPECT_THAT(names, ElementsAre("V(a)", "I(R1)", "Ix(u1:1)", "f", "V(b)", "t2"));
  EXPECT_THAT(units, ElementsAre("V", "A", "", "", "", "s"));
}

// Analysis type comes from searching the whole file text, not just the plot name, ignoring letter
// case. The table shows "Transient analysis" winning over "AC Analysis", "ac analysis" winning
// over "dc", and "transient" when none is found.
TEST(LtspiceRaw, AnalysisTypeFromTheWholeText) {
  struct Case {
    const char* title;
    const char* plotname;
    const char* expected;
  } cases[] = {
      {"* circuit", "Transient Analysis", "transient"},
      {"* circuit", "AC Analysis", "ac"},
      {"* circuit", "DC transfer characteristic", "dc"},
      {"* circuit", "Operating Point", "transient"},
      {"* my DC test", "Operating Point", "dc"},
      {"* Transient analysis before", "AC Analysis", "transient"},
      {"* circuit", "Noise Spectral Density", "transient"},
      {"* ac analysis", "dc sweep", "ac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plotname);
    // Each case runs in both encodings, so the search works on UTF-16LE text as well as on UTF-8.
    for (Enc e : {Enc::utf16le, Enc::utf8_bom}) {
      LtspiceRaw raw = basic();
      raw.encoding = e;
      raw.title = c.title;
      raw.plotname = c.plotname;
      auto r = parse_bytes(raw.bytes());
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->analysis_type, c.expected);
    }
  }
  // The words are found wherever they fall, across any block of the scan.
  for (std::size_t pad = 0; pad < 80; ++pad) {
    LtspiceRaw raw = basic();
    raw.plotname = "Operating Point";
    // "Operating Point" alone gives "transient", so "ac" can only come from the padded title.
    raw.title = std::string(pad, 'x') + "AC ANALYSIS";
    auto r = parse_bytes(raw.bytes());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->analysis_type, "ac") << pad;
  }
  // The binary part counts too: a value whose bytes read "dc" in UTF-16LE.
  LtspiceRaw raw = basic();
  raw.plotname = "Operating Point";
  float dc;
  std::memcpy(&dc, "d\0c\0", 4);
  // The plot name again yields "transient" alone, so "dc" must come from these value bytes.
  raw.points[1][1] = dc;
  auto r = parse_bytes(raw.bytes());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->analysis_type, "dc");
  // A non-ASCII character between the letters breaks the word.
  raw = basic();
  raw.plotname = "Operating Point";
  raw.encoding = Enc::utf8_bom;
  // Because of the multi-byte character between d and c, "dc" is not found. "transient" is also
  // the fallback, so this result depends only on "dc" being missed.
  raw.title =
      "d\xC3\xA9"
      "c \xC4\xB0 transient analys\xC4\xB0s";
  r = parse_bytes(raw.bytes());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->analysis_type, "transient");
}

// In the complex layout every value, time included, is a pair of doubles, 16 bytes. The axis takes
// the real part and each trace the magnitude: 3 and 4 give 5, -6 and 8 give 10, 0 and -2 give 2.
// With 3 variables a point is 48 bytes, and 2 points make 96.
TEST(LtspiceRaw, ComplexFilesGiveRealAxisAndMagnitudes) {
  LtspiceRaw raw;
  raw.plotname = "AC Analysis";
  raw.flags = "complex forward log";
  raw.layout = LtspiceRaw::Layout::complex;
  raw.variables = {{"frequency", "frequency"}, {"V(out)", "voltage"}, {"I(C1)", "device_current"}};
  raw.points = {{10.0, 0.0, 3.0, 4.0, 0.0, -2.0}, {100.0, 0.0, -6.0, 8.0, 1e-3, 0.0}};
  test::LogCapture logs;
  auto r = parse_bytes(raw.bytes());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(r->time, ElementsAre(10.0, 100.0));
  EXPECT_THAT(r->traces[0].data, ElementsAre(5.0, 10.0));
  EXPECT_THAT(r->traces[1].data, ElementsAre(2.0, 1e-3));
  EXPECT_EQ(r->analysis_type, "ac");
  EXPECT_EQ(r->x_axis_label, "frequency");
  EXPECT_FALSE(logs.matching("expecting 96 bytes (2 points x 48 bytes/point").empty());

  // The length check counts 16 bytes per value.
  raw.cut = 1;
  // cut drops one byte from the end, leaving 95 of the 96 needed.
  r = parse_bytes(raw.bytes());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Binary data too short: expected 96 bytes, got 95");
}

TEST(LtspiceRaw, TimeAxisSignBitIsDropped) {
  // On a time axis the sign is dropped: -1e-3 and -2e-3 still come back as the basic result's
  // positive times.
  LtspiceRaw raw = basic();
  raw.points[1][0] = -1e-3;
  raw.points[2][0] = -2e-3;
  expect_basic_result(parse_bytes(raw.bytes()));

  // Only a time axis: a swept quantity keeps its sign.
  raw.variables[0] = {"V1", "voltage"};
  // With a voltage named V1 as the first variable, the label becomes "v1" and the negative values
  // stay negative.
  auto r = parse_bytes(raw.bytes());
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(r->time, ElementsAre(0.0, -1e-3, -2e-3));
  EXPECT_EQ(r->x_axis_label, "v1");
}

// The required length is points x bytes per point. 10^12 points x 16 gives 16000000000000. 10^12
// variables over 3 points give 3 x (8 + (10^12 - 1) x 4) = 12000000000012. With no points the
// marker ends the file and 0 bytes follow it.
TEST(LtspiceRaw, LengthAndMarkerFailures) {
  struct Case {
    const char* what;
    std::function<void(LtspiceRaw&)> change;
    std::string error;
  } cases[] = {
      {"one byte short", [](LtspiceRaw& r) { r.cut = 1; }, "Binary data too short: expected 48 bytes, got 47"},
      {"marker at the very end", [](LtspiceRaw& r) { r.points.clear(), r.num_points = "3"; },
       "Binary data too short: expected 48 bytes, got 0"},
      {"10^12 points", [](LtspiceRaw& r) { r.num_points = "1000000000000"; },
       "Binary data too short: expected 16000000000000 bytes, got 48"},
      {"10^12 variables", [](LtspiceRaw& r) { r.num_vars = "1000000000000"; },
       "Binary data too short: expected 12000000000012 bytes, got 48"},
      {"largest counts",
       [](LtspiceRaw& r) {
         // With both counts at the 64-bit maximum and 8-byte values the product exceeds 64 bits,
         // so the message gives "expected more than" and no exact figure.
         r.num_vars = r.num_points = "18446744073709551615";
         r.flags = "double";
       },
       "Binary data too short: expected more than"},
      {"text raw file", [](LtspiceRaw& r) { r.binary = false; }, "Could not find binary data marker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LtspiceRaw raw = basic();
    c.change(raw);
    auto r = parse_bytes(raw.bytes());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith(c.error));
  }
}

// Only points x bytes per point are read after the marker; the 13 bytes after them change nothing.
TEST(LtspiceRaw, ExtraBytesAreIgnored) {
  LtspiceRaw raw = basic();
  raw.tail = std::string(13, '\x7f');
  expect_basic_result(parse_bytes(raw.bytes()));
}

// Empty input, a single byte and the opening bytes of a byte order mark are all too short to hold
// a header.
TEST(LtspiceRaw, TinyAndMissingFiles) {
  for (const std::string& bytes :
       {std::string(), std::string("\xFF"), std::string("\xEF\xBB"), std::string("\xFF\xFE")}) {
    auto r = parse_bytes(bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Could not parse raw file header");
  }
  // File errors come back as the system's message text, for a missing path and for a directory.
  test::TempDir dir;
  auto r = parse_ltspice_raw_file(dir.path() / "missing.raw");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
  r = parse_ltspice_raw_file(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Is a directory");
}

TEST(LtspiceRaw, LogLines) {
  LtspiceRaw raw = basic();
  // The name is logged in UTF-8, as the two-byte sequence in the expected header line shows.
  raw.variables[1].first = "V(\xE9)";  // one UTF-16 unit, U+00E9
  test::LogCapture logs;
  ASSERT_TRUE(parse_bytes(raw.bytes()).ok());
  std::vector<std::string> messages;
  for (const auto& rec : logs.records()) {
    EXPECT_EQ(rec.target, "sorvane_agent::simulator");
    messages.push_back(rec.message);
  }
  // Everything before the 48 data bytes; its size minus 16 is where the marker starts, and its
  // size plus 48 is the whole file searched.
  const std::string header = raw.bytes().substr(0, raw.bytes().size() - 48);
  EXPECT_THAT(messages,
              ElementsAre("Parsed header: num_vars=3, num_points=3, variables=[(\"time\", \"time\"), "
                          "(\"V(\xC3\xA9)\", \"voltage\"), (\"I(R1)\", \"device_current\")]",
                          fmt::format("Searching for binary marker in {} bytes of data", header.size() + 48),
                          "Trying UTF-16LE marker: [66, 0, 105, 0, 110, 0, 97, 0, 114, 0, 121, 0, 58, 0, 10, 0]",
                          fmt::format("Found UTF-16LE Binary:\\n at position {}", header.size() - 16),
                          "Binary data: 48 bytes, expecting 48 bytes (3 points x 16 bytes/point, is_double=false)",
                          "Variable 0: time - min=0, max=0.002, points=3",
                          HasSubstr("Variable 1: V(\xC3\xA9) - min=-2, max=3, points=3"),
                          "Variable 2: I(R1) - min=-0.75, max=0.5, points=3"));

  // A text file has no marker, so the error line lists its first 100 bytes as unsigned decimal
  // numbers. The loop builds that list in the same bracketed, comma-separated form.
  logs.clear();
  LtspiceRaw text = basic();
  text.binary = false;
  ASSERT_FALSE(parse_bytes(text.bytes()).ok());
  const std::string first = text.bytes().substr(0, 100);
  std::string list = "[";
  for (std::size_t i = 0; i < first.size(); ++i)
    list += (i ? ", " : "") + std::to_string(static_cast<unsigned char>(first[i]));
  list += "]";
  EXPECT_TRUE(logs.contains("sorvane_agent::simulator", spdlog::level::err,
                            "No binary marker found! First 100 bytes: " + list));
}

// Real files written by LTspice, checked against independently decoded summaries.
class LtspiceRealFile : public ::testing::TestWithParam<const char*> {};

// Reads the whole file into a string before parsing it as JSON.
boost::json::value load_json(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return boost::json::parse(ss.str());
}

// Each summary gives the variables with name and type, the point count, the plot name, and for
// every trace its first three values, last value, minimum and maximum.
TEST_P(LtspiceRealFile, MatchesItsSummary) {
  const std::string base = std::string(SORVANE_TEST_FIXTURES) + "/ltspice/" + GetParam();
  auto expected = load_json(base + ".expected.json").as_object();
  auto r = parse_ltspice_raw_file(base + ".raw");
  ASSERT_TRUE(r.ok()) << r.error();

  const auto& vars = expected.at("variables").as_array();
  const auto& traces = expected.at("traces").as_object();
  // The summary lists the axis variable too, so it has one more entry than the returned traces.
  ASSERT_EQ(r->traces.size() + 1, vars.size());
  const auto points = static_cast<std::size_t>(expected.at("no_points").as_int64());
  const std::string plot(expected.at("plotname").as_string());
  EXPECT_EQ(r->analysis_type, plot == "AC Analysis" ? "ac" : "transient");
  EXPECT_EQ(r->x_axis_label, std::string(vars[0].at("name").as_string()));

  auto check = [&](const std::string& name, const Values& data) {
    SCOPED_TRACE(name);
    const auto& t = traces.at(name).as_object();
    ASSERT_EQ(data.size(), points);
    // Tolerance is 1e-12 relative but never below 1e-12 absolute, for example 1e-12 for 0.5 and
    // 1e-9 for 1000.
    auto near = [](double want) { return ::testing::DoubleNear(want, 1e-12 * std::max(1.0, std::fabs(want))); };
    const auto& first3 = t.at("first3").as_array();
    // Safe to index three values here because the size was just checked against the summary's
    // point count.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_THAT(data[i], near(first3[i].to_number<double>()));
    EXPECT_THAT(data.back(), near(t.at("last").to_number<double>()));
    EXPECT_THAT(*std::min_element(data.begin(), data.end()), near(t.at("min").to_number<double>()));
    EXPECT_THAT(*std::max_element(data.begin(), data.end()), near(t.at("max").to_number<double>()));
  };
  check(std::string(vars[0].at("name").as_string()), r->time);
  for (std::size_t i = 1; i < vars.size(); ++i) {
    EXPECT_EQ(r->traces[i - 1].name, std::string(vars[i].at("name").as_string()));
    const std::string type(vars[i].at("type").as_string());
    // Same unit rule as the synthetic files: voltage gives V, current gives A, any other type
    // gives none.
    EXPECT_EQ(r->traces[i - 1].unit, type == "voltage" ? "V" : type == "current" ? "A" : "");
    check(r->traces[i - 1].name, r->traces[i - 1].data);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LtspiceRealFile,
                         ::testing::Values("tran_transformer", "tran_transformer_double", "ac_stepped"));

}  // namespace
}  // namespace sorvane
