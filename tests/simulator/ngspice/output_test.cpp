// The streaming scan of ngspice's output against the whole-text reading:
// the same failure text for any split of the bytes and any interleaving of
// the two streams.
#include "simulator/ngspice/output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "simulator/run_files.hpp"

namespace sorvane {
namespace {

struct Output {
  const char* name;
  std::string out, err;
};

std::string repeated(std::string_view line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

std::string numbered(std::string_view prefix, int from, int to, std::string_view suffix = "\n") {
  std::string text;
  for (int i = from; i < to; ++i) text += std::string(prefix) + std::to_string(i) + std::string(suffix);
  return text;
}

const std::vector<Output>& outputs() {
  static const std::vector<Output> cases = {
      {"nothing at all", "", ""},
      {"only blank lines", "\n\n", "\r\n"},
      {"no error line", "Circuit: rc\nNo. of Data Rows : 503\n", "Warning: error margin\n"},
      {"error with context and continuation, twice",
       "Circuit: t\nin line 12\nError: unknown parameter\n  near token x\nin line 12\nError: unknown parameter\n"
       "  near token x\n",
       ""},
      {"what is no error line", "Note: error in model\nWarning: error margin\n10 errors\nERROR: bad value\n", ""},
      {"title echoes", "Circuit: Error amplifier\nCircuit:\nsee line 3: bad\nsee line three: bad\n", "Circuit:  \n"},
      {"title echo is no context", "Circuit: line 4\nError: after the title\n", ""},
      {"a line split across the streams", "first\nError: cut in tw", "o halves\n  and continued\n"},
      {"context across the streams", "at line 7", "Error: there\n\tcontinued\n"},
      {"continuation across the streams", "Error: here", "  so it goes\n"},
      {"a blank line between the streams", "Error: here\n", "  not its continuation\n"},
      {"a carriage return at the end of standard output", "Error: cr\r", "\n  indented\r"},
      {"carriage returns", "Error: one\r\r\nError: two\rthree\r\n  four\r\n", "line 5:\r"},
      {"standard error alone", "", "Error: only here\n  with more"},
      {"standard error repeats standard output", "Error: same\nError: other\n", "Error: same\nError: new\n"},
      {"malformed bytes", "Error: bad \xff\xfe bytes \xE2\x82\n\xC3(\nline 9: \xF0\x9F\x92\n",
       "\xE2\x82\xACrror \xE2\x82"},
      {"characters that lower-case into words", "Error: unknown \xE2\x84\xAAnown model\nError: \xC4\xB0ne\n",
       "unkno\xE2\x84\xAA"},
      {"other digits and blanks",
       "see line \xD9\xA3: arabic three\n\xE3\x80\x80"
       "Error: wide blanks\xE3\x80\x80 \t\xC2\xA0\n"
       "\xC2\xA0\xC2\xA0\n",
       "\v\fError:\v\f\n"},
      {"hint words spread over both streams", "Error: x\nsomething pwl\n", "a resistor\nmissing .end\n"},
      {"hints without errors", "pwl resistor floating\n", "no .end\n"},
      {"a flood of errors past the cap, with repeats",
       numbered("Error: flood line ", 0, 60000) + numbered("Error: flood line ", 0, 1000),
       numbered("Error: flood line ", 59000, 61000) + "no dc path to ground\n"},
      {"a flood on standard error only", "warming up\n", numbered("in line ", 0, 60000, ": error\n  more\n")},
      {"one line longer than the cap", "Error: " + std::string(1500000, 'x') + "  \n", "Error: after\n"},
      {"a long line of blanks", "Error: then blanks" + std::string(300000, ' ') + "\n" + std::string(200000, ' '),
       "\t" + std::string(100000, ' ') + "Error: x"},
      {"multi-byte text at the cap", repeated("Error: \xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC euros\n", 80000), ""},
  };
  return cases;
}

std::string combined(const Output& o) { return utf8_lossy(o.out) + "\n" + utf8_lossy(o.err); }

enum class Order { interleaved, stderr_first, stdout_first };

std::optional<std::string> scanned(const Output& o, std::size_t chunk, Order order) {
  NgspiceOutputScan scan;
  auto feed = [&](OutputStream s, const std::string& text, std::size_t& at) {
    const std::size_t n = std::min(chunk, text.size() - at);
    scan.feed(s, std::string_view(text).substr(at, n));
    at += n;
  };
  std::size_t out_at = 0, err_at = 0;
  auto all = [&](OutputStream s, const std::string& text, std::size_t& at) {
    while (at < text.size()) feed(s, text, at);
  };
  switch (order) {
    case Order::interleaved:
      while (out_at < o.out.size() || err_at < o.err.size()) {
        if (out_at < o.out.size()) feed(OutputStream::standard_output, o.out, out_at);
        if (err_at < o.err.size()) feed(OutputStream::standard_error, o.err, err_at);
      }
      break;
    case Order::stderr_first:
      all(OutputStream::standard_error, o.err, err_at);
      all(OutputStream::standard_output, o.out, out_at);
      break;
    case Order::stdout_first:
      all(OutputStream::standard_output, o.out, out_at);
      all(OutputStream::standard_error, o.err, err_at);
      break;
  }
  EXPECT_TRUE(scan.complete());
  return scan.failure();
}

TEST(NgspiceOutputScan, GivesTheWholeTextsAnswerForEverySplit) {
  for (const auto& o : outputs()) {
    SCOPED_TRACE(o.name);
    const auto expected = extract_ngspice_errors(combined(o));
    if (std::string_view(o.name).find("flood") != std::string_view::npos) {
      ASSERT_TRUE(expected);  // and cut, so the count of bytes left out is compared
      EXPECT_NE(expected->find("bytes left out ...]"), std::string::npos);
    }
    // Small outputs byte by byte too; big ones (slow under the sanitizers)
    // in odd pieces that still split their lines and characters.
    const bool big = o.out.size() + o.err.size() > 100000;
    const std::vector<std::size_t> chunks = big ? std::vector<std::size_t>{4099, 65537}
                                                : std::vector<std::size_t>{1, 7, 4099, std::size_t{1} << 30};
    for (std::size_t chunk : chunks) {
      for (Order order : {Order::interleaved, Order::stderr_first, Order::stdout_first}) {
        SCOPED_TRACE(testing::Message() << "chunks of " << chunk << ", order " << static_cast<int>(order));
        const auto got = scanned(o, chunk, order);
        ASSERT_EQ(got.has_value(), expected.has_value());
        if (!expected) continue;
        ASSERT_EQ(got->size(), expected->size());
        EXPECT_TRUE(*got == *expected) << "first difference at byte "
                                       << std::mismatch(got->begin(), got->end(), expected->begin()).first -
                                              got->begin();
      }
    }
  }
}

}  // namespace
}  // namespace sorvane
