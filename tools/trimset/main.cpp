// Trimset: calibrates channel 0 of a USB analog-input board and saves the
// calibration table file.
#include <QApplication>

#include "mainform.h"
#include "toolkit.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  tools::UseFixedLocale();
  trimset::TMainForm form;
  // Closing the device selection ends the program before its window shows.
  if (form.Terminated()) return 0;
  form.show();
  return QApplication::exec();
}
