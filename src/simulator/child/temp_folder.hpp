#pragma once
// A run's private working folder: made with mkdtemp inside the system's
// temporary folder and removed with everything in it when the guard goes.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace sorvane {

class TempFolder {
 public:
  // "<tmp>/<prefix>XXXXXX", the six characters letters and digits. The
  // system's temporary folder is TMPDIR when set and not empty, else /tmp.
  static Result<TempFolder> create(std::string_view prefix);

  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();  // removal errors are ignored

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

std::filesystem::path system_temp_folder();

}  // namespace sorvane
