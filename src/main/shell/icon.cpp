/*
 * Wraps the embedded bytes in a QImage without copying, using a stride of width × 4. It then
 * copies them before making the pixmap.
 */
#include "main/shell/icon.hpp"

#include <QImage>
#include <QPixmap>

namespace sorvane::shell {

QIcon icon_from_rgba(const RgbaImage& image) {
  QImage img(image.rgba.data(), static_cast<int>(image.width), static_cast<int>(image.height),
             static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(img.copy()));
}

}  // namespace sorvane::shell
