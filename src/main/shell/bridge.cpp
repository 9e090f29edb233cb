/*
 * Connects a page's script to App::dispatch over a Qt web channel and carries the answers back.
 * install_bridge registers one Bridge per page and injects a script that defines
 * window.__SORVANE__.invoke. Each call carries a key and an id. Bridge::invoke checks the page
 * address and the key, then hands the call to the app together with a shared Responder. Invoke
 * answers through that Responder from any thread by queuing deliver on the Bridge, which emits
 * answered so the page script can settle the matching promise.
 */
#include "main/shell/bridge.hpp"

#include <QFile>
#include <QMetaObject>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "main/shell/scheme.hpp"

namespace sorvane::shell {

Invoke::Invoke(App& app, std::string window, std::string command, std::string args_json,
               std::shared_ptr<Responder> responder, int id)
    : app_(&app),
      window_(std::move(window)),
      command_(std::move(command)),
      args_json_(std::move(args_json)),
      responder_(std::move(responder)),
      id_(id) {}

Invoke::~Invoke() {
  // A call dropped unanswered would leave the page's promise pending for ever.
  if (responder_) answer(false, "command " + command_ + " was dropped without an answer");
}

void Invoke::resolve_json(std::string json) { answer(true, std::move(json)); }
void Invoke::reject(std::string error) { answer(false, std::move(error)); }

void Invoke::answer(bool ok, std::string payload) {
  // Moving the responder out makes the answer happen at most once; a later call, or the destructor
  // after an answer, finds it empty.
  auto responder = std::move(responder_);
  if (!responder) return;
  // The lock is held until the post is queued, so ~Bridge cannot clear the pointer between this
  // check and invokeMethod.
  std::lock_guard lock(responder->mutex);
  if (!responder->bridge) return;
  QString text = QString::fromStdString(payload);
  QMetaObject::invokeMethod(
      responder->bridge, [bridge = responder->bridge, id = id_, ok, text] { bridge->deliver(id, ok, text); },
      Qt::QueuedConnection);
}

Bridge::Bridge(App& app, std::string window, QString key, QWebEnginePage* page, QObject* parent)
    : QObject(parent),
      app_(app),
      window_(std::move(window)),
      key_(std::move(key)),
      page_(page),
      responder_(std::make_shared<Invoke::Responder>()) {
  // Invokes may outlive the Bridge; they reach it through this pointer until ~Bridge sets it to
  // null.
  responder_->bridge = this;
}

Bridge::~Bridge() {
  std::lock_guard lock(responder_->mutex);
  responder_->bridge = nullptr;
}

void Bridge::invoke(const QString& key, int id, const QString& command, const QString& args_json) {
  // The channel's transport reaches whatever document the page shows.
  if (!page_ || !is_embedded_url(page_->url())) {
    emit answered(id, false, QString::fromLatin1(kForeignCallError));
    return;
  }
  // The expected key is the same one that bridge_page_script placed in this page's script.
  if (key != key_) {
    emit answered(id, false, QStringLiteral("invalid invoke key"));
    return;
  }
  // Only calls that pass both checks get the shared responder; the two rejects above emit
  // directly, with no Invoke.
  app_.dispatch(window_, id, command.toStdString(), args_json.toStdString(), responder_);
}

// Reached through the queued call posted in Invoke::answer.
void Bridge::deliver(int id, bool ok, const QString& payload) { emit answered(id, ok, payload); }

QString bridge_page_script(const QString& key) {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString channel_js;
  // If the resource cannot be opened, channel_js stays empty and only the script below is
  // returned.
  if (file.open(QIODevice::ReadOnly)) channel_js = QString::fromUtf8(file.readAll());
  // The key stays inside the closure; the page sees only invoke().
  QString script = QStringLiteral(R"JS(
(function () {
  "use strict";
  if (window.__SORVANE__) return;
  const key = "%1";
  const pending = new Map();
  let next = 1;
  const ready = new Promise(function (resolve) {
    function connect() {
      if (typeof qt === "undefined" || !qt.webChannelTransport) {
        setTimeout(connect, 10);
        return;
      }
      new QWebChannel(qt.webChannelTransport, function (channel) {
        const bridge = channel.objects.sorvane;
        bridge.answered.connect(function (id, ok, payload) {
          const call = pending.get(id);
          if (!call) return;
          pending.delete(id);
          if (!ok) {
            call.reject(payload);
            return;
          }
          let value;
          try {
            value = JSON.parse(payload);
          } catch (e) {
            call.reject(String(e));
            return;
          }
          call.resolve(value);
        });
        resolve(bridge);
      });
    }
    connect();
  });
  const api = Object.freeze({
    invoke: function (command, args) {
      return ready.then(function (bridge) {
        return new Promise(function (resolve, reject) {
          const id = next++;
          pending.set(id, { resolve: resolve, reject: reject });
          bridge.invoke(key, id, String(command), JSON.stringify(args === undefined ? {} : args));
        });
      });
    },
  });
  Object.defineProperty(window, "__SORVANE__", { value: api, writable: false, configurable: false });
})();
)JS")
                       .arg(key);
  // The channel library comes first so that QWebChannel is defined when the closure runs; ids
  // start at 1 and match answers to pending promises.
  return channel_js + script;
}

void install_bridge(QWebEnginePage& page, App& app, const std::string& window, const QString& key,
                    bool global_page_interface, const std::vector<Plugin>& plugins) {
  // The page owns the channel and the channel owns the Bridge, so both are destroyed with the
  // page.
  auto* channel = new QWebChannel(&page);
  channel->registerObject(QStringLiteral("sorvane"), new Bridge(app, window, key, &page, channel));
  page.setWebChannel(channel);

  // The engine runs a script only in documents whose address matches its
  // @include pattern, so no other document ever sees the key.
  const QString only_embedded = QStringLiteral("// ==UserScript==\n// @include %1*\n// ==/UserScript==\n")
                                    .arg(QString::fromStdString(page_url("")));
  auto add_script = [&](const QString& name, const QString& source) {
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(only_embedded + source);
    // Injected at document creation, so invoke exists before the page's own scripts run;
    // sub-frames are skipped.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page.scripts().insert(script);
  };
  if (global_page_interface) add_script(QStringLiteral("sorvane-bridge"), bridge_page_script(key));
  // Plugin scripts get the same address filter, named by the plugin name with the sorvane- prefix.
  for (const auto& plugin : plugins)
    add_script(QString::fromStdString("sorvane-" + plugin.name), QString::fromStdString(plugin.page_script));
}

}  // namespace sorvane::shell
