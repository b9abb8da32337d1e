// Romwipe: erases chosen regions of the EEPROM of the one attached USB board.
#include <QApplication>

#include "kelbuslink.h"
#include "mainform.h"
#include "toolkit.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  tools::UseFixedLocale();
  const romwipe::TKelbusLink kelbus;
  romwipe::TForm1 form(kelbus.CloseEntry());
  // The user gave up looking for a board: the program ends, its window unseen.
  if (form.Terminated()) return 0;
  QObject::connect(&form, &QDialog::finished, &app, &QCoreApplication::quit);
  form.show();
  return QApplication::exec();
}
