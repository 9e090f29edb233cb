// What a confined ngspice is let read besides its netlist, the files the
// check read and the data files its models name: its start-up files and what
// they load, its installation and what a wrapper script starts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "simulator/child/ngspice_reads.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using test::EnvVar;
using test::TempDir;

struct StartUp {
  std::vector<fs::path> read, moved_to;
};

StartUp start_up() {
  StartUp found;
  start_up_files([&](int, const fs::path& file) { found.read.push_back(file); },
                 [&](const fs::path& folder) { found.moved_to.push_back(folder); });
  return found;
}

// The start-up file and what its lines load, each file once, sourced files
// followed; what only running ngspice could name is left out.
TEST(StartUpFiles, WhatTheyLoad) {
  TempDir home;
  const fs::path absolute = home.write("abs/b.cm", "");
  home.write("cm/a.cm", "");
  home.write("cm/c.cm", "");
  home.write("x.osdi", "");
  const fs::path more = home.write("more.init", "codemodel ~/cm/c.cm\nsource " + (home.path() / ".spiceinit").string() +
                                                    "\nsource ~/missing.init\n");
  home.write(".spiceinit", "* my settings\n  CodeModel ~/cm/a.cm \"" + absolute.string() + "\"\nsource " +
                               more.string() +
                               "\nosdi $dir/x.osdi\npre_osdi `echo ~/x.osdi`\necho codemodel ~/x.osdi\n"
                               "cd ~/work\ncd\n");
  EnvVar home_var("HOME", home.path().string());
  EnvVar userinit("SPICE_USERINIT_DIR", std::nullopt);
  const auto found = start_up();
  EXPECT_EQ(found.read, (std::vector<fs::path>{home.path() / ".spiceinit", home.path() / "cm/a.cm", absolute, more,
                                               home.path() / "cm/c.cm"}));
  EXPECT_EQ(found.moved_to, (std::vector<fs::path>{home.path() / "work", home.path()}));
}

// ngspice runs the first start-up file it may read: SPICE_USERINIT_DIR's
// before the home folder's, .spiceinit before spice.rc.
TEST(StartUpFiles, TheFirstOneFound) {
  TempDir home, userinit;
  EnvVar home_var("HOME", home.path().string());
  EnvVar unset("SPICE_USERINIT_DIR", std::nullopt);
  EXPECT_TRUE(start_up().read.empty());
  const fs::path rc = home.write("spice.rc", "");
  EXPECT_EQ(start_up().read, std::vector<fs::path>{rc});
  const fs::path init = home.write(".spiceinit", "");
  EXPECT_EQ(start_up().read, std::vector<fs::path>{init});
  EnvVar set("SPICE_USERINIT_DIR", userinit.path().string());
  EXPECT_EQ(start_up().read, std::vector<fs::path>{init});
  const fs::path own = userinit.write("spice.rc", "");
  EXPECT_EQ(start_up().read, std::vector<fs::path>{own});
}

// An installation found from a link to its program, wherever it lies.
TEST(Installation, FoundFromTheProgram) {
  TempDir dir;
  const fs::path program = dir.write("opt/ngspice/bin/ngspice", "", true);
  for (const char* folder : {"share/ngspice/scripts", "lib/ngspice", "lib/x86_64-linux-gnu/ngspice", "lib/other"}) {
    fs::create_directories(dir.path() / "opt/ngspice" / folder);
  }
  fs::create_directories(dir.path() / "bin");
  fs::create_symlink(program, dir.path() / "bin/ngspice");
  const fs::path spice_lib = dir.path() / "spice-lib";
  fs::create_directories(spice_lib);
  EnvVar lib_dir("SPICE_LIB_DIR", spice_lib.string());
  EnvVar scripts("SPICE_SCRIPTS", std::nullopt);
  const auto found = installation_reads(dir.path() / "bin/ngspice");
  const fs::path prefix = fs::canonical(dir.path() / "opt/ngspice");
  EXPECT_EQ(std::set<fs::path>(found.begin(), found.end()),
            (std::set<fs::path>{prefix / "share/ngspice", prefix / "lib/ngspice",
                                prefix / "lib/x86_64-linux-gnu/ngspice", fs::canonical(spice_lib)}));
}

// A wrapper names the program it starts by its path; only an executable of
// the wrapper's own name counts.
TEST(Installation, WhatAWrapperStarts) {
  TempDir dir;
  const fs::path real = dir.write("real/bin/ngspice", "", true);
  dir.write("other/bin/helper", "", true);
  dir.write("plain/ngspice", "");  // not executable
  const fs::path wrapper = dir.write("bin/ngspice",
                                     "#!/bin/sh\nexport X=" + (dir.path() / "other/bin/helper").string() + "\n" +
                                         (dir.path() / "plain/ngspice").string() + " --version\nexec \"" +
                                         real.string() + "\" \"$@\"\n#" + (dir.path() / "missing/ngspice").string() +
                                         "\n",
                                     true);
  EXPECT_EQ(wrapped_programs(wrapper), std::vector<fs::path>{real});
}

}  // namespace
}  // namespace sorvane
