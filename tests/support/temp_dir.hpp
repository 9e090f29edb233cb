#pragma once
// A fresh folder for one test, made and removed as the program makes and
// removes its run folders.

#include <filesystem>
#include <string>
#include <string_view>

#include "simulator/child/temp_folder.hpp"

namespace sorvane::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return folder_.path(); }
  // Writes a file (creating parent folders) and returns its path.
  std::filesystem::path write(std::string_view relative, std::string_view content, bool executable = false) const;

 private:
  TempFolder folder_;
};

}  // namespace sorvane::test
