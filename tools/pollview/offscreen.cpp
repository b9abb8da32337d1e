// Pollview's window where there is no display to show it: started as the
// program starts, Go pressed, left polling for some seconds, then written to
// a PNG file, and the channels it shows printed. Run with
// QT_QPA_PLATFORM=offscreen; arguments: seconds (default 5) and the PNG
// file (default pollview.png). A window that asks the user something (the
// device selection, a message box) is written instead and closed.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

#include "mainform.h"
#include "toolkit.h"

namespace {

// How long past the time asked the window may take to show its first poll.
constexpr qint64 kFirstPollGraceMs = 60'000;

// Writes the window on top (a modal one if open) and closes what asks.
bool Snapshot(QWidget* main, const QString& png) {
  QWidget* modal = QApplication::activeModalWidget();
  QWidget* shown = modal != nullptr ? modal : main;
  const bool saved = shown != nullptr && shown->grab().save(png);
  if (modal != nullptr) {
    const auto* box = qobject_cast<QMessageBox*>(modal);
    std::printf("%s: %s\n", qPrintable(modal->windowTitle()),
                qPrintable(box != nullptr ? box->text() : QStringLiteral("left open")));
    modal->close();
  }
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  tools::UseFixedLocale();
  const QStringList args = QCoreApplication::arguments();
  const int seconds = args.size() > 1 ? args[1].toInt() : 5;
  const QString png = QDir::current().absoluteFilePath(args.size() > 2 ? args[2] : "pollview.png");
  bool saved = false;
  pollview::TMainForm* form = nullptr;
  QStringList shown;
  // The window is written once the time is up and it shows a poll's
  // values: on a busy machine the first poll may come later than that.
  const auto polled = [&] {
    if (form == nullptr || QApplication::activeModalWidget() != nullptr) return true;
    for (QLabel* label : form->VoltLabel)
      if (!label->isHidden() && !label->text().isEmpty()) return true;
    return false;
  };
  QTimer check;
  QElapsedTimer sinceDue;
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (!sinceDue.isValid()) sinceDue.start();
    if (!polled() && sinceDue.elapsed() < kFirstPollGraceMs) return;
    check.stop();
    if (form != nullptr)
      for (QLabel* label : form->VoltLabel)
        if (!label->isHidden()) shown << label->text();
    saved = Snapshot(form, png);
    QCoreApplication::quit();
  });
  QTimer::singleShot(seconds * 1000, [&] { check.start(50); });
  pollview::TMainForm window;
  if (window.Terminated()) {
    std::printf("No board Pollview works with%s\n",
                saved ? qPrintable(", the device selection: " + png) : "");
    return 1;
  }
  form = &window;
  window.show();
  QTimer::singleShot(0, window.GoButton, &QPushButton::click);
  QApplication::exec();
  if (!saved) {
    std::fprintf(stderr, "Could not write %s\n", qPrintable(png));
    return 1;
  }
  std::printf("Pollview polled for %d s; its window then showed:\n", seconds);
  for (const QString& text : shown) std::printf("  %s\n", qPrintable(text));
  std::printf("Its window: %s\n", qPrintable(png));
  return 0;
}
