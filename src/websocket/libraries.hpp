#pragma once
// The model-library listing for a page's netlist editor.

#include <boost/asio/awaitable.hpp>

#include "protocol/messages.hpp"

namespace sorvane {

boost::asio::awaitable<protocol::ListLibrariesResponse> handle_list_libraries(
    const protocol::ListLibrariesRequest& request);

}  // namespace sorvane
