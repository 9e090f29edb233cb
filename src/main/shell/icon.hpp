#pragma once
// The embedded RGBA images as Qt icons.

#include <QIcon>

#include "main/shell/context.hpp"

namespace sorvane::shell {

// A deep copy: the icon does not point into the embedded pixels.
QIcon icon_from_rgba(const RgbaImage& image);

}  // namespace sorvane::shell
