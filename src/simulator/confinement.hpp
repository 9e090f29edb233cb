#pragma once
// Confinement of a simulator child. A netlist is outside input and ngspice
// can be made to write files and start programs, so before its program
// starts the child may write, create, remove and rename only beneath its run
// folder (besides writing to the null device and into files that already
// exist, or have no name, in the system's temporary folder), execute only its
// own executable and what starting it takes (the loader an ELF file names, or
// a script's interpreter and that one's loader), and neither bind nor connect
// TCP sockets.
// Reads stay open: netlists include model libraries from anywhere.
//
// On Linux this is Landlock, which a thread applies to itself and passes on
// to what it starts; other systems have no confinement here yet.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/result.hpp"

namespace sorvane {

enum class ConfinementMode {
  automatic,  // confine when the system can, else run unconfined
  required,   // a child that cannot be confined is not started
  off,        // never confine (tests of what an unconfined child can do)
};

void set_confinement_mode(ConfinementMode mode);
ConfinementMode confinement_mode();

// Landlock's version on Linux (what can be confined grows with it), 0 where
// there is no confinement.
int confinement_version();

// Why children cannot be confined on this system, or nothing when they can.
std::optional<std::string> confinement_unavailable();

// The one warning line for start-up, or nothing when children are confined.
std::optional<std::string> confinement_warning();

struct ChildConfinement {
  std::filesystem::path write_folder;  // the run's own folder
  std::filesystem::path executable;    // the program the child runs
};

// Restricts the calling thread and everything it starts from now on, for
// good: only for a short-lived thread that starts one child and ends.
Result<Ok, std::error_code> confine_calling_thread(const ChildConfinement& rules);

// The ELF interpreter (dynamic loader) an executable names, if any.
std::optional<std::filesystem::path> elf_interpreter(const std::filesystem::path& executable);

}  // namespace sorvane
