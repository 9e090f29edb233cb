// Raw files written by the installed ngspice, compared with the values that
// ngspice prints itself for the same run.
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "simulator/child/process.hpp"
#include "simulator/raw/ngspice.hpp"
#include "support/temp_dir.hpp"

namespace sorvane {
namespace {

// A fixed path; each case is skipped when nothing exists there.
constexpr const char* kNgspice = "/usr/bin/ngspice";

using Table = std::vector<std::vector<double>>;  // rows of one "print" listing

// The "print" listings of ngspice's output, one per "Index" heading.
std::vector<Table> print_tables(const std::string& out) {
  std::vector<Table> tables;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // Each line beginning with "Index" opens a new table, and later rows go to the most recent
    // one.
    if (line.rfind("Index", 0) == 0) {
      tables.emplace_back();
      continue;
    }
    // A row must come after a heading, start with a digit and contain a tab, which passes over
    // ngspice's other output.
    if (tables.empty() || line.empty() || line[0] < '0' || line[0] > '9' || line.find('\t') == std::string::npos)
      continue;
    // After the index field, every remaining field goes through std::stod, which throws on text
    // that is not a number.
    std::istringstream fields(line);
    std::vector<double> row;
    std::string f;
    fields >> f;  // the index
    while (fields >> f) row.push_back(std::stod(f));
    tables.back().push_back(row);
  }
  return tables;
}

class NgspiceRealFile : public ::testing::TestWithParam<const char*> {};

TEST_P(NgspiceRealFile, MatchesWhatNgspicePrints) {
  if (!std::filesystem::exists(kNgspice)) GTEST_SKIP() << "ngspice is not installed";
  test::TempDir dir;
  const auto tran = dir.path() / "tran.raw";
  const auto ac = dir.path() / "ac.raw";
  std::ostringstream netlist;
  // The run writes a transient and an AC raw file in the form given by the parameter and prints
  // the same vectors. numdgt gives the printed values enough digits for the 1e-12 comparison. The
  // test needs exactly one Index heading per listing, two in all.
  netlist << "* rc low-pass\n"
          << "V1 in 0 SIN(0 1 1k) AC 1\nR1 in out 1k\nC1 out 0 100n\n"
          << ".control\nset filetype=" << GetParam() << "\nset numdgt=15\nset height=100000\n"
          << "tran 20u 2m\nwrite " << tran.string() << "\nprint v(out) i(v1)\n"
          << "ac dec 5 10 100k\nwrite " << ac.string() << "\nprint vm(out) vm(in)\n"
          << ".endc\n.end\n";
  const auto cir = dir.write("circuit.cir", netlist.str());
  auto run = run_child(kNgspice, {"-b", cir.string()});
  ASSERT_TRUE(run.ok()) << run.error().message();
  // Exactly two tables are needed: the first from the transient print, the second from the AC
  // print.
  auto tables = print_tables(run->stdout_bytes);
  ASSERT_EQ(tables.size(), 2u) << run->stdout_bytes;

  // 1e-12 absolute plus 1e-12 relative to the printed value.
  auto close = [](double got, double want) { EXPECT_NEAR(got, want, 1e-12 + 1e-12 * std::fabs(want)); };

  auto t = parse_ngspice_raw_file(tran);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->analysis_type, "transient");
  EXPECT_EQ(t->x_axis_label, "time");
  ASSERT_EQ(t->traces.size(), 3u);
  EXPECT_EQ(t->traces[1].name, "v(out)");
  EXPECT_EQ(t->traces[1].unit, "V");
  EXPECT_EQ(t->traces[2].name, "i(v1)");
  EXPECT_EQ(t->traces[2].unit, "A");
  // Row i of the first listing holds time, v(out) and i(v1) for point i of the raw file.
  ASSERT_EQ(t->time.size(), tables[0].size());
  ASSERT_GT(t->time.size(), 50u);
  for (std::size_t i = 0; i < tables[0].size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(tables[0][i].size(), 3u);
    close(t->time[i], tables[0][i][0]);
    close(t->traces[1].data[i], tables[0][i][1]);
    close(t->traces[2].data[i], tables[0][i][2]);
  }

  auto a = parse_ngspice_raw_file(ac);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->analysis_type, "ac");
  EXPECT_EQ(a->x_axis_label, "frequency");
  ASSERT_EQ(a->traces.size(), 3u);
  // In the AC file v(in) is the first trace, so the printed columns frequency, |v(out)|, |v(in)|
  // are matched against traces 1 and 0.
  EXPECT_EQ(a->traces[0].name, "v(in)");
  ASSERT_EQ(a->time.size(), tables[1].size());
  // dec 5 from 10 to 100k covers 4 decades at 5 points each plus the end point: 4 x 5 + 1 = 21.
  ASSERT_EQ(a->time.size(), 21u);
  for (std::size_t i = 0; i < tables[1].size(); ++i) {
    SCOPED_TRACE(i);
    close(a->time[i], tables[1][i][0]);
    close(a->traces[1].data[i], tables[1][i][1]);  // |v(out)|
    close(a->traces[0].data[i], tables[1][i][2]);  // |v(in)| = 1
  }
  // The low-pass falls off: the magnitudes are no copy of the real parts.
  EXPECT_LT(a->traces[1].data.back(), 0.1);
}

// Each run writes the raw files in ngspice's binary or ASCII form.
INSTANTIATE_TEST_SUITE_P(Forms, NgspiceRealFile, ::testing::Values("binary", "ascii"));

}  // namespace
}  // namespace sorvane
