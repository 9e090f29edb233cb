#pragma once
// The start-up detection task: finds both simulators and stores their paths.

#include <boost/asio/awaitable.hpp>

#include "core/app_state.hpp"

namespace sorvane {

boost::asio::awaitable<void> detect_simulators(SharedAppState state);

}  // namespace sorvane
