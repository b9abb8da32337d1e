// Trimset where there is no display to show it: started as the program
// starts, then walked through its pages by keys, as a user at the keyboard:
// the expected offset and gain voltages and the table file's name typed
// where the focus is, each page written to a PNG, and Return pressed, which
// on the last page is Finish and saves the table file when the board keeps
// tables. What the pages showed is printed. Run with
// QT_QPA_PLATFORM=offscreen; arguments: the expected offset and gain
// voltages (default 0 and 9.5) and the folder for the PNGs and the table
// file trimset.bin (default the current one; made when missing). A window
// that asks the user something (the device selection, a message box) is
// printed and closed.
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>

#include "mainform.h"
#include "toolkit.h"

namespace {

const char* const PageFiles[] = {"overview", "range", "offset", "gain", "confirm", "save"};

void CloseModals() {
  QWidget* modal = QApplication::activeModalWidget();
  if (modal == nullptr) return;
  const auto* box = qobject_cast<QMessageBox*>(modal);
  std::printf("%s: %s\n", qPrintable(modal->windowTitle()),
              qPrintable(box != nullptr ? box->text() : QStringLiteral("closed")));
  modal->close();
}

// A key pressed where the window's focus is (the window itself when no
// widget has it); `text` is what it types.
void Press(QWidget& form, int key, const QString& text = {}) {
  QWidget* target = form.focusWidget() != nullptr ? form.focusWidget() : &form;
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(target, &press);
  QCoreApplication::sendEvent(target, &release);
}

void Type(QWidget& form, const QString& text) {
  for (const QChar c : text) Press(form, Qt::Key_unknown, c);
}

// Shows each page in turn, types the expected values and the file name,
// presses Return.
void Walk(trimset::TMainForm& form, const QString& offset, const QString& gain, const QDir& out) {
  for (int page = 0; page <= trimset::TMainForm::SavePage; ++page) {
    if (form.MainPages->currentIndex() != page) {
      std::printf("Sent back to page %d\n", form.MainPages->currentIndex() + 1);
      return;
    }
    if (page == trimset::TMainForm::OffsetPage) Type(form, offset);
    if (page == trimset::TMainForm::GainPage) Type(form, gain);
    if (page == trimset::TMainForm::SavePage && form.TableFile())
      Type(form, QDir::toNativeSeparators(out.filePath(QStringLiteral("trimset.bin"))));
    const QString png = out.filePath(QStringLiteral("trimset_%1.png").arg(QLatin1String(PageFiles[page])));
    std::printf("Page %d (%s): %s\n", page + 1, qPrintable(form.MainPages->tabText(page)),
                form.grab().save(png) ? qPrintable(png) : "could not write its PNG");
    if (page == trimset::TMainForm::OffsetPage)
      std::printf("  reading %s V, expected %s V\n", qPrintable(form.OffsetObservedEdit->text()),
                  qPrintable(offset));
    if (page == trimset::TMainForm::GainPage)
      std::printf("  reading %s V, expected %s V\n", qPrintable(form.GainObservedEdit->text()),
                  qPrintable(gain));
    if (page == trimset::TMainForm::ConfirmPage)
      std::printf("  reading %s V\n", qPrintable(form.ConfirmObservedEdit->text()));
    if (page == trimset::TMainForm::SavePage) {
      std::printf("  %s\n", qPrintable(form.FuncMemo->toPlainText()));
      if (form.TableFile()) std::printf("  table file: %s\n", qPrintable(form.CalFileEdit->text()));
    }
    Press(form, Qt::Key_Return);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  tools::UseFixedLocale();
  const QStringList args = QCoreApplication::arguments();
  const QString offset = args.size() > 1 ? args[1] : QStringLiteral("0");
  const QString gain = args.size() > 2 ? args[2] : QStringLiteral("9.5");
  const QString folder = args.size() > 3 ? args[3] : QStringLiteral(".");
  const QDir out(QDir::cleanPath(QDir::current().absoluteFilePath(folder)));
  if (!out.mkpath(QStringLiteral("."))) {
    std::printf("Cannot make the folder %s\n", qPrintable(out.path()));
    return 1;
  }
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, CloseModals);
  closer.start(50);
  trimset::TMainForm form;
  if (form.Terminated()) {
    std::printf("No board Trimset works with\n");
    return 1;
  }
  form.show();
  QTimer::singleShot(0, [&] {
    Walk(form, offset, gain, out);
    if (form.isVisible()) {
      std::printf("Trimset did not finish\n");
      QCoreApplication::exit(1);
    }
  });
  return QApplication::exec();
}
