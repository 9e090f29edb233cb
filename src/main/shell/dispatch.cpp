// Calls from the pages: the shell's own operations under their permissions
// (only "shell:open" exists), everything else to the program's handler.

#include <algorithm>

#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include "main/shell/app.hpp"

namespace sorvane::shell {
namespace {

// A permission holds only when one single capability lists both the window and the permission.
// Having the window in one entry and the permission in another does not count.
bool granted(const std::vector<Capability>& capabilities, const std::string& window, const std::string& permission) {
  return std::any_of(capabilities.begin(), capabilities.end(), [&](const Capability& cap) {
    return std::find(cap.windows.begin(), cap.windows.end(), window) != cap.windows.end() &&
           std::find(cap.permissions.begin(), cap.permissions.end(), permission) != cap.permissions.end();
  });
}

}  // namespace

std::string command_not_found_error(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string state_not_managed_error(std::string_view parameter, std::string_view command) {
  return "state not managed for field `" + std::string(parameter) + "` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

void App::dispatch(const std::string& window, int id, std::string command, std::string args_json,
                   std::shared_ptr<Invoke::Responder> responder) {
  // The Invoke takes the responder, so the answer travels back through it. Each branch below
  // either resolves or rejects the call itself, or passes it to the program's handler.
  Invoke call(*this, window, std::move(command), std::move(args_json), std::move(responder), id);
  const std::string& name = call.command();

  // "shell:" commands never reach the program's handler. Only the open permission is known, and it
  // needs both a capability naming this window and the opener_open setting.
  if (name.starts_with("shell:")) {
    if (name != kOpenPermission) {
      call.reject(command_not_found_error(name));
      return;
    }
    if (!granted(context_.capabilities, window, name) || !context_.opener_open) {
      call.reject(name + " not allowed on window \"" + window + "\"");
      return;
    }
    // A body that is not JSON, or has no string "url", gives an empty address. An empty address
    // fails the scope check below.
    auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(call.args_json()));
    std::string url = doc.object().value(QStringLiteral("url")).toString().toStdString();
    if (!url_in_open_scope(url)) {
      call.reject("not allowed to open the address \"" + url + "\"");
      return;
    }
    if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url)))) {
      call.reject("cannot open the address \"" + url + "\"");
      return;
    }
    call.resolve_json("null");
    return;
  }

  // A handler returning false, like having no handler at all, answers with the same not-found
  // error.
  if (!invoke_handler_ || !invoke_handler_(call)) call.reject(command_not_found_error(call.command()));
}

}  // namespace sorvane::shell
