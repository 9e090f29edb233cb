/*
 * Serves the embedded pages to the web engine under the registered scheme. A request's path
 * selects an entry in the page map, and its brotli body is decompressed. HTML also gets a
 * Content-Security-Policy meta tag when a policy is set. The bytes are replied from a buffer owned
 * by the job. register_scheme, page_url and is_embedded_url keep the addresses that windows load
 * and those recognised as embedded in one form.
 */
#include "main/shell/scheme.hpp"

#include <cctype>

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "main/shell/assets.hpp"

namespace sorvane::shell {
namespace {

// Where the policy goes: just inside <head>; without one, after the doctype
// (the parser then opens the head for it); else at the very start.
std::size_t policy_position(std::string_view html) {
  // Visits every '<' looking for a case-insensitive "<head". For "<html><head lang=x>", the result
  // is the index just past "lang=x>".
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    if (!starts_with_ascii_nocase(html.substr(at), "<head")) continue;
    std::size_t after = at + 5;  // "<header>" and the like are not the head
    // A "<head" at the very end has no tag to close, so the search stops and falls back to the
    // doctype.
    if (after >= html.size()) break;
    const char next = html[after];
    if (next != '>' && next != '/' && !std::isspace(static_cast<unsigned char>(next))) continue;
    std::size_t close = html.find('>', after);
    if (close != std::string_view::npos) return close + 1;
  }
  // Without a head, the doctype must be the first non-blank text. Otherwise the meta goes at
  // offset 0.
  std::size_t start = html.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && starts_with_ascii_nocase(html.substr(start), "<!doctype")) {
    std::size_t close = html.find('>', start);
    if (close != std::string_view::npos) return close + 1;
  }
  return 0;
}

// Escapes each character that could end the double-quoted content attribute or start markup. It
// works one character at a time, so an '&' in the policy is never escaped twice.
std::string attribute_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void register_scheme() {
  QWebEngineUrlScheme scheme(kScheme);
  // Host syntax gives these addresses a host part, localhost. SecureScheme makes the pages count
  // as secure contexts.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

std::string page_url(const std::string& page) {
  return std::string(kScheme) + "://localhost/" + (page.starts_with('/') ? page.substr(1) : page);
}

bool is_embedded_url(const QUrl& url) {
  // Any other host, any explicit port, and any user info all make the address foreign.
  return url.isValid() && url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String("localhost") &&
         url.port() == -1 && url.userInfo().isEmpty();
}

std::string with_content_security_policy(std::string html, std::string_view policy) {
  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute_text(policy) + "\">";
  html.insert(policy_position(html), meta);
  return html;
}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  std::string path = job->requestUrl().path().toStdString();
  // An empty path or "/" serves "/index.html". Any other path must match a map key exactly,
  // leading slash included.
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
  // Only entries whose MIME type is exactly "text/html" receive the policy.
  if (policy_ && it->second.mime_type == "text/html") *body = with_content_security_policy(std::move(*body), *policy_);
  // The buffer is parented to the job, so it lives as long as the job that reads from it.
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray::fromStdString(*body));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(it->second.mime_type), buffer);
}

}  // namespace sorvane::shell
