// A small window that starts a drag of one address when it is pressed, as a
// file manager or a browser's address bar would, and prints how the drop
// ended: "dropped: none" when the target refused it.
//
// usage: sorvane-drag-source URL X Y

#include <cstdio>

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>

namespace {

class Source : public QWidget {
 public:
  explicit Source(QUrl url) : url_(std::move(url)) {
    setWindowTitle(QStringLiteral("drag source"));
    resize(120, 120);
  }

 protected:
  void mousePressEvent(QMouseEvent*) override {
    auto* data = new QMimeData;
    data->setUrls({url_});
    data->setText(url_.toString());
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    Qt::DropAction done = drag->exec(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::CopyAction);
    std::printf("dropped: %s\n", done == Qt::IgnoreAction ? "none" : "accepted");
    std::fflush(stdout);
    QTimer::singleShot(0, qApp, &QApplication::quit);
  }

 private:
  QUrl url_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL X Y\n", argv[0]);
    return 2;
  }
  Source source(QUrl(QString::fromLocal8Bit(argv[1])));
  source.move(QString::fromLatin1(argv[2]).toInt(), QString::fromLatin1(argv[3]).toInt());
  source.show();
  return app.exec();
}
