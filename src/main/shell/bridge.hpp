#pragma once
// The command bridge: one QObject per window, published to its page over
// QWebChannel. The page's global object (see bridge_page_script) calls invoke
// and gets its answer back through the answered signal, matched by id. Only
// the embedded pages get the object, and only their calls are answered.

#include <mutex>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "main/shell/app.hpp"

class QWebEnginePage;

namespace sorvane::shell {

// Shared between a bridge and the calls it handed out, so an answer that
// arrives after the window is gone is dropped.
struct Invoke::Responder {
  std::mutex mutex;
  Bridge* bridge = nullptr;
};

class Bridge : public QObject {
  Q_OBJECT
 public:
  // `page` is the one whose documents may call; while it shows anything but
  // an embedded page, every call is refused.
  Bridge(App& app, std::string window, QString key, QWebEnginePage* page, QObject* parent = nullptr);
  ~Bridge() override;

  // Called from the page.
  Q_INVOKABLE void invoke(const QString& key, int id, const QString& command, const QString& args_json);

  // Called on the Qt thread.
  void deliver(int id, bool ok, const QString& payload);

 signals:
  void answered(int id, bool ok, const QString& payload);

 private:
  App& app_;
  std::string window_;
  QString key_;
  QPointer<QWebEnginePage> page_;
  std::shared_ptr<Invoke::Responder> responder_;
};

// The answer to a call from a document that is not an embedded page.
inline constexpr const char* kForeignCallError = "the command bridge answers only the application's own pages";

// qwebchannel.js followed by the script that defines window.__SORVANE__.
QString bridge_page_script(const QString& key);

// Publishes window `window`'s bridge to the page and injects the page scripts
// (the global object when asked for, then the plugins') into the documents of
// the embedded pages only.
void install_bridge(QWebEnginePage& page, App& app, const std::string& window, const QString& key,
                    bool global_page_interface, const std::vector<Plugin>& plugins);

}  // namespace sorvane::shell
