#pragma once
// A simulator child's own /tmp (Linux). glibc's tmpfile(3), which ngspice
// needs, always creates its file in /tmp, so the child must be let write
// there; in a user and mount namespace of its own it gets an empty tmpfs
// there instead of the system's, in which only its run folder and the files it may
// read that lie beneath /tmp are shown at their paths, read-only but for the
// run folder. What the child may open is still Landlock's to say: this only
// keeps the system's /tmp out of its sight.

#if defined(__linux__)

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sorvane {

class PrivateTmp {
 public:
  // Why children cannot have their own /tmp here (the kernel or a security
  // module refuses the namespaces or the mounts), or nothing when they can.
  // Tried once, in a child.
  static std::optional<std::string> unavailable();
  // The child's own /tmp, made the way that was found to work here; nothing
  // when there is none.
  static std::optional<PrivateTmp> make();

  PrivateTmp();

  // Shows a folder, open as `fd`, at its path, writable: the run folder. One
  // that cannot be shown stops the child.
  void show_folder(const std::filesystem::path& folder, int fd);
  // Shows a file read-only at the absolute path it is named by, and at its
  // own path (what `fd` is open on), wherever that lies beneath /tmp. One
  // that cannot be shown, or is not that file by then, is left out.
  void show_file(const std::filesystem::path& named, int fd);
  // Makes an empty folder at the path, for ngspice to move to.
  void show_path(const std::filesystem::path& folder);

  // In the child, before it restricts itself: system calls only. 0, or the
  // error number.
  int enter() const noexcept;

 private:
  enum class Kind { folder, shown_folder, shown_file, link };
  struct Step {
    Kind kind = Kind::folder;
    std::string source;   // relative to the system's /tmp, or absolute when outside it; a link's text
    bool in_tmp = false;  // `source` lies beneath the system's /tmp
    dev_t dev = 0;        // what must be shown there
    ino_t ino = 0;
    bool required = false;  // the child stops when it cannot be shown
  };

  bool make_way(const std::vector<std::string>& folders);
  void add(const std::filesystem::path& target, const std::filesystem::path& real, Kind kind, dev_t dev, ino_t ino,
           bool required);
  void add_link(const std::string& at, const std::string& text);
  int show(int old_tmp, const std::string& target, const Step& step) const noexcept;

  std::map<std::string, Step> steps_;  // by target path: each parent before what lies beneath it
  std::string uid_map_, gid_map_;      // the lines the child writes
};

}  // namespace sorvane

#endif
