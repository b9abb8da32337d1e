// Uninstall: removes the board family's installed packages by their install
// logs and, once all are gone, can sweep the drivers' files from the Windows
// folder. "/REM=<percent-encoded package name>" or "/REM=*" picks packages
// and runs the removal as soon as the window shows.
#include <QApplication>

#include "deinstform.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  uninstall::TDeInstForm form(QCoreApplication::arguments());
  QObject::connect(&form, &QDialog::finished, &app, &QCoreApplication::quit);
  form.show();
  return QApplication::exec();
}
