/*
 * Brings one labelled window to the user through its widget pointer. Both calls fail when that
 * pointer is null and otherwise just return success.
 */
#include "main/shell/window.hpp"

#include <QWidget>

namespace sorvane::shell {

Result<Ok> Window::show() {
  if (!widget_) return fail("the window is gone");
  if (widget_->isMinimized()) widget_->showNormal();
  widget_->show();
  widget_->raise();
  widget_->activateWindow();
  return Ok{};
}

Result<Ok> Window::set_focus() {
  if (!widget_) return fail("the window is gone");
  // A minimised or hidden window is left untouched, and the call still reports success.
  if (widget_->isMinimized() || !widget_->isVisible()) return Ok{};
  widget_->raise();
  widget_->activateWindow();
  return Ok{};
}

}  // namespace sorvane::shell
