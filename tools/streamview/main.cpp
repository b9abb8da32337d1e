// Streamview: sixteen analog inputs of a USB board, streamed continuously.
#include <QApplication>

#include "mainform.h"
#include "toolkit.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  tools::UseFixedLocale();
  streamview::TMainForm form;
  // Closing the device selection ends the program before its window shows.
  if (form.Terminated()) return 0;
  form.show();
  return QApplication::exec();
}
