#include "main/shell/scheme.hpp"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "core/logging.hpp"
#include "main/shell/assets.hpp"

namespace sorvane::shell {

void register_scheme() {
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

std::string page_url(const std::string& page) {
  return std::string(kScheme) + "://localhost/" + (page.starts_with('/') ? page.substr(1) : page);
}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  std::string path = job->requestUrl().path().toStdString();
  if (path.empty() || path == "/") path = "/index.html";
  auto it = pages_.find(path);
  if (it == pages_.end()) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto body = brotli_decompress(it->second.brotli);
  if (!body) {
    log::agent().error("Cannot serve {}: {}", path, body.error());
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray::fromStdString(*body));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(it->second.mime_type), buffer);
}

}  // namespace sorvane::shell
