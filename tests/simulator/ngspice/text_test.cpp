#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator/netlist_text.hpp"
#include "simulator/ngspice/input.hpp"
#include "simulator/ngspice/run.hpp"
#include "simulator/run_files.hpp"

namespace sorvane {
namespace {

using Lines = std::vector<std::string>;
using namespace std::string_literals;

const std::string kRaw = "/tmp/sorvane-ngspice-abc123/circuit.raw";
const std::string kBlock = ".control\nrun\nwrite " + kRaw + " all\nquit\n.endc";

TEST(SplitLines, FollowsTheLineRule) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\r\nb\r", {"a\r", "b\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

// Whether the lower-cased text contains each needle, without lower-casing
// the text whole: the same answers as searching the whole lower-cased text,
// with needles across the scan's 64 KiB windows and characters that
// lower-case to another length.
TEST(UnicodeText, LowerCaseSearchMatchesTheWholeText) {
  const std::vector<std::string_view> needles = {".backanno", ".save", ".options plotwinsize", "k"};
  std::vector<std::string> texts = {
      "",
      "* t\n.SAVE V(out)\n.end",
      ".BAC\xE2\x84\xAA"
      "ANNO",                           // Kelvin sign: "k"
      ".OPT\xC4\xB0ONS PLOTWINSIZE=0",  // dotted capital I: "i" and a combining dot
      ".opt\xffions plotwinsize",       // a malformed byte between
      ".OPTIONS  PLOTWINSIZE",
  };
  for (std::size_t at = (1 << 16) - 24; at < (1 << 16) + 4; ++at) {
    for (const std::string_view filler : {"x", "\xC3\xA9", "\xE2\x80\x83"}) {
      std::string text;
      while (text.size() < at) text += filler;
      texts.push_back(text + ".Options PlotWinSize=0");
    }
  }
  for (const auto& text : texts) {
    const std::string whole = to_lower_unicode(text);
    std::vector<bool> expected;
    for (auto n : needles) expected.push_back(whole.find(n) != std::string::npos);
    EXPECT_EQ(lower_case_contains(text, needles), expected) << text.substr(0, 60) << " (" << text.size() << " bytes)";
  }
}

TEST(UnicodeText, LowerCasingAndNumbers) {
  EXPECT_EQ(to_lower_unicode("ERROR Ünknown ΣΑ"), "error ünknown σα");
  EXPECT_EQ(to_lower_unicode("\xE2\x84\xAA"), "k");  // Kelvin sign
  EXPECT_TRUE(has_numeric_char("line \xD9\xA3"));    // Arabic-Indic three
  EXPECT_TRUE(has_numeric_char("\xC2\xBD"));         // one half (No)
  EXPECT_FALSE(has_numeric_char("line three"));
}

TEST(PrepareNgspiceNetlist, PlacesTheControlBlock) {
  struct Case {
    std::string name, netlist, expected;
  } cases[] = {
      {"plain end", "* t\nR1 a 0 1k\n.end\n", "* t\nR1 a 0 1k\n" + kBlock + "\n.end"},
      {"upper-case end", "* t\n.END", "* t\n" + kBlock + "\n.END"},
      {"end with blanks", "* t\n  .end  \n", "* t\n" + kBlock + "\n  .end  "},
      {"two end lines", "* t\n.end\nR2 b 0 1\n.end\n", "* t\n" + kBlock + "\n.end\nR2 b 0 1\n.end"},
      {"no end line", "* t\nR1 a 0 1k\n.ends\n.end now\n", "* t\nR1 a 0 1k\n.ends\n.end now\n" + kBlock + "\n.end"},
      {"empty netlist", "", kBlock + "\n.end"},
      {"crlf", "* t\r\nR1 a 0 1k\r\n.end\r\n", "* t\nR1 a 0 1k\n" + kBlock + "\n.end"},
      {"control in a comment", "* uses no .control here\n.end\n", "* uses no .control here\n" + kBlock + "\n.end"},
      {"control after a semicolon", "R1 a 0 1k ; .control\n.end", "R1 a 0 1k ; .control\n" + kBlock + "\n.end"},
      {"only a line break", "\n", "\n" + kBlock + "\n.end"},
      {"end line first", ".end\nR1 a 0 1k\n", kBlock + "\n.end\nR1 a 0 1k"},
      {"blank lines around the end", "* t\n\n.end\n\n", "* t\n\n" + kBlock + "\n.end\n"},
      {"as ngspice reads it", "* t\nR1 a 0 1k\0 x\r\n.end"s, "* t\nR1 a 0 1k\n" + kBlock + "\n.end"},
  };
  for (const auto& c : cases) {
    auto r = prepare_ngspice_netlist(c.netlist, kRaw);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(PrepareNgspiceNetlist, EndLinesInAnyCaseAndBlanks) {
  const std::string ideographic = "\xE3\x80\x80";
  for (const std::string& line : {std::string(".end"), std::string(".END"), std::string("\t .eNd \t"),
                                  ideographic + ideographic + ideographic + ".End" + ideographic + ideographic}) {
    EXPECT_TRUE(is_end_line(line)) << line;
  }
  for (const std::string& line : {std::string(".ends"), std::string(".end x"), std::string(". end"),
                                  std::string(".e\xE2\x80\x83nd"), std::string(".end") + std::string(20, 'x')}) {
    EXPECT_FALSE(is_end_line(line)) << line;
  }
}

TEST(PrepareNgspiceNetlist, WriteLineQuotesPathsWithASpace) {
  EXPECT_EQ(ngspice_write_line("/tmp/a b/circuit.raw"), "write '/tmp/a b/circuit.raw' all");
  EXPECT_EQ(ngspice_write_line("/tmp/ab/circuit.raw"), "write /tmp/ab/circuit.raw all");
  EXPECT_EQ(ngspice_write_line("C:\\tmp\\x\\circuit.raw"), "write C:/tmp/x/circuit.raw all");
  // Only U+0020 counts as a space.
  EXPECT_EQ(ngspice_write_line("/tmp/a\tb/circuit.raw"), "write /tmp/a\tb/circuit.raw all");
}

// Only a netlist that ngspice reads exactly as it stands is used without a copy.
TEST(NgspiceNetlistText, ReadAsItStandsOnlyWhenUnchanged) {
  const std::string t4999(4999, 'T');
  const std::string netlists[] = {
      "",
      "t\nR1 a 0 1\n.end\n",
      "t\r\nR1 a 0 1\r\n",
      "t\nR1 a 0 1\r",
      "t\nR1\0 a\n"s,
      t4999 + "\nR1 a 0 1\n",
      t4999 + "U\nR1 a 0 1\n",
      t4999,
      t4999 + "U",
  };
  for (const auto& n : netlists) {
    EXPECT_EQ(ngspice_reads_as_is(n), ngspice_netlist_text(n) == n) << n.substr(0, 20) << " (" << n.size() << " bytes)";
  }
}

TEST(ControlBlocks, AreRefusedInAnyCaseAndIndentation) {
  const std::string refused[] = {
      "* t\n.control\nshell touch /tmp/x\n.endc\n.end",
      "* t\n  .CONTROL\nshell touch /tmp/x\n.ENDC\n.end",
      "* t\n\t.Control\r\nshell touch /tmp/x\r\n.endc",
      "* t\n.endc\n",
      "* t\nR1 a 0 1\r.control\rshell touch /tmp/x\r.endc\r.end",
      "*ng_script\nshell touch /tmp/x\n",
      "  *NG_SCRIPT something\n",
      ".control",
      "* t\n*# shell touch /tmp/x\n.end",
      "* t\n  *#shell touch /tmp/x\n.end",
      // As ngspice reads them: "\r" dropped, the title cut after 4,999 bytes.
      "* t\n.con\rtrol\nshell touch /tmp/x\n.en\rdc\n",
      std::string(4999, 'T') + "*#shell touch /tmp/x\n.end",
      std::string(4998, 'T') + "\r*#shell touch /tmp/x\n.end",
      // Not a banner: a command line whose first word is "#".
      "* t\n*# # note `touch /tmp/x`\n.end",
      // Lines that ngspice may turn into "*#" or "*ng_script" lines.
      "* t\nV1 1 0 1\n=#shell touch /tmp/x\n.op\n.end",
      "* t\n.subckt unused a b\nr#shell touch /tmp/x\n.ends\n.end",
      "* t\n\f#shell touch /tmp/x\n.end",
      "* t\n\xC2\xB5#shell touch /tmp/x\n.end",
      "* t\n*ng_script as a later comment\n.end",
      "=ng_script\nshell touch /tmp/x\n.end",
      "* t\n.title *NG_SCRIPT\nshell touch /tmp/x\n.end",
      "* t\nR1 a 0 1\r=#shell touch /tmp/x\n.end",
      "* t\nR1 a 0 1 ng_\rscript\n.end",
      "* t\nR1 a 0 1" + std::string(1, '\0') + " ng_script\n.end",
  };
  for (const auto& n : refused) {
    EXPECT_TRUE(has_control_block(n)) << n;
    auto r = prepare_ngspice_netlist(n, kRaw);
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error(), kControlBlockRefused);
  }
  const std::string accepted[] = {
      "* .control is mentioned here\n.end",
      "* t\n* .control\n* .endc\n.end",
      "* t\nR1 a 0 1k ; .endc\n.end",
      "* t\n* # spaced out\n** #x\n.end",
      "",
      "*#####\n*#\n*#  \t\n*## shell touch /tmp/x\n.end",
      std::string(5000, 'T') + "*#shell touch /tmp/x\n.end",
  };
  for (const auto& n : accepted) EXPECT_FALSE(has_control_block(n)) << n;
}

TEST(NgspiceErrorLines, PickTheRelevantLines) {
  struct Case {
    std::string name, output;
    Lines lines;
  } cases[] = {
      {"notes, warnings and zero errors pass",
       "Note: error in model\nWarning: error margin\n10 errors\n0 errors found",
       {}},
      {"error line keeps its case", "xx\nERROR: bad value\n", {"ERROR: bad value"}},
      {"context and continuation",
       "in line 12\nError: unknown parameter\n  near token x\n",
       {"in line 12", "Error: unknown parameter", "near token x"}},
      {"continuation with a tab", "Error: a\n\tmore\n", {"Error: a", "more"}},
      {"context without a number is not taken", "in line twelve\nError: x", {"Error: x"}},
      {"context taken once, error lines repeat",
       "in line 12\nError: bad\nin line 12\nError: bad\n",
       {"in line 12", "Error: bad", "Error: bad"}},
      {"a line with a number and a colon", "a\nsee line 3: bad\nb", {"see line 3: bad"}},
      {"a line without a number", "see line three: bad", {}},
      {"a line without a colon", "line 3 bad", {}},
      {"continuation is still read for itself",
       "Error: first\n   second error here\n",
       {"Error: first", "second error here", "second error here"}},
      {"no lines", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ngspice_error_lines(c.output), c.lines) << c.name;
}

// ngspice echoes the title, lower-cased, as "Circuit: <title>".
TEST(NgspiceErrorLines, TheTitleEchoIsNoErrorAndNoContext) {
  struct Case {
    std::string name, output;
    Lines lines;
  } cases[] = {
      {"title with error", "\nCircuit: error amplifier compensation\n\nDoing analysis\n", {}},
      {"title with a line number and a colon", "Circuit: rc filter for line 2: test\nNo. of Data Rows : 1\n", {}},
      {"empty title", "Circuit: \nDoing analysis at TEMP = 27\n", {}},
      {"empty title without its blank", "Circuit:\n", {}},
      {"the echo is not an error's context",
       "Circuit: filter for line 2\nError: unknown model\n",
       {"Error: unknown model"}},
      {"indented, it is ngspice's own line", "  Circuit: error x\n", {"Circuit: error x"}},
      {"other words before it", "No Circuit: error x\n", {"No Circuit: error x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ngspice_error_lines(c.output), c.lines) << c.name;
}

TEST(NgspiceFailureText, RemovesRepeatsAndAppendsHintsInOrder) {
  EXPECT_EQ(extract_ngspice_errors("all fine\nfloating words, no .end\n"), std::nullopt);
  EXPECT_EQ(extract_ngspice_errors("in line 12\nError: bad\n  near x\nin line 12\nError: bad\n  near x\n"),
            "in line 12\nError: bad\nnear x");

  auto text = extract_ngspice_errors("Error: no .end line\nwarning: floating node n1\n");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "Error: no .end line\n\n"
            "\xF0\x9F\x92\xA1 Sorvane Tip: Floating node detected - every node needs a DC path to ground.\n"
            "Solutions:\n"
            "  \xE2\x80\xA2 Add a high-value resistor to ground: Rbias floating_node 0 1G\n"
            "  \xE2\x80\xA2 Check that all components are properly connected\n"
            "\xF0\x9F\x92\xA1 Sorvane Tip: Every netlist must end with .end directive.");
}

TEST(ErrorText, LongTextIsCutAtACharacterAndSaysSo) {
  EXPECT_EQ(capped_error_text("short"), "short");
  const std::string exact(kErrorTextLimit, 'x');
  EXPECT_EQ(capped_error_text(exact), exact);
  std::string wide;
  for (std::size_t i = 0; i < kErrorTextLimit; ++i) wide += "\xC3\xA9";  // "é", two bytes each
  const std::string capped = capped_error_text(wide);
  EXPECT_LE(capped.size(), kErrorTextLimit);
  const std::size_t marker = capped.rfind("\n[... ");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(marker % 2, 0u);  // whole characters only
  EXPECT_EQ(capped.substr(0, marker), wide.substr(0, marker));
  EXPECT_EQ(capped.substr(marker), "\n[... " + std::to_string(wide.size() - marker) + " bytes left out ...]");
}

// Over the cap, the error lines are cut and the hints after them stay whole.
TEST(NgspiceFailureText, HintsSurviveTheCap) {
  std::string output = "Error: unknown model\n";
  for (int i = 0; i < 60000; ++i) output += "Error on line " + std::to_string(i) + " of the netlist: no .end\n";
  auto text = extract_ngspice_errors(output);
  ASSERT_TRUE(text);
  const std::string hints = "\n\n" + join_lines(ngspice_error_hints(output));
  EXPECT_LE(text->size(), kErrorTextLimit);
  ASSERT_GT(text->size(), hints.size());
  EXPECT_EQ(text->substr(text->size() - hints.size()), hints);
  EXPECT_NE(text->find("bytes left out ...]\n\n\xF0\x9F\x92\xA1 Sorvane Tip: "), std::string::npos);
  EXPECT_EQ(text->rfind("Error: unknown model\nError on line 0 of", 0), 0u);
}

TEST(NgspiceHints, EachTriggerGivesItsBlockOnce) {
  struct Case {
    std::string output;
    std::vector<std::string> first_lines;  // the tip lines, in order
  } cases[] = {
      {"pwl resistor", {"Resistors cannot use PWL"}},
      {"PWL with Unknown Parameter", {"Resistors cannot use PWL"}},
      {"pwl alone", {}},
      {"no DC path to ground; floating; floating", {"Floating node detected"}},
      {"voltage source loop", {"Voltage sources in parallel"}},
      {"voltage loop", {"Voltage sources in parallel"}},
      {"inductor loop", {"Current sources in series"}},
      {"current source cutset", {"Current sources in series"}},
      {"missing .end", {"Every netlist must end"}},
      {"unknown device; model not found; unknown model", {"Make sure to include the model library"}},
      {"unknown model pwl resistor floating voltage loop inductor loop no .end",
       {"Resistors cannot use PWL", "Floating node detected", "Voltage sources in parallel",
        "Current sources in series", "Every netlist must end", "Make sure to include the model library"}},
      {"nothing here", {}},
  };
  const std::string tip = "\xF0\x9F\x92\xA1 Sorvane Tip: ";
  for (const auto& c : cases) {
    std::vector<std::string> tips;
    for (const auto& l : ngspice_error_hints(c.output)) {
      if (l.rfind(tip, 0) == 0) tips.push_back(l.substr(tip.size()));
    }
    ASSERT_EQ(tips.size(), c.first_lines.size()) << c.output;
    for (std::size_t i = 0; i < tips.size(); ++i) EXPECT_EQ(tips[i].rfind(c.first_lines[i], 0), 0u) << c.output;
  }
  EXPECT_EQ(ngspice_error_hints("unknown model"),
            (std::vector<std::string>{
                "\xF0\x9F\x92\xA1 Sorvane Tip: Make sure to include the model library with .include or .lib directive.",
                "Example: .include standard.lib"}));
  EXPECT_EQ(ngspice_error_hints("pwl resistor").size(), 5u);
  EXPECT_EQ(ngspice_error_hints("pwl resistor")[4],
            "  \xE2\x80\xA2 Use ngspice behavioral resistor: Rload node1 node2 r='table(time, 0, 10, 1, 20)'");
}

}  // namespace
}  // namespace sorvane
