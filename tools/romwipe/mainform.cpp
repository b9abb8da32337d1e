#include "mainform.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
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

// Runs the window's erases one at a time on a thread of its own, for the
// window's life: the library keeps a device handle for every thread that
// has talked to the board until the board is closed, so one thread serves
// every erase. A job queued when the window goes still runs to its end.
class TEraseThread {
 public:
  TEraseThread() : thread_([this] { Run(); }) {}
  ~TEraseThread() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  TEraseThread(const TEraseThread&) = delete;
  TEraseThread& operator=(const TEraseThread&) = delete;

  // The window starts a job only once the one before has ended.
  void Start(std::function<void()> job) {
    {
      std::lock_guard guard(lock_);
      job_ = std::move(job);
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock guard(lock_);
    for (;;) {
      wake_.wait(guard, [this] { return stopping_ || job_; });
      if (!job_) return;
      const std::function<void()> job = std::exchange(job_, nullptr);
      guard.unlock();
      job();
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::function<void()> job_;
  bool stopping_ = false;
  std::thread thread_;
};

namespace {

constexpr QEvent::Type EraseNewsMessage = QEvent::Type(QEvent::User + 1);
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
  DeviceMemo->setReadOnly(true);
  DeviceMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* controls = new QVBoxLayout;
  for (const TRegion& r : Regions) {
    QCheckBox*& box = this->*r.box;
    box = new QCheckBox(QString::fromLatin1(r.caption));
    box->setChecked(r.checked);
    controls->addWidget(box);
  }
  controls->addStretch();
  // No default button: an erase starts only when Erase itself is pressed,
  // never by Return in the memo, on a box or on a focused button.
  for (QPushButton* button : {Button1, Button2}) button->setAutoDefault(false);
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

TForm1::~TForm1() = default;

// The boxes as they are now: a box changed during the erase counts from the
// next press on.
void TForm1::Button1Click() {
  const TEraseChoice choice{PNPCheck->isChecked(), FirmCheck->isChecked(), SNCheck->isChecked(),
                            UserCheck->isChecked(),
                            device_.modeText == EepromModeText(BootFirmware)};
  erasing_ = true;
  Button1->setEnabled(false);
  if (!eraser_) eraser_ = std::make_unique<TEraseThread>();
  eraser_->Start([this, choice] { Tell({TEraseNews::Ended, EraseChecked(choice)}); });
}

void TForm1::reject() {
  if (erasing_) {
    closePending_ = true;
    return;
  }
  QDialog::reject();
}

// A region the board refused ends the erase: the memo's lines describe the
// board only as far as its writes succeeded.
uint32_t TForm1::EraseChecked(const TEraseChoice& choice) {
  if (choice.pnp) {
    if (uint32_t r = Erase(PNP)) return r;
    Tell({TEraseNews::ModeSet, 0x00});
  }
  if (choice.firmware) {
    if (uint32_t r = Erase(Firm)) return r;
    // Without its image the board would look for firmware in vain: it is
    // told to boot plain instead, unless its boot bytes went too.
    if (choice.firmwareBoot && !choice.pnp) {
      uint8_t plain = BootPlain;
      if (uint32_t r = WriteEeprom(0, 1, &plain)) return r;
      Tell({TEraseNews::ModeSet, BootPlain});
    }
  }
  if (choice.serial) {
    if (uint32_t r = Erase(SN)) return r;
    Tell({TEraseNews::SerialErased, 0});
  }
  if (choice.user) {
    if (uint32_t r = Erase(User)) return r;
  }
  return 0;
}

uint32_t TForm1::Erase(uint32_t region) {
  Tell({TEraseNews::Progress, region});
  return EraseRegion(Regions[region].address, Regions[region].length);
}

uint32_t TForm1::EraseRegion(uint16_t address, uint16_t length) {
  std::vector<uint8_t> zeros(length, 0);
  return WriteEeprom(address, length, zeros.data());
}

uint32_t TForm1::WriteEeprom(uint16_t address, uint32_t size, uint8_t* data) {
  return GenericVendorWrite(uint32_t(device_.index), ReqEEPROM, address, 0, size, data);
}

// The event carries nothing: the news waits in the queue, which the window
// empties whenever one of these events arrives.
void TForm1::Tell(TEraseNews news) {
  {
    std::lock_guard guard(newsLock_);
    news_.push_back(news);
  }
  QCoreApplication::postEvent(this, new QEvent(EraseNewsMessage));
}

bool TForm1::event(QEvent* e) {
  if (e->type() == EraseNewsMessage) {
    ShowNews();
    return true;
  }
  return QDialog::event(e);
}

void TForm1::ShowNews() {
  std::vector<TEraseNews> news;
  {
    std::lock_guard guard(newsLock_);
    news.swap(news_);
  }
  for (const TEraseNews& n : news) {
    switch (n.kind) {
      case TEraseNews::Progress:
        AddLine(QString::fromLatin1(Regions[n.value].progress));
        break;
      case TEraseNews::ModeSet:
        SetModeText(uint8_t(n.value));
        break;
      case TEraseNews::SerialErased:
        device_.serialText = FormatSerial(0);
        ReplaceLine(SerialLine, QStringLiteral("SN: ") + device_.serialText);
        break;
      case TEraseNews::Ended:
        EraseEnded(n.value);
        break;
    }
  }
}

void TForm1::EraseEnded(uint32_t result) {
  AddLine(result == 0 ? QStringLiteral("Done.") : tools::ErrorText(result));
  erasing_ = false;
  Button1->setEnabled(true);
  if (std::exchange(closePending_, false)) close();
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
