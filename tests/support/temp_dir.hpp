#pragma once
// A fresh folder for one test, removed with everything in it.

#include <filesystem>
#include <string>
#include <string_view>

namespace sorvane::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes a file (creating parent folders) and returns its path.
  std::filesystem::path write(std::string_view relative, std::string_view content, bool executable = false) const;

 private:
  std::filesystem::path path_;
};

}  // namespace sorvane::test
