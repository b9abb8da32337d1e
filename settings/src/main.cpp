// Settings: the board setup guide.
#include <QApplication>

#include "mainform.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Settings"));
  // The application font is set before the main form exists, so widgets created afterwards start
  // from it.
  QApplication::setFont(setup::FormFont());
  setup::TMainForm form;
  form.showMaximized();
  return QApplication::exec();
}
