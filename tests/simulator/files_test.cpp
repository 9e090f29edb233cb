#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "simulator/files.hpp"
#include "support/temp_dir.hpp"

namespace sorvane {
namespace {

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Pieces of every size, small ones gathered and large ones written straight
// through, come out in order as one file.
TEST(FileWriter, WritesThePiecesInOrder) {
  test::TempDir dir;
  std::vector<std::string> pieces;
  for (int i = 0; i < 3000; ++i) pieces.push_back("R" + std::to_string(i) + " a 0 1k\n");
  pieces.insert(pieces.begin() + 1000, std::string(300'000, 'x'));
  pieces.insert(pieces.begin() + 1001, "");
  pieces.insert(pieces.begin() + 2000, std::string(2'000'000, 'y'));
  pieces.push_back(std::string(262'143, 'z'));
  pieces.push_back("end");
  std::string expected;
  for (const auto& p : pieces) expected += p;

  const auto path = dir.path() / "out.cir";
  auto file = FileWriter::create(path);
  ASSERT_TRUE(file) << file.error();
  for (const auto& p : pieces) file->append(p);
  ASSERT_TRUE(file->finish());
  auto written = read_whole_file(path);
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(written->view() == expected) << written->size() << " bytes written, " << expected.size() << " expected";

  // An existing file is replaced.
  auto again = FileWriter::create(path);
  ASSERT_TRUE(again);
  again->append("short");
  ASSERT_TRUE(again->finish());
  EXPECT_EQ(read_whole_file(path)->view(), "short");
}

TEST(FileWriter, FailuresAreTheSystemsTexts) {
  test::TempDir dir;
  auto missing = FileWriter::create(dir.path() / "no-such-folder" / "out.cir");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), system_text(ENOENT));

  // A device that takes nothing: the failure shows whether the bytes were
  // gathered first or written straight through.
  for (const std::size_t size : {std::size_t{10}, std::size_t{1} << 20}) {
    auto full = FileWriter::create("/dev/full");
    ASSERT_TRUE(full) << full.error();
    full->append(std::string(size, 'x'));
    full->append("more");
    auto finished = full->finish();
    ASSERT_FALSE(finished) << size;
    EXPECT_EQ(finished.error(), system_text(ENOSPC)) << size;
  }
}

}  // namespace
}  // namespace sorvane
