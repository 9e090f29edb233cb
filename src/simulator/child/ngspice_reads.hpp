#pragma once
// What ngspice reads besides its netlist and the files the netlist includes,
// found the way ngspice 39 (Debian 12) finds it, so that a child that may
// read nothing else starts and runs as it does unconfined.

#include <filesystem>
#include <functional>
#include <vector>

namespace sorvane {

// The system's files and folders that every start reads (shared libraries,
// the loader's cache, the time zone, terminfo, memory and CPU figures): those
// that exist here.
std::vector<std::filesystem::path> system_reads();

// The installation a program belongs to, with symbolic links resolved: its
// prefix's share/ngspice, lib/ngspice, lib64/ngspice and multiarch
// lib/<triplet>/ngspice (scripts such as spinit, code models), and the
// folders that SPICE_LIB_DIR and SPICE_SCRIPTS name. Existing folders only.
std::vector<std::filesystem::path> installation_reads(const std::filesystem::path& program);

// The programs a wrapper script starts, as far as its text tells: absolute
// paths in it to an executable regular file of the script's own name.
std::vector<std::filesystem::path> wrapped_programs(const std::filesystem::path& script);

// The start-up file that ngspice runs and what it loads, each handed to
// `read` with the descriptor it was read through. ngspice runs the first of
// $SPICE_USERINIT_DIR/.spiceinit, $SPICE_USERINIT_DIR/spice.rc, .spiceinit
// and spice.rc in its working folder, $HOME/.spiceinit and $HOME/spice.rc
// that it may read; its `codemodel`, `pre_osdi` and `osdi` lines load the
// files they name, and its `source` lines run theirs, which are followed in
// turn. A name that cannot be known without running ngspice (a variable, a
// backquote) is left out: ngspice is then refused it. The folders that its
// `cd` lines move ngspice to are handed to `moved_to`.
void start_up_files(const std::function<void(int fd, const std::filesystem::path& file)>& read,
                    const std::function<void(const std::filesystem::path& folder)>& moved_to);

}  // namespace sorvane
