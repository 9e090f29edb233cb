/*
 * Gives each test a fresh folder made by TempFolder::create with a fixed prefix; a failed creation
 * is thrown as a runtime_error carrying the error text. Removal is left to the TempFolder member.
 * The destructor body runs before that member is destroyed and adds owner read, write and execute
 * to every entry so the removal can enter and delete them. write joins a relative path onto the
 * folder, creates the parents, writes the bytes, and can make the file executable.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <stdexcept>

namespace sorvane::test {

namespace {

TempFolder made(std::string_view prefix) {
  auto folder = TempFolder::create(prefix);
  if (!folder) throw std::runtime_error(folder.error());
  return std::move(*folder);
}

}  // namespace

TempDir::TempDir() : folder_(made("sorvane-test-")) {}

TempDir::~TempDir() {
  // With an error_code nothing here throws from a destructor; the walk stops at the first error.
  std::error_code ec;
  // Undo permission changes made by a test so that the folder's removal takes everything.
  for (auto it = std::filesystem::recursive_directory_iterator(path(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // nofollow changes a symlink itself, never the file it points to, which may lie outside the
    // folder.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ec);
  }
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view content, bool executable) const {
  auto p = path() / relative;
  std::filesystem::create_directories(p.parent_path());
  {
    std::ofstream f(p, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  if (executable) {
    // Without perm_options this replaces the mode: owner_all | group_read | group_exec is 0700 |
    // 0040 | 0010 = 0750.
    std::filesystem::permissions(
        p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec);
  }
  return p;
}

}  // namespace sorvane::test
