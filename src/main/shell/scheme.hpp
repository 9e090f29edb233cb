#pragma once
// Serves the embedded pages under sorvane://localhost/, decompressed on request.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <QWebEngineUrlSchemeHandler>

#include "main/shell/context.hpp"

class QUrl;

namespace sorvane::shell {

inline constexpr const char* kScheme = "sorvane";

// Must run before the QApplication exists.
void register_scheme();

// The address a window uses for one of the embedded pages.
std::string page_url(const std::string& page);

// Whether an address lies beneath sorvane://localhost/, where the embedded
// pages are served: the only documents a window may show.
bool is_embedded_url(const QUrl& url);

// An HTML document with the policy as its first element inside <head>, so it
// governs everything the document holds.
std::string with_content_security_policy(std::string html, std::string_view policy);

class SchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  SchemeHandler(const std::map<std::string, EmbeddedPage>& pages, std::optional<std::string> content_security_policy,
                QObject* parent = nullptr)
      : QWebEngineUrlSchemeHandler(parent), pages_(pages), policy_(std::move(content_security_policy)) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const std::map<std::string, EmbeddedPage>& pages_;
  std::optional<std::string> policy_;
};

}  // namespace sorvane::shell
