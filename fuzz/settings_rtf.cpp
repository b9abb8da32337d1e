// Settings: rich text (RTF) loaded into the help window's document.
#include <QGuiApplication>
#include <QTextDocument>

#include "richtext.h"
#include "support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Fonts and documents need the application; no window is ever shown.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "fuzz_settings_rtf";
  static char* argv[] = {name, nullptr};
  static QGuiApplication app(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QTextDocument document;
  setup::LoadRtf(document,
                 QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  // Every character shown comes from at least one byte of the text.
  kelfuzz::Require(static_cast<size_t>(document.characterCount()) <= size + 1,
                   "no more characters than the text has bytes");
  return 0;
}
