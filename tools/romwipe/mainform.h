// Romwipe's window (TForm1): finds the only attached USB board, shows its
// name, serial number and boot mode, and overwrites the checked regions of
// its 8 KB EEPROM with zeros.
//
// At start, while no single board is found, a message box offers Retry
// (close every slot, rescan, look again) or Cancel (end the program before
// its window shows). An erase stops at the first request the board refuses
// and shows its code in place of "Done.".
//
// The erase runs on a thread of the window's own, so the window keeps
// painting and answering while the board writes: that thread tells the
// window what it has done through a queue under a lock and a posted event,
// and the window shows it. Erase stays disabled until the erase has ended,
// a close asked for meanwhile waits for that end, and destroying the window
// waits for it too.
#pragma once
#include <QDialog>
#include <QMessageBox>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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
class TEraseThread;

// What the erase thread reports to the window, in order.
struct TEraseNews {
  enum TKind { Progress, ModeSet, SerialErased, Ended } kind;
  // Progress: the region; ModeSet: the boot byte; Ended: 0 or the error.
  uint32_t value = 0;
};

// The regions chosen when the erase began, and whether the board then
// booted its firmware.
struct TEraseChoice {
  bool pnp, firmware, serial, user;
  bool firmwareBoot;
};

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
  ~TForm1() override;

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

  // A close (Close, Escape, the window's close box) during an erase waits
  // until the erase has ended.
  void reject() override;

 protected:
  bool event(QEvent* e) override;

 private:
  void FormCreate();
  void ShowDevice();
  void Button1Click();
  // On the erase thread.
  uint32_t EraseChecked(const TEraseChoice& choice);
  uint32_t Erase(uint32_t region);
  uint32_t EraseRegion(uint16_t address, uint16_t length);
  uint32_t WriteEeprom(uint16_t address, uint32_t size, uint8_t* data);
  void Tell(TEraseNews news);
  // On the window thread.
  void ShowNews();
  void EraseEnded(uint32_t result);
  void SetModeText(uint8_t byte0);
  void AddLine(const QString& line);
  void ReplaceLine(int number, const QString& line);

  TCloseEntry close_;
  TDeviceData device_;
  bool terminated_ = false;
  bool erasing_ = false;
  bool closePending_ = false;
  std::mutex newsLock_;
  std::vector<TEraseNews> news_;
  // Last, so it is gone before what its thread uses.
  std::unique_ptr<TEraseThread> eraser_;
};

}  // namespace romwipe
