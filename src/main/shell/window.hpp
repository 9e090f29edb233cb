#pragma once
// A window of the application, looked up by label.

#include <string>

#include "core/result.hpp"

class QWidget;

namespace sorvane::shell {

// Only valid while the window exists; the handle itself does not keep it
// alive. Used on the Qt thread only.
class Window {
 public:
  Window(QWidget* widget, std::string label) : widget_(widget), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  // Visible, raised and active, restored first when minimised.
  Result<Ok> show();
  // Raised and active, unless it is minimised or hidden.
  Result<Ok> set_focus();
  QWidget* widget() const { return widget_; }

 private:
  QWidget* widget_;
  std::string label_;
};

}  // namespace sorvane::shell
