/*
 * Answers a list-libraries request by walking the chosen simulator's library folders on the
 * blocking pool. It gathers library names into one sorted list without duplicates and replies with
 * that list and the primary folder's display path. Only the exact text "ngspice" picks ngspice;
 * any other text takes the LTspice branch.
 */
#include "websocket/libraries.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "simulator/discovery/library_files.hpp"
#include "simulator/discovery/simulators.hpp"
#include "simulator/paths.hpp"

namespace sorvane {

namespace asio = boost::asio;

asio::awaitable<protocol::ListLibrariesResponse> handle_list_libraries(const protocol::ListLibrariesRequest& request) {
  const std::string simulator = one_line(request.simulator);
  log::websocket().info("Listing available libraries for {}", simulator);
  std::vector<std::string> names;
  std::optional<std::filesystem::path> primary;
  // The folder walks (and any `which` child) block, so they run on the blocking pool.
  co_await run_blocking([&] {
    if (request.simulator == "ngspice") {
      primary = find_ngspice_library_dir();
      // For ngspice every folder found is walked; `primary` only sets the reported path.
      for (const auto& folder : find_ngspice_library_dirs()) collect_ngspice_libraries(folder, names, 0);
    } else {
      primary = find_ltspice_library_dir();
      if (primary) collect_ltspice_libraries(*primary, names, 0);
    }
    std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
    // std::unique drops only adjacent repeats, so it must come after the sort; a name found in two
    // folders is then listed once.
    names.erase(std::unique(names.begin(), names.end()), names.end());
  });
  log::websocket().info("Found {} libraries for {}", names.size(), simulator);

  protocol::ListLibrariesResponse reply;
  reply.success = true;
  reply.libraries = std::move(names);
  // With no primary folder, lib_path stays unset while success is still true.
  if (primary) reply.lib_path = display_path(*primary);
  co_return reply;
}

}  // namespace sorvane
