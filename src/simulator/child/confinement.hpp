#pragma once
// Confinement of a simulator child. A netlist is outside input and ngspice
// can be made to read and write files, start programs and load native code,
// so before its program starts the child may read only what ngspice needs
// (see ngspice_reads.hpp), its run folder and the files it is let read one by
// one (those the agent checked, the data files models name); write, create,
// remove and rename only beneath its run folder (and write to the null
// device); execute only its own executable and what starting it takes (the
// loader an ELF file names; a script may start any program it may read);
// neither bind nor connect TCP sockets, open no socket of any kind and never
// leave its process group. Where the system lets it, the child gets a /tmp of
// its own, which shows only its run folder and what it may read there; where
// not, it may read and write the files that already exist in the system's
// /tmp, which tmpfile(3) needs.
//
// On Linux this is Landlock for files and TCP, mount and user namespaces for
// /tmp and a seccomp filter for sockets and process groups; the child applies
// them to itself just before its program starts, so they pass to everything
// it starts and restrict nothing of the agent. Other systems have no
// confinement here yet.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#if defined(__linux__)
#include <linux/filter.h>

#include <span>
#endif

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

// Why confined children may still open sockets and leave their process
// group (no system call filter here), or nothing when they cannot.
std::optional<std::string> system_call_filter_unavailable();

// Why confined children cannot have a /tmp of their own here, or nothing
// when they can.
std::optional<std::string> private_tmp_unavailable();

// The one warning line for start-up, or nothing when children are confined
// in full.
std::optional<std::string> confinement_warning();

// The warning line for a simulator that is a script, which is confined but
// may start programs; nothing for any other simulator, or when children are
// not confined at all.
std::optional<std::string> script_warning(const std::filesystem::path& simulator);

// A script starts with "#!": its interpreter is named there.
bool is_script(const std::filesystem::path& executable);

class PrivateTmp;

struct ChildConfinement {
  std::filesystem::path write_folder;  // the run's own folder
  std::filesystem::path executable;    // the program the child runs
  bool system_call_filter = true;      // off only to measure what the filter costs
  bool private_tmp = true;             // off only to show what the child's own /tmp keeps out
};

// One child's confinement, made ready in the agent and applied by the child
// to itself between its start and its program.
class PreparedConfinement {
 public:
  static Result<PreparedConfinement, std::error_code> prepare(const ChildConfinement& rules);

  PreparedConfinement(PreparedConfinement&& other) noexcept;
  PreparedConfinement& operator=(PreparedConfinement&&) = delete;
  PreparedConfinement(const PreparedConfinement&) = delete;
  PreparedConfinement& operator=(const PreparedConfinement&) = delete;
  ~PreparedConfinement();

  // Lets the child read the file open as `fd`: that very file, not whatever
  // its name may point to later. `file` is the name the child opens it by.
  std::error_code allow_read(int fd, const std::filesystem::path& file);

  // In the child, once it leads its own process group (the filter refuses
  // that from here on) and before its program starts: system calls only,
  // nothing that allocates or takes a lock. 0, or the error number. Once
  // for each confinement prepared.
  int apply() const noexcept;

 private:
  PreparedConfinement();
  int ruleset_ = -1;
  const void* filter_ = nullptr;     // the system call filter, when there is one
  std::unique_ptr<PrivateTmp> tmp_;  // the child's own /tmp, when it gets one
};

#if defined(__linux__)
// The system call filter's program (classic BPF over the kernel's
// seccomp_data), empty where there is none: for tests of the ways into the
// kernel that this kernel does not offer.
std::span<const sock_filter> system_call_filter_program();
#endif

// The ELF interpreter (dynamic loader) an executable names, if any.
std::optional<std::filesystem::path> elf_interpreter(const std::filesystem::path& executable);

}  // namespace sorvane
