#include "mainform.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <vector>

#include "toolkit.h"

namespace romwipe {

// One erasable EEPROM region: its check box, where it lies and the memo's
// line while it is erased. Together they cover the 8 KB without gaps.
struct TRegion {
  QCheckBox* TForm1::*box;
  const char* caption;
  bool checked;
  uint16_t address;
  uint16_t length;
  const char* progress;
};

namespace {

constexpr uint8_t ReqEEPROM = 0xA2;
constexpr uint8_t BootPlain = 0xC0;
constexpr uint8_t BootFirmware = 0xC2;
constexpr uint32_t NameCapacity = 260;
constexpr uint32_t Slots = 32;
constexpr uint32_t NoSlot = 0xFFFFFFFF;
constexpr int SerialLine = 1;
constexpr int ModeLine = 2;

const TRegion Regions[] = {
    {&TForm1::PNPCheck, "&Plug && Play", false, 0x0000, 8, "Erasing P&P..."},
    {&TForm1::FirmCheck, "&Firmware (Optionally)", true, 0x0008, 7656, "Erasing Firmware..."},
    {&TForm1::SNCheck, "&Serial Number && Hashes", true, 0x1DF0, 16, "Erasing SN & Hashes..."},
    {&TForm1::UserCheck, "&User Area", true, 0x1E00, 512, "Erasing User Area..."},
};
enum { PNP, Firm, SN, User };

}  // namespace

QChar HexNibble(uint8_t b) { return QLatin1Char("0123456789ABCDEF"[b & 0xF]); }

QString FormatSerial(uint64_t serial) {
  QString text = QStringLiteral("XXXX-XXXX-XXXX-XXXX");
  for (qsizetype i = text.size() - 1; i >= 0; --i) {
    if (text[i] != QLatin1Char('X')) continue;
    text[i] = HexNibble(uint8_t(serial));
    serial >>= 4;
  }
  return text;
}

QString EepromModeText(uint8_t byte0) {
  switch (byte0) {
    case BootPlain: return QStringLiteral("C0 (plain)");
    case BootFirmware: return QStringLiteral("C2 (firmware)");
    case 0x00: return QStringLiteral("00 (erased)");
    default: {
      const QChar digits[] = {HexNibble(byte0 >> 4), HexNibble(byte0)};
      return QString(digits, 2) + QStringLiteral(" (?\?\?)");  // escaped: -Wtrigraphs
    }
  }
}

TNotFound NotFoundBox(uint32_t error) {
  switch (error) {
    case 2:
      return {QStringLiteral("No Veltrane USB devices found. Plug one in to erase it."),
              QStringLiteral("Romwipe - No Device Found")};
    case 52:
      return {QStringLiteral(
                  "Too many Veltrane USB devices found; this program only erases one at a time."),
              QStringLiteral("Romwipe - Too Many Devices")};
    default:
      return {tools::ErrorText(error) + QStringLiteral(" detecting Veltrane USB devices."),
              QStringLiteral("Romwipe - ") + tools::ErrorText(error)};
  }
}

QMessageBox::StandardButton ShowMessageBox(const QString& text, const QString& caption,
                                           QMessageBox::StandardButtons buttons) {
  QMessageBox box(QMessageBox::NoIcon, caption, text, buttons);
  return QMessageBox::StandardButton(box.exec());
}

TForm1::TForm1(TCloseEntry closeEntry)
    : DeviceMemo(new QPlainTextEdit),
      Button1(new QPushButton(QStringLiteral("Erase Checked Regions"))),
      Button2(new QPushButton(QStringLiteral("Close"))),
      close_(closeEntry) {
  setWindowTitle(QStringLiteral("Romwipe"));
  DeviceMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* controls = new QVBoxLayout;
  for (const TRegion& r : Regions) {
    QCheckBox*& box = this->*r.box;
    box = new QCheckBox(QString::fromLatin1(r.caption));
    box->setChecked(r.checked);
    controls->addWidget(box);
  }
  controls->addStretch();
  controls->addWidget(Button1);
  controls->addWidget(Button2);
  auto* all = new QHBoxLayout(this);
  all->addWidget(DeviceMemo, 1);
  all->addLayout(controls);
  resize(480, 240);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &QDialog::close);

  FormCreate();
}

// Until one board is found or the user gives up. Retry forgets every slot
// first, removed boards' included, so the rescan starts from a free table.
void TForm1::FormCreate() {
  for (;;) {
    const uint32_t slot = ResolveDeviceIndex(KELBUS_DI_ONLY);
    if (slot != NoSlot) {
      device_.index = int32_t(slot);
      ShowDevice();
      return;
    }
    const TNotFound box = NotFoundBox(GetLastError());
    if (ShowMessageBox(box.text, box.caption, QMessageBox::Retry | QMessageBox::Cancel) !=
        QMessageBox::Retry) {
      terminated_ = true;
      return;
    }
    if (close_ != nullptr)
      for (uint32_t s = 0; s < Slots; ++s) close_(s);
    GetDevices();
  }
}

// The information calls' results are not looked at: a failed read shows its
// starting value (no name, serial 0, boot byte FF).
void TForm1::ShowDevice() {
  const auto board = uint32_t(device_.index);
  char name[NameCapacity] = {};
  uint32_t nameSize = NameCapacity;
  QueryDeviceInfo(board, nullptr, &nameSize, name, nullptr, nullptr);
  device_.name = QString::fromLatin1(name, qsizetype(strnlen(name, std::min(nameSize, NameCapacity))));
  uint64_t serial = 0;
  GetDeviceSerialNumber(board, &serial);
  device_.serialText = FormatSerial(serial);
  uint8_t byte0 = 0xFF;
  uint32_t size = 1;
  GenericVendorRead(board, ReqEEPROM, 0, 0, &size, &byte0);
  device_.modeText = EepromModeText(byte0);
  AddLine(QStringLiteral("Found ") + device_.name);
  AddLine(QStringLiteral("SN: ") + device_.serialText);
  AddLine(QStringLiteral("EEPROM Mode: ") + device_.modeText);
  AddLine(QString());
}

void TForm1::Button1Click() {
  const uint32_t r = EraseChecked();
  AddLine(r == 0 ? QStringLiteral("Done.") : tools::ErrorText(r));
}

// A region the board refused ends the erase: the memo's lines describe the
// board only as far as its writes succeeded.
uint32_t TForm1::EraseChecked() {
  if (PNPCheck->isChecked()) {
    if (uint32_t r = Erase(Regions[PNP])) return r;
    SetModeText(0x00);
  }
  if (FirmCheck->isChecked()) {
    if (uint32_t r = Erase(Regions[Firm])) return r;
    // Without its image the board would look for firmware in vain: it is
    // told to boot plain instead, unless its boot bytes went too.
    if (device_.modeText == EepromModeText(BootFirmware) && !PNPCheck->isChecked()) {
      uint8_t plain = BootPlain;
      if (uint32_t r = WriteEeprom(0, 1, &plain)) return r;
      SetModeText(BootPlain);
    }
  }
  if (SNCheck->isChecked()) {
    if (uint32_t r = Erase(Regions[SN])) return r;
    device_.serialText = FormatSerial(0);
    ReplaceLine(SerialLine, QStringLiteral("SN: ") + device_.serialText);
  }
  if (UserCheck->isChecked()) {
    if (uint32_t r = Erase(Regions[User])) return r;
  }
  return 0;
}

uint32_t TForm1::Erase(const TRegion& region) {
  AddLine(QString::fromLatin1(region.progress));
  return EraseRegion(region.address, region.length);
}

uint32_t TForm1::EraseRegion(uint16_t address, uint16_t length) {
  std::vector<uint8_t> zeros(length, 0);
  return WriteEeprom(address, length, zeros.data());
}

uint32_t TForm1::WriteEeprom(uint16_t address, uint32_t size, uint8_t* data) {
  return GenericVendorWrite(uint32_t(device_.index), ReqEEPROM, address, 0, size, data);
}

void TForm1::SetModeText(uint8_t byte0) {
  device_.modeText = EepromModeText(byte0);
  ReplaceLine(ModeLine, QStringLiteral("EEPROM Mode: ") + device_.modeText);
}

void TForm1::AddLine(const QString& line) { DeviceMemo->appendPlainText(line); }

void TForm1::ReplaceLine(int number, const QString& line) {
  QTextCursor cursor(DeviceMemo->document()->findBlockByNumber(number));
  cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  cursor.insertText(line);
}

}  // namespace romwipe
