/*
 * Makes a run's folder with mkdtemp under TMPDIR, or /tmp when that is unset or empty, and
 * registers it with live_runs before handing out the guard. The guard removes the folder and all
 * it holds on destruction, then unregisters it. A moved-from guard holds an empty path and does
 * nothing.
 */
#include "simulator/child/temp_folder.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "simulator/child/live_runs.hpp"

namespace sorvane {

std::filesystem::path system_temp_folder() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir) return dir;
  return "/tmp";
}

Result<TempFolder> TempFolder::create(std::string_view prefix) {
  auto base = system_temp_folder();
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    std::error_code ec(errno, std::system_category());
    return fail(fmt::format("Failed to create temporary folder in {}: {}", utf8_lossy(base.native()), ec.message()));
  }
  std::filesystem::path made(buf.data());
  // Quitting removes the folders it knows of; one made after that goes at once.
  if (!live_runs::add_folder(made)) {
    std::error_code ec;
    std::filesystem::remove(made, ec);
    return fail("The agent is quitting");
  }
  return TempFolder(std::move(made));
}

// Clearing the source's path makes its destructor skip removal, so only one guard removes the
// folder.
TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  live_runs::remove_folder(path_);
}

}  // namespace sorvane
