#pragma once
// The command bridge: one QObject per window, published to its page over
// QWebChannel. The page's global object (see bridge_page_script) calls invoke
// and gets its answer back through the answered signal, matched by id.

#include <mutex>
#include <string>

#include <QObject>
#include <QString>

#include "main/shell/app.hpp"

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
  Bridge(App& app, std::string window, QString key, QObject* parent = nullptr);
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
  std::shared_ptr<Invoke::Responder> responder_;
};

// qwebchannel.js followed by the script that defines window.__SORVANE__.
QString bridge_page_script(const QString& key);

}  // namespace sorvane::shell
