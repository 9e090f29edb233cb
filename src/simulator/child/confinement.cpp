#include "simulator/child/confinement.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/text.hpp"

#if defined(__linux__)
#include <elf.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/system_error.hpp"
#include "simulator/child/ngspice_reads.hpp"
#include "simulator/child/private_tmp.hpp"
#else
#include <fstream>
#endif

namespace sorvane {
namespace {

std::atomic<ConfinementMode> g_mode{ConfinementMode::automatic};

}  // namespace

void set_confinement_mode(ConfinementMode mode) { g_mode.store(mode); }
ConfinementMode confinement_mode() { return g_mode.load(); }

std::optional<std::string> confinement_warning() {
  if (auto reason = confinement_unavailable()) {
    return "ngspice runs without confinement: " + *reason +
           "; only the agent's check of each netlist and of the files it includes keeps ngspice from reading and "
           "changing files and starting programs";
  }
  std::vector<std::string> gaps;
  if (auto reason = system_call_filter_unavailable())
    gaps.push_back("open sockets and leave its process group: " + *reason);
  if (auto reason = private_tmp_unavailable()) {
    gaps.push_back("read and change the files that already exist in " + std::string(P_tmpdir) + ": " + *reason);
  }
  if (gaps.empty()) return std::nullopt;
  std::string line = "ngspice runs confined but may " + gaps[0];
  if (gaps.size() > 1) line += "; it may also " + gaps[1];
  return line;
}

std::optional<std::string> script_warning(const std::filesystem::path& simulator) {
  if (confinement_mode() == ConfinementMode::off || confinement_unavailable() || !is_script(simulator)) {
    return std::nullopt;
  }
  return "ngspice runs confined but may start programs: " + utf8_lossy(simulator.string()) + " is a script";
}

#if defined(__linux__)

namespace {

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

// The system headers of older distributions know only the first Landlock
// versions, so the rights are spelled out here and used only when the
// running kernel's version has them.
constexpr std::uint64_t kExecute = 1ULL << 0;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kReadDir = 1ULL << 3;
constexpr std::uint64_t kRemoveDir = 1ULL << 4;
constexpr std::uint64_t kRemoveFile = 1ULL << 5;
constexpr std::uint64_t kMakeChar = 1ULL << 6;
constexpr std::uint64_t kMakeDir = 1ULL << 7;
constexpr std::uint64_t kMakeReg = 1ULL << 8;
constexpr std::uint64_t kMakeSock = 1ULL << 9;
constexpr std::uint64_t kMakeFifo = 1ULL << 10;
constexpr std::uint64_t kMakeBlock = 1ULL << 11;
constexpr std::uint64_t kMakeSym = 1ULL << 12;
constexpr std::uint64_t kRefer = 1ULL << 13;     // version 2
constexpr std::uint64_t kTruncate = 1ULL << 14;  // version 3
// The rights a rule on a file rather than a folder may carry.
constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate;
constexpr std::uint64_t kReads = kReadFile | kReadDir;
constexpr std::uint64_t kBindTcp = 1ULL << 0;  // version 4, network rights
constexpr std::uint64_t kConnectTcp = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // version 6, scopes
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

// The kernel's Landlock version, or the error that says why there is none.
long landlock_version() {
  static const long version = [] {
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
    return v < 0 ? -static_cast<long>(errno) : v;
  }();
  return version;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool read_at(int fd, void* buf, std::size_t size, off_t offset) {
  return ::pread(fd, buf, size, offset) == static_cast<ssize_t>(size);
}

template <class Ehdr, class Phdr>
std::optional<std::filesystem::path> interpreter_of(int fd) {
  Ehdr header;
  if (!read_at(fd, &header, sizeof header, 0) || header.e_phentsize != sizeof(Phdr)) return std::nullopt;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Phdr ph;
    if (!read_at(fd, &ph, sizeof ph, static_cast<off_t>(header.e_phoff + i * sizeof(Phdr)))) return std::nullopt;
    if (ph.p_type != PT_INTERP) continue;
    if (ph.p_filesz == 0 || ph.p_filesz > 4096) return std::nullopt;
    std::string path(ph.p_filesz, '\0');
    if (!read_at(fd, path.data(), path.size(), static_cast<off_t>(ph.p_offset))) return std::nullopt;
    path.resize(std::strlen(path.c_str()));
    if (path.empty()) return std::nullopt;
    return std::filesystem::path(path);
  }
  return std::nullopt;
}

// What follows "#!" on a script's first line (as far as the kernel reads it).
std::optional<std::string> shebang_line(const std::filesystem::path& script) {
  Fd fd{::open(script.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (fd.fd < 0) return std::nullopt;
  char head[256];
  const ssize_t n = ::pread(fd.fd, head, sizeof head, 0);
  if (n < 2 || head[0] != '#' || head[1] != '!') return std::nullopt;
  const std::string_view line(head + 2, static_cast<std::size_t>(n) - 2);
  return std::string(line.substr(0, line.find('\n')));
}

// The program named on a script's "#!" line.
std::optional<std::filesystem::path> script_interpreter(const std::filesystem::path& script) {
  const auto shebang = shebang_line(script);
  if (!shebang) return std::nullopt;
  std::string_view line = *shebang;
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  line = line.substr(start);
  return std::filesystem::path(std::string(line.substr(0, line.find_first_of(" \t"))));
}

// What `#!/usr/bin/env NAME` starts: NAME found on PATH.
std::optional<std::filesystem::path> env_program(const std::filesystem::path& script) {
  const auto shebang = shebang_line(script);
  if (!shebang) return std::nullopt;
  const std::string_view line = *shebang;
  // The word after the interpreter's, options passed over.
  std::vector<std::string_view> words;
  for (std::size_t at = line.find_first_not_of(" \t"); at != std::string_view::npos;
       at = line.find_first_not_of(" \t", at)) {
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  auto named = std::find_if(words.begin() + std::min<std::size_t>(words.size(), 1), words.end(),
                            [](std::string_view w) { return !w.starts_with('-'); });
  if (named == words.end() || named->find('/') != std::string_view::npos) return std::nullopt;
  const std::string name(*named);
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/bin:/usr/bin";
  while (!folders.empty()) {
    const std::size_t end = std::min(folders.find(':'), folders.size());
    const std::filesystem::path candidate = std::filesystem::path(std::string(folders.substr(0, end))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    folders.remove_prefix(std::min(end + 1, folders.size()));
  }
  return std::nullopt;
}

// A rule on what `fd` is open on; a file takes only the rights a file has.
std::error_code allow_fd(int ruleset, int fd, std::uint64_t access) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return last_error();
  PathBeneathAttr rule{S_ISDIR(info.st_mode) ? access : access & kFileRights, fd};
  if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) != 0) return last_error();
  return {};
}

std::error_code allow(int ruleset, const std::filesystem::path& path, std::uint64_t access) {
  Fd target{::open(path.c_str(), O_PATH | O_CLOEXEC)};
  if (target.fd < 0) return last_error();
  return allow_fd(ruleset, target.fd, access);
}

// The programs the child runs to start the simulator: the executable and the
// loader an ELF file names; for a script also its interpreter (and what
// `env` finds for it on PATH) and the programs it starts, as far as can be
// told, with their loaders.
std::vector<std::filesystem::path> programs_to_run(const std::filesystem::path& executable, bool script) {
  std::vector<std::filesystem::path> programs = {executable};
  if (script) {
    if (auto interpreter = script_interpreter(executable)) {
      programs.push_back(*interpreter);
      if (interpreter->filename() == "env") {
        if (auto named = env_program(executable)) programs.push_back(*named);
      }
    }
    for (auto& wrapped : wrapped_programs(executable)) programs.push_back(std::move(wrapped));
  }
  const std::size_t count = programs.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (auto loader = elf_interpreter(programs[i])) programs.push_back(*loader);
  }
  return programs;
}

// The system call filter: no socket of any family, no new session or process
// group, for the native calls and for every other way into the kernel that
// a process of this architecture has (x32 numbers, 32-bit compat calls, and
// io_uring, which opens sockets without a socket call). A call of an
// architecture the filter does not know is refused whatever it is.
struct ArchCalls {
  std::uint32_t arch;
  bool refuse_x32;  // x86_64 numbers with the x32 bit
  std::vector<std::uint32_t> refused;
};

#if defined(__x86_64__) || defined(__aarch64__)
#define SORVANE_HAVE_SYSCALL_FILTER 1

std::vector<ArchCalls> filtered_architectures() {
  const std::vector<std::uint32_t> native = {__NR_socket,           __NR_socketpair,     __NR_setsid,
                                             __NR_setpgid,          __NR_io_uring_setup, __NR_io_uring_enter,
                                             __NR_io_uring_register};
#if defined(__x86_64__)
  // i386 numbers: socketcall 102, socket 359, socketpair 360, setsid 66,
  // setpgid 57, io_uring 425 to 427.
  return {{AUDIT_ARCH_X86_64, true, native}, {AUDIT_ARCH_I386, false, {102, 359, 360, 66, 57, 425, 426, 427}}};
#else
  // 32-bit ARM numbers: socketcall 102 (old ABI), socket 281, socketpair
  // 288, setsid 66, setpgid 57, io_uring 425 to 427.
  return {{AUDIT_ARCH_AARCH64, false, native}, {AUDIT_ARCH_ARM, false, {102, 281, 288, 66, 57, 425, 426, 427}}};
#endif
}

std::vector<sock_filter> build_filter() {
  constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
  constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  constexpr std::uint32_t kX32Bit = 0x40000000;
  std::vector<sock_filter> code;
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  for (const auto& a : filtered_architectures()) {
    // [arch test] [load nr] [x32 test] [one test per call] [allow] [refuse]
    const std::size_t body = 1 + (a.refuse_x32 ? 1 : 0) + a.refused.size() + 2;
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, a.arch, 0, static_cast<std::uint8_t>(body)));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    const std::size_t refuse_at = code.size() + (a.refuse_x32 ? 1 : 0) + a.refused.size() + 1;
    auto to_refuse = [&] { return static_cast<std::uint8_t>(refuse_at - code.size() - 1); };
    if (a.refuse_x32) code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kX32Bit, to_refuse(), 0));
    for (std::uint32_t nr : a.refused) code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, to_refuse(), 0));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, kAllow));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, kRefuse));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, kRefuse));
  return code;
}

const std::vector<sock_filter>& filter_code() {
  static const std::vector<sock_filter> code = build_filter();
  return code;
}

const sock_fprog* system_call_filter() {
  static const sock_fprog program{static_cast<unsigned short>(filter_code().size()),
                                  const_cast<sock_filter*>(filter_code().data())};
  return &program;
}
#endif

// Whether the kernel can answer a call with an error number from a filter.
std::optional<std::string> seccomp_unavailable() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    std::uint32_t action = SECCOMP_RET_ERRNO;
    if (::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0) return std::nullopt;
    if (errno == ENOSYS || errno == EINVAL) return std::string("this kernel offers no seccomp filters");
    return "seccomp filters cannot be used here (" + last_error().message() + ")";
  }();
  return reason;
}

}  // namespace

int confinement_version() { return static_cast<int>(std::max(landlock_version(), 0L)); }

std::optional<std::string> confinement_unavailable() {
  const long version = landlock_version();
  if (version >= 1) return std::nullopt;
  if (version == -ENOSYS) return std::string("this kernel offers no Landlock");
  if (version == -EOPNOTSUPP) return std::string("Landlock is turned off in this kernel");
  return "Landlock cannot be used here (" +
         std::error_code(static_cast<int>(-version), std::system_category()).message() + ")";
}

std::optional<std::string> system_call_filter_unavailable() {
#if defined(SORVANE_HAVE_SYSCALL_FILTER)
  return seccomp_unavailable();
#else
  return std::string("there is no system call filter for this architecture");
#endif
}

bool is_script(const std::filesystem::path& executable) { return script_interpreter(executable).has_value(); }

std::span<const sock_filter> system_call_filter_program() {
#if defined(SORVANE_HAVE_SYSCALL_FILTER)
  return filter_code();
#else
  return {};
#endif
}

std::optional<std::filesystem::path> elf_interpreter(const std::filesystem::path& executable) {
  Fd fd{::open(executable.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (fd.fd < 0) return std::nullopt;
  unsigned char ident[EI_NIDENT];
  if (!read_at(fd.fd, ident, sizeof ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
  if (ident[EI_CLASS] == ELFCLASS64) return interpreter_of<Elf64_Ehdr, Elf64_Phdr>(fd.fd);
  if (ident[EI_CLASS] == ELFCLASS32) return interpreter_of<Elf32_Ehdr, Elf32_Phdr>(fd.fd);
  return std::nullopt;
}

Result<PreparedConfinement, std::error_code> PreparedConfinement::prepare(const ChildConfinement& rules) {
  const long version = landlock_version();
  if (version < 1) return Failure{std::error_code(static_cast<int>(-version), std::system_category())};

  std::uint64_t writes = kWriteFile | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg | kMakeSock |
                         kMakeFifo | kMakeBlock | kMakeSym;
  if (version >= 2) writes |= kRefer;
  if (version >= 3) writes |= kTruncate;
  // A wrapper script starts the real simulator, found however it likes, so
  // for a script starting programs is left open; every other limit stays on
  // all it starts.
  const bool script = is_script(rules.executable);
  RulesetAttr attr{writes | kReads | (script ? 0 : kExecute), 0, 0};
  std::size_t attr_size = sizeof attr.handled_access_fs;
  if (version >= 4) {
    attr.handled_access_net = kBindTcp | kConnectTcp;  // no rule allows any port
    attr_size += sizeof attr.handled_access_net;
  }
  if (version >= 6) {
    // No signals to, and no abstract sockets of, anything outside the child.
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    attr_size += sizeof attr.scoped;
  }
  PreparedConfinement prepared;
  prepared.ruleset_ = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0));
  if (prepared.ruleset_ < 0) return Failure{last_error()};
  const int ruleset = prepared.ruleset_;
  if (auto tmp = rules.private_tmp ? PrivateTmp::make() : std::nullopt) {
    prepared.tmp_ = std::make_unique<PrivateTmp>(std::move(*tmp));
  }

  {
    Fd folder{::open(rules.write_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0) return Failure{last_error()};
    if (auto ec = allow_fd(ruleset, folder.fd, writes | kReads)) return Failure{ec};
    if (prepared.tmp_) prepared.tmp_->show_folder(rules.write_folder, folder.fd);
  }
  if (auto ec = allow(ruleset, "/dev/null", kReadFile | kWriteFile | (writes & kTruncate))) return Failure{ec};
  if (!prepared.tmp_) {
    // ngspice copies its input into an unnamed tmpfile(3), which glibc always
    // opens for reading and writing in P_tmpdir. Nothing can be created,
    // truncated, removed or renamed there.
    if (auto ec = allow(ruleset, P_tmpdir, kReadFile | kWriteFile); ec && ec != std::errc::no_such_file_or_directory) {
      return Failure{ec};
    }
  }
  for (const auto& path : system_reads()) {
    if (auto ec = allow(ruleset, path, kReads)) return Failure{ec};
  }
  std::vector<std::filesystem::path> installed;  // for a script, all it starts
  for (const auto& program : programs_to_run(rules.executable, script)) {
    Fd fd{::open(program.c_str(), O_PATH | O_CLOEXEC)};
    if (fd.fd < 0) {
      if (program == rules.executable) return Failure{last_error()};
      continue;  // a guess at what a script starts
    }
    if (auto ec = allow_fd(ruleset, fd.fd, kReadFile | (script ? 0 : kExecute))) return Failure{ec};
    if (prepared.tmp_) prepared.tmp_->show_file(program, fd.fd);
    if (script || program == rules.executable) installed.push_back(program);
  }
  for (const auto& program : installed) {
    for (const auto& folder : installation_reads(program)) {
      if (auto ec = allow(ruleset, folder, kReads)) return Failure{ec};
    }
  }
  std::error_code start_up_error;
  start_up_files(
      [&](int fd, const std::filesystem::path& file) {
        if (auto ec = prepared.allow_read(fd, file); ec && !start_up_error) start_up_error = ec;
      },
      [&](const std::filesystem::path& folder) {
        if (prepared.tmp_) prepared.tmp_->show_path(folder);
      });
  if (start_up_error) return Failure{start_up_error};
#if defined(SORVANE_HAVE_SYSCALL_FILTER)
  if (rules.system_call_filter && !seccomp_unavailable()) prepared.filter_ = system_call_filter();
#endif
  return prepared;
}

std::error_code PreparedConfinement::allow_read(int fd, const std::filesystem::path& file) {
  if (auto ec = allow_fd(ruleset_, fd, kReadFile)) return ec;
  if (tmp_) tmp_->show_file(file, fd);
  return {};
}

PreparedConfinement::PreparedConfinement() = default;

PreparedConfinement::PreparedConfinement(PreparedConfinement&& other) noexcept
    : ruleset_(std::exchange(other.ruleset_, -1)), filter_(other.filter_), tmp_(std::move(other.tmp_)) {}

PreparedConfinement::~PreparedConfinement() {
  if (ruleset_ >= 0) ::close(ruleset_);
}

std::optional<std::string> private_tmp_unavailable() {
  if (auto reason = confinement_unavailable()) return reason;
  return PrivateTmp::unavailable();
}

__attribute__((no_sanitize("address"))) int PreparedConfinement::apply() const noexcept {
  if (tmp_) {
    if (const int error = tmp_->enter()) return error;
    // tmpfile(3) opens its unnamed file for reading and writing in the new
    // /tmp, which shows nothing else that may be written.
    Fd root{::open(P_tmpdir, O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (root.fd < 0) return errno;
    PathBeneathAttr rule{kReadFile | kWriteFile, root.fd};
    if (::syscall(SYS_landlock_add_rule, ruleset_, kRulePathBeneath, &rule, 0) != 0) return errno;
  }
  {
    // ngspice's memory figures: /proc/self is the child's own only from here.
    Fd statm{::open("/proc/self/statm", O_PATH | O_CLOEXEC)};
    PathBeneathAttr rule{kReadFile, statm.fd};
    if (statm.fd >= 0) ::syscall(SYS_landlock_add_rule, ruleset_, kRulePathBeneath, &rule, 0);
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset_, 0) != 0) return errno;
  // Last: from here on the child cannot make a process group of its own.
  if (filter_ && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, filter_, 0, 0) != 0) return errno;
  return 0;
}

#else  // no confinement on this system yet

int confinement_version() { return 0; }

std::optional<std::string> confinement_unavailable() { return std::string("there is no confinement for this system"); }

std::optional<std::string> system_call_filter_unavailable() {
  return std::string("there is no system call filter for this system");
}

bool is_script(const std::filesystem::path& executable) {
  std::ifstream in(executable, std::ios::binary);
  char head[2] = {};
  return in.read(head, 2) && head[0] == '#' && head[1] == '!';
}

std::optional<std::filesystem::path> elf_interpreter(const std::filesystem::path&) { return std::nullopt; }

std::optional<std::string> private_tmp_unavailable() { return confinement_unavailable(); }

class PrivateTmp {};

Result<PreparedConfinement, std::error_code> PreparedConfinement::prepare(const ChildConfinement&) {
  return Failure{std::make_error_code(std::errc::not_supported)};
}

std::error_code PreparedConfinement::allow_read(int, const std::filesystem::path&) {
  return std::make_error_code(std::errc::not_supported);
}

PreparedConfinement::PreparedConfinement() = default;

PreparedConfinement::PreparedConfinement(PreparedConfinement&& other) noexcept
    : ruleset_(std::exchange(other.ruleset_, -1)), filter_(other.filter_), tmp_(std::move(other.tmp_)) {}

PreparedConfinement::~PreparedConfinement() = default;

int PreparedConfinement::apply() const noexcept { return ENOTSUP; }

#endif

}  // namespace sorvane
