// Trimset where there is no display to show it: started as the program
// starts, then walked through its pages with Next, typing the expected
// offset and gain voltages, each page written to a PNG, and on the last page
// Finish pressed, which saves the table file when the board keeps tables.
// What the pages showed is printed. Run with QT_QPA_PLATFORM=offscreen;
// arguments: the expected offset and gain voltages (default 0 and 9.5) and
// the folder for the PNGs and the table file trimset.bin (default the
// current one). A window that asks the user something (the device
// selection, a message box) is printed and closed.
#include <QApplication>
#include <QDir>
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

// Shows each page in turn, types the expected values, presses Next.
void Walk(trimset::TMainForm& form, const QString& offset, const QString& gain, const QDir& out) {
  form.CalFileEdit->setText(QDir::toNativeSeparators(out.filePath(QStringLiteral("trimset.bin"))));
  for (int page = 0; page <= trimset::TMainForm::SavePage; ++page) {
    if (form.MainPages->currentIndex() != page) {
      std::printf("Sent back to page %d\n", form.MainPages->currentIndex() + 1);
      return;
    }
    if (page == trimset::TMainForm::OffsetPage) form.OffsetExpectedEdit->setText(offset);
    if (page == trimset::TMainForm::GainPage) form.GainExpectedEdit->setText(gain);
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
    form.NextButton->click();
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  tools::UseFixedLocale();
  const QStringList args = QCoreApplication::arguments();
  const QString offset = args.size() > 1 ? args[1] : QStringLiteral("0");
  const QString gain = args.size() > 2 ? args[2] : QStringLiteral("9.5");
  const QDir out(args.size() > 3 ? args[3] : QDir::currentPath());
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
