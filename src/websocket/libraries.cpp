#include "websocket/libraries.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "simulator/discovery.hpp"
#include "simulator/library_files.hpp"

namespace sorvane {

namespace asio = boost::asio;

asio::awaitable<protocol::ListLibrariesResponse> handle_list_libraries(const protocol::ListLibrariesRequest& request) {
  log::websocket().info("Listing available libraries for {}", request.simulator);
  std::vector<std::string> names;
  std::optional<std::filesystem::path> primary;
  if (request.simulator == "ngspice") {
    primary = find_ngspice_library_dir();
    for (const auto& folder : find_ngspice_library_dirs()) collect_ngspice_libraries(folder, names, 0);
  } else {
    primary = find_ltspice_library_dir();
    if (primary) collect_ltspice_libraries(*primary, names, 0);
  }
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
  names.erase(std::unique(names.begin(), names.end()), names.end());
  log::websocket().info("Found {} libraries for {}", names.size(), request.simulator);

  protocol::ListLibrariesResponse reply;
  reply.success = true;
  reply.libraries = std::move(names);
  if (primary) reply.lib_path = display_path(*primary);
  co_return reply;
}

}  // namespace sorvane
