// The data files that a confined ngspice is let read: those its models name,
// found where ngspice looks for them.
#include <gtest/gtest.h>

#include "simulator/ngspice/data_files.hpp"
#include "support/env_var.hpp"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using test::EnvVar;

using Names = std::vector<std::string>;

// Each case pairs a netlist text with the data file names expected from it. Each text is checked
// twice, whole and one byte at a time, so a parse split across piece edges must give the same
// names.
TEST(DataFileNames, ModelCardsAsNgspiceReadsThem) {
  struct Case {
    std::string name, text;
    Names names;
  } cases[] = {
      {"filesource, lower-cased", ".model src filesource (file=\"Data.TXT\" amplscale=[1])\n", {"data.txt"}},
      {"blanks around =, capitals, a blank inside",
       ".MODEL s FileSource(FILE = \"/a/b c.txt\" amploffset=[0])\n",
       {"/a/b c.txt"}},
      {"digital source and state machine",
       ".model a d_source (input_file=\"states.in\")\n.model b d_state(state_file=\"machine.in\")\n",
       {"states.in", "machine.in"}},
      {"tables",
       ".model t2 table2d (offset=0 file=\"t2.table\")\n.model t3 table3d (file=\"t3.table\")\n",
       {"t2.table", "t3.table"}},
      {"over continuation lines, comments and blank lines between",
       ".model s filesource\n* the waveform\n\n+ (amplscale=[1]\n  + file=\"wave.txt\")\n",
       {"wave.txt"}},
      {"a card on the last line", ".model s filesource (file=\"last.txt\")", {"last.txt"}},
      {"each name once", ".model a filesource (file=\"x\")\n.model b filesource (file=\"X\")\n", {"x"}},
      {"carriage returns dropped", ".model s file\rsource (fi\rle=\"w.txt\")\r\n", {"w.txt"}},
      {"a NUL ends its line",
       std::string(".model s filesource (file=\"a.txt\"") + '\0' + " file=\"b.txt\")\n",
       {"a.txt"}},
      {"another model's parameter", ".model d1 d (file=\"x\")\n.model r1 r(file=\"y\")\n", {}},
      {"another parameter", ".model s filesource (myfile=\"x\" file_x=\"y\")\n", {}},
      {"a value without quotes", ".model s filesource (file=wave.txt)\n", {}},
      {"the card ended before the continuation", ".model s filesource\nr1 a b 1\n+ file=\"x\"\n", {}},
      {"no model line", "a1 %v([out]) src file=\"x\"\n.modelx s filesource (file=\"y\")\n", {}},
  };
  for (const auto& c : cases) {
    // The result is compared as an ordered vector, so names must come out in order of first
    // appearance. Case is folded, so "x" and "X" give the single name "x".
    EXPECT_EQ(data_file_names(c.text), c.names) << c.name;
    // Fed a byte at a time, as a file is read in pieces.
    DataFileNames pieces;
    for (char ch : c.text) pieces.feed(std::string_view(&ch, 1));
    // finish runs after the last piece, so a card on the final line with no line break, as in the
    // "last.txt" case, still yields its name.
    pieces.finish();
    EXPECT_EQ(pieces.names(), c.names) << c.name << ", in pieces";
  }
}

TEST(DataFileNames, CandidatesInTheOrderNgspiceTriesThem) {
  {
    // With NGSPICE_INPUT_DIR unset, an absolute name is its own only candidate. A relative name is
    // tried under the run folder first, then under the work folder.
    EnvVar unset("NGSPICE_INPUT_DIR", std::nullopt);
    EXPECT_EQ(data_file_candidates("/abs/w.txt", "/run", "/work"), std::vector<fs::path>{"/abs/w.txt"});
    EXPECT_EQ(data_file_candidates("sub/w.txt", "/run", "/work"),
              (std::vector<fs::path>{"/run/sub/w.txt", "/work/sub/w.txt"}));
  }
  // Once the variable is set, its folder is tried between the two. So "w.txt" gives /run/w.txt,
  // /input/w.txt and /work/w.txt, in that order.
  EnvVar input("NGSPICE_INPUT_DIR", "/input");
  EXPECT_EQ(data_file_candidates("w.txt", "/run", "/work"),
            (std::vector<fs::path>{"/run/w.txt", "/input/w.txt", "/work/w.txt"}));
}

}  // namespace
}  // namespace sorvane
