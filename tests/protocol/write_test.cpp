/*
 * Checks the protocol's JSON writer: float_text for how a double is laid out, append_json_text for
 * escaping strings, and to_json for each reply type, including field order and which optional
 * fields appear. float_text is tested on fixed examples first, then on random bit patterns against
 * a layout rule rebuilt here from the shortest digits that std::to_chars gives. The last test
 * checks that replies built with defaults carry a distinct id and a current millisecond timestamp.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "protocol/json_text.hpp"
#include "protocol/messages.hpp"

namespace sorvane::protocol {
namespace {

// NaN and both infinities have no JSON number form, so every writer below must print them as null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The examples sit on both sides of each layout border. 1234567890123456.0 has 16 integer digits
// and stays fixed, while 1e16 would need 17 and switches to exponent form. 1e-5 is still written
// as 0.00001, but 1e-6 becomes 1e-6.
TEST(FloatText, Examples) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {0.001, "0.001"},
      {1e-6, "1e-6"},
      {1.2345e-6, "1.2345e-6"},
      {-1.2345e-6, "-1.2345e-6"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789012345.67, "123456789012345.67"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {-std::numeric_limits<double>::min(), "-2.2250738585072014e-308"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  // Streaming the value into the failure message shows which input failed.
  for (auto [value, text] : cases) EXPECT_EQ(float_text(value), text) << value;
}

// The layout rules, checked against the shortest digits computed independently.
void check_layout(double v) {
  // The text is checked three ways: it must parse back to the same bits, match the layout rebuilt
  // from the shortest scientific digits, and be short with no plus sign.
  const std::string text = float_text(v);
  if (!std::isfinite(v)) {
    ASSERT_EQ(text, "null");
    return;
  }
  double back = 0;
  // The whole text must be consumed, so trailing characters fail the check as well as parse
  // errors.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
  ASSERT_TRUE(ec == std::errc() && ptr == text.data() + text.size()) << text;
  // Comparing bit patterns instead of values keeps -0.0 and 0.0 apart, because they compare equal
  // as doubles.
  ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;

  char sci[40];
  // to_chars in scientific form with no precision gives the shortest digits that round-trip, such
  // as "1.23456e+02" for 123.456. The sign is handled separately through signbit, so the magnitude
  // is used here.
  char* end = std::to_chars(sci, sci + sizeof sci, std::fabs(v), std::chars_format::scientific).ptr;
  std::string s(sci, end);
  const auto e = s.find('e');
  std::string digits = s.substr(0, e);
  // Taking out the point leaves only the significant digits, for example "123456".
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // p is where the decimal point falls, counted from the first digit. For 123.456 the exponent is
  // 2, so p = 3 and n = 6.
  const int p = std::stoi(s.substr(e + 1)) + 1;
  const int n = static_cast<int>(digits.size());
  std::string body;
  // Integer values with at most 16 integer digits are padded with zeros and get ".0". For 1e15 the
  // digits are "1" and p = 16, which gives "1", fifteen zeros, then ".0".
  if (p >= n && p <= 16) {
    body = digits + std::string(p - n, '0') + ".0";
  } else if (p > 0 && p <= 16) {
    body = digits.substr(0, p) + "." + digits.substr(p);
  } else if (p > -5 && p <= 0) {
    body = "0." + std::string(-p, '0') + digits;
  } else {
    // Exponent form is one digit, an optional fraction, then "e" and p - 1 as a plain integer. For
    // 1.5e16 the digits are "15" and p = 17, which gives "1.5e16". std::to_string adds neither a
    // plus sign nor leading zeros.
    body = digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "") + "e" + std::to_string(p - 1);
  }
  // Using signbit rather than v < 0 puts the minus on -0.0 as well.
  ASSERT_EQ(text, (std::signbit(v) ? "-" : "") + body);
  // The longest possible forms reach exactly 24 characters. "-1.2345678901234567e-308" has a sign,
  // 17 digits, a point, "e", a minus and three exponent digits. "-0.0000" followed by 17 digits is
  // also 24.
  ASSERT_LE(text.size(), 24u);
  ASSERT_EQ(text.find('+'), std::string::npos);
}

TEST(FloatText, RandomBitsRoundTripWithTheLayout) {
  // The fixed seed makes a failure repeat at the same index, which SCOPED_TRACE reports.
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 200000; ++i) {
    SCOPED_TRACE(i);
    check_layout(std::bit_cast<double>(rng()));  // every exponent, subnormals, NaNs
    // A failed ASSERT inside check_layout only leaves that helper, so the loop stops here on the
    // first fatal failure instead of reporting thousands more.
    if (HasFatalFailure()) return;
  }
  for (int i = 0; i < 20000; ++i) {
    // Shifting right by 12 to 63 bits clears the exponent field, so the bit pattern is zero or a
    // subnormal whose significand width changes with i.
    const std::uint64_t mantissa = rng() >> (12 + i % 52);  // subnormals of every size
    check_layout(std::bit_cast<double>(mantissa));
    check_layout(-std::bit_cast<double>(mantissa));
    if (HasFatalFailure()) return;
  }
  // Values near the layout borders: short digit strings at every power of ten in range.
  std::uniform_int_distribution<int> digit_count(1, 17);
  // The decimal exponents run from below the smallest subnormal to past the largest double, so the
  // parsed values cover every magnitude, including those that round to zero.
  for (int exp10 = -325; exp10 <= 309; ++exp10) {
    for (int k = 0; k < 20; ++k) {
      // The random number can have fewer than 18 digits. substr keeps at most the drawn count,
      // which gives a prefix of 1 to 17 digits.
      std::string t = std::to_string(rng() % 1000000000000000000ull).substr(0, digit_count(rng)) + "e" +
                      std::to_string(exp10);
      double v = 0;
      std::from_chars(t.data(), t.data() + t.size(), v);
      check_layout(v);
      check_layout(-v);
      // The next double up from a short decimal usually needs many digits, which tests the layout
      // with long digit strings at the same magnitude.
      check_layout(std::nextafter(v, kInf));
      if (HasFatalFailure()) return;
    }
  }
}

TEST(JsonText, Escapes) {
  std::string out;
  // The literal is split after \x01 because a following 'e' would otherwise be read as part of the
  // hex escape.
  append_json_text(out,
                   "q\"b\\t\tc\x01"
                   "e\xc3\xa9/\b\f\n\r\x1f\x7f");
  EXPECT_EQ(out, "\"q\\\"b\\\\t\\tc\\u0001e\xc3\xa9/\\b\\f\\n\\r\\u001f\x7f\"");
  out.clear();
  append_json_text(out, std::string("a\0b", 3));
  EXPECT_EQ(out, "\"a\\u0000b\"");
}

// The first trace holds NaN and -inf, which must print as null, and 1e21, which must use exponent
// form. The second trace is empty, and x_axis_label is set only when asked, to test the optional
// field.
SimulationResults sample_results(bool with_label) {
  SimulationResults r;
  r.time = {0.0, 1e-6};
  r.traces = {Trace{"V(out)", {1.0, kNaN, -kInf, 0.5, 1e21}, "V"}, Trace{"I(R1)", {}, ""}};
  r.analysis_type = "transient";
  if (with_label) r.x_axis_label = "time";
  return r;
}

TEST(Write, TableOfReplies) {
  // The first handshake case sets no maxSimulationTime yet still prints 120, so 120 is the
  // Capabilities default.
  Capabilities all{true, true, {"transient", "ac", "dc"}, 120};
  // Optional fields such as ltspicePath, error, libPath, results and x_axis_label appear only when
  // set. Envelope keys are camelCase, while keys inside results keep snake_case.
  const std::pair<std::string, std::string> cases[] = {
      {to_json(HandshakeResponse{.id = "i",
                                 .timestamp = 7,
                                 .success = true,
                                 .ngspice_path = "/usr/bin/ngspice",
                                 .capabilities = {false, true, {"transient", "ac", "dc"}}}),
       R"x({"id":"i","type":"handshake_response","timestamp":7,"success":true,"agentVersion":"1.0.0",)x"
       R"x("ngspicePath":"/usr/bin/ngspice","capabilities":{"ltspiceAvailable":false,"ngspiceAvailable":true,)x"
       R"x("supportedAnalyses":["transient","ac","dc"],"maxSimulationTime":120}})x"},
      {to_json(HandshakeResponse{.id = "i",
                                 .timestamp = 7,
                                 .success = true,
                                 .ltspice_path = "/a",
                                 .ngspice_path = "/b",
                                 .capabilities = all}),
       R"x({"id":"i","type":"handshake_response","timestamp":7,"success":true,"agentVersion":"1.0.0",)x"
       R"x("ltspicePath":"/a","ngspicePath":"/b","capabilities":{"ltspiceAvailable":true,"ngspiceAvailable":true,)x"
       R"x("supportedAnalyses":["transient","ac","dc"],"maxSimulationTime":120}})x"},
      {to_json(HandshakeResponse{.id = "i", .timestamp = 7, .error = "Invalid origin"}),
       R"x({"id":"i","type":"handshake_response","timestamp":7,"success":false,"agentVersion":"1.0.0",)x"
       R"x("capabilities":{"ltspiceAvailable":false,"ngspiceAvailable":false,"supportedAnalyses":[],)x"
       R"x("maxSimulationTime":120},"error":"Invalid origin"})x"},
      {to_json(PongMessage{.id = "i", .timestamp = 18446744073709551615u}),
       R"x({"id":"i","type":"pong","timestamp":18446744073709551615,"status":"ready"})x"},
      {to_json(PongMessage{.id = "i", .timestamp = 0, .status = "busy"}),
       R"x({"id":"i","type":"pong","timestamp":0,"status":"busy"})x"},
      {to_json(SimulationProgress{.id = "i", .request_id = "r", .timestamp = 3}),
       R"x({"id":"i","type":"simulation_progress","requestId":"r","timestamp":3,"stage":"preparing",)x"
       R"x("message":"Preparing simulation..."})x"},
      {to_json(SimulationResponse{.id = "i",
                                  .request_id = "r",
                                  .timestamp = 3,
                                  .success = true,
                                  .results = sample_results(true),
                                  .execution_time = 42,
                                  .simulator = "ngspice"}),
       R"x({"id":"i","type":"simulation_result","requestId":"r","timestamp":3,"success":true,)x"
       R"x("results":{"time":[0.0,1e-6],"traces":[{"name":"V(out)","data":[1.0,null,null,0.5,1e21],"unit":"V"},)x"
       R"x({"name":"I(R1)","data":[],"unit":""}],"analysis_type":"transient","x_axis_label":"time"},)x"
       R"x("executionTime":42,"simulator":"ngspice"})x"},
      {to_json(SimulationResponse{.id = "i",
                                  .request_id = "r",
                                  .timestamp = 3,
                                  .success = true,
                                  .results = sample_results(false),
                                  .execution_time = 0,
                                  .simulator = "ltspice"}),
       R"x({"id":"i","type":"simulation_result","requestId":"r","timestamp":3,"success":true,)x"
       R"x("results":{"time":[0.0,1e-6],"traces":[{"name":"V(out)","data":[1.0,null,null,0.5,1e21],"unit":"V"},)x"
       R"x({"name":"I(R1)","data":[],"unit":""}],"analysis_type":"transient"},)x"
       R"x("executionTime":0,"simulator":"ltspice"})x"},
      {to_json(SimulationResponse{.id = "i",
                                  .request_id = "r",
                                  .timestamp = 3,
                                  .error = "Simulation cancelled",
                                  .execution_time = 5,
                                  .simulator = "ltspice"}),
       R"x({"id":"i","type":"simulation_result","requestId":"r","timestamp":3,"success":false,)x"
       R"x("error":"Simulation cancelled","executionTime":5,"simulator":"ltspice"})x"},
      {to_json(CancelResponse{.id = "i", .request_id = "r", .timestamp = 3, .success = true}),
       R"x({"id":"i","type":"cancel_response","requestId":"r","timestamp":3,"success":true})x"},
      {to_json(CancelResponse{.id = "i", .request_id = "r", .timestamp = 3}),
       R"x({"id":"i","type":"cancel_response","requestId":"r","timestamp":3,"success":false})x"},
      {to_json(ListLibrariesResponse{
           .id = "i", .timestamp = 3, .success = true, .libraries = {"a.lib", "b.sub"}, .lib_path = "/lib"}),
       R"x({"id":"i","type":"list_libraries_response","timestamp":3,"success":true,"libraries":["a.lib","b.sub"],)x"
       R"x("libPath":"/lib"})x"},
      {to_json(ListLibrariesResponse{.id = "i", .timestamp = 3, .success = true}),
       R"x({"id":"i","type":"list_libraries_response","timestamp":3,"success":true,"libraries":[]})x"},
      {to_json(ListLibrariesResponse{.id = "i", .timestamp = 3, .error = "e"}),
       R"x({"id":"i","type":"list_libraries_response","timestamp":3,"success":false,"libraries":[],"error":"e"})x"},
      {to_json(Trace{"q\"\\\t\x01\xc3\xa9/", {}, ""}),
       "{\"name\":\"q\\\"\\\\\\t\\u0001\xc3\xa9/\",\"data\":[],\"unit\":\"\"}"},
  };
  // Each pair compares the written text with the expected text exactly, so field order and spacing
  // count.
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

// Taking now_millis before and after construction brackets the timestamp that the default
// constructor stamps.
TEST(Write, RepliesAreStampedWhenBuilt) {
  const std::uint64_t before = now_millis();
  PongMessage a;
  PongMessage b;
  // Two replies built one after the other must not share an id.
  EXPECT_NE(a.id, b.id);
  EXPECT_GE(a.timestamp, before);
  EXPECT_LE(a.timestamp, now_millis());
  EXPECT_EQ(to_json(a), R"x({"id":")x" + a.id + R"x(","type":"pong","timestamp":)x" + std::to_string(a.timestamp) +
                            R"x(,"status":"ready"})x");
}

}  // namespace
}  // namespace sorvane::protocol
