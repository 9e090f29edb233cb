#pragma once
// Serves the embedded pages under sorvane://localhost/, decompressed on request.

#include <map>
#include <string>

#include <QWebEngineUrlSchemeHandler>

#include "main/shell/context.hpp"

namespace sorvane::shell {

inline constexpr const char* kScheme = "sorvane";

// Must run before the QApplication exists.
void register_scheme();

// The address a window uses for one of the embedded pages.
std::string page_url(const std::string& page);

class SchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  SchemeHandler(const std::map<std::string, EmbeddedPage>& pages, QObject* parent = nullptr)
      : QWebEngineUrlSchemeHandler(parent), pages_(pages) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const std::map<std::string, EmbeddedPage>& pages_;
};

}  // namespace sorvane::shell
