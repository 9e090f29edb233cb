#pragma once
// The program's configuration for the desktop shell.

#include "core/result.hpp"
#include "main/shell/context.hpp"

namespace sorvane {

Result<shell::Context> build_app_context();

}  // namespace sorvane
