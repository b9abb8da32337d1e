// Romwipe's window (TForm1): finds the only attached USB board, shows its
// name, serial number and boot mode, and overwrites the checked regions of
// its 8 KB EEPROM with zeros.
//
// At start, while no single board is found, a message box offers Retry
// (close every slot, rescan, look again) or Cancel (end the program before
// its window shows). An erase stops at the first request the board refuses
// and shows its code in place of "Done.".
#pragma once
#include <QDialog>
#include <QMessageBox>

#include <cstdint>

#include "kelbuslink.h"

class QCheckBox;
class QPlainTextEdit;
class QPushButton;

namespace romwipe {

// The character of the low four bits of `b`: "0"-"9", "A"-"F".
QChar HexNibble(uint8_t b);
// Sixteen upper-case hex digits in four groups joined by "-".
QString FormatSerial(uint64_t serial);
// The boot mode that EEPROM byte 0 selects.
QString EepromModeText(uint8_t byte0);

// What the start-up says when ResolveDeviceIndex gives no board.
struct TNotFound {
  QString text;
  QString caption;
};
TNotFound NotFoundBox(uint32_t error);

// A message box with no owner window; the button pressed.
QMessageBox::StandardButton ShowMessageBox(const QString& text, const QString& caption,
                                           QMessageBox::StandardButtons buttons);

struct TRegion;

// The program's record of its board (not the library's record of the name).
struct TDeviceData {
  int32_t index = -1;
  QString name;
  QString serialText;
  QString modeText;
};

class TForm1 : public QDialog {
  Q_OBJECT
 public:
  explicit TForm1(TCloseEntry closeEntry);

  // The user gave up at start: nothing was set up and the window must not show.
  bool Terminated() const { return terminated_; }
  const TDeviceData& Device() const { return device_; }

  QPlainTextEdit* DeviceMemo;
  QCheckBox* PNPCheck;
  QCheckBox* FirmCheck;
  QCheckBox* SNCheck;
  QCheckBox* UserCheck;
  QPushButton* Button1;
  QPushButton* Button2;

 private:
  void FormCreate();
  void ShowDevice();
  void Button1Click();
  uint32_t EraseChecked();
  // The progress line, then the region's erase.
  uint32_t Erase(const TRegion& region);
  uint32_t EraseRegion(uint16_t address, uint16_t length);
  uint32_t WriteEeprom(uint16_t address, uint32_t size, uint8_t* data);
  void SetModeText(uint8_t byte0);
  void AddLine(const QString& line);
  void ReplaceLine(int number, const QString& line);

  TCloseEntry close_;
  TDeviceData device_;
  bool terminated_ = false;
};

}  // namespace romwipe
