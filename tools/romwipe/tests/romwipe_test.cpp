// Romwipe against simulated boards: what the window shows of the board it
// finds, the EEPROM image and the requests after each choice of regions, no
// erase started by a key, an erase the board refuses, and the start-up's boxes answered by script:
// Retry and Cancel, one board, none, two, and a slot left by a removed board.
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <thread>

#include "kelbuslink.h"
#include "kelsim/storage_board.h"
#include "mainform.h"
#include "toolstest.h"

using namespace toolstest;
using romwipe::TForm1;
using romwipe::TKelbusLink;

namespace {

constexpr uint8_t ReqEEPROM = 0xA2;
constexpr int Timeout = 30000;
constexpr uint32_t EepromSize = 0x2000;
constexpr uint32_t SerialAddress = 0x1DF8;
const QString ZeroSerial = QStringLiteral("SN: 0000-0000-0000-0000");

// The regions by check box, in the window's order.
enum Box { PNP = 1, Firm = 2, SN = 4, User = 8 };
struct TSpan {
  int box;
  uint32_t address;
  uint32_t length;
};
constexpr TSpan Spans[] = {{PNP, 0x0000, 8}, {Firm, 0x0008, 7656}, {SN, 0x1DF0, 16},
                           {User, 0x1E00, 512}};

std::shared_ptr<kelsim::EepromModel> Eeprom(const BoardPtr& board) {
  return board->Model<kelsim::EepromModel>();
}

// No byte zero, the boot byte and the serial number as given.
std::vector<uint8_t> Pattern(uint8_t boot, uint64_t serial) {
  std::vector<uint8_t> image(EepromSize);
  for (uint32_t i = 0; i < EepromSize; ++i) image[i] = uint8_t(i * 37 + 11) | 1;
  image[0] = boot;
  for (uint32_t i = 0; i < 8; ++i) image[SerialAddress + i] = uint8_t(serial >> (8 * i));
  return image;
}

BoardPtr PlugWith(const std::vector<uint8_t>& image, const std::string& name = {}) {
  BoardPtr board = Plug(0x8040, {}, name);
  Rescan();
  Eeprom(board)->Write(0, image);
  board->ClearLog();
  return board;
}

std::vector<uint8_t> Erased(std::vector<uint8_t> image, int boxes) {
  for (const TSpan& s : Spans)
    if (boxes & s.box) std::fill_n(image.begin() + s.address, s.length, 0);
  return image;
}

// The EEPROM writes the board took: address and data.
using TWrite = std::pair<uint16_t, std::vector<uint8_t>>;
QList<TWrite> EepromWrites(const BoardPtr& board) {
  QList<TWrite> out;
  for (const auto& e : board->Log())
    if (e.ok && e.kind == kelsim::RequestKind::ControlOut && e.setup.bRequest == ReqEEPROM) {
      [&] { QCOMPARE(e.setup.wIndex, 0); }();
      out << TWrite{e.setup.wValue, e.outData};
    }
  return out;
}

QStringList Lines(const TForm1& form) { return form.DeviceMemo->toPlainText().split('\n'); }

// Presses Erase and waits for the erase to end: the button comes back.
void Erase(TForm1& form, bool mouse = false) {
  if (mouse)
    QTest::mouseClick(form.Button1, Qt::LeftButton);
  else
    form.Button1->click();
  QTRY_VERIFY_WITH_TIMEOUT(form.Button1->isEnabled(), Timeout);
}

// The board's EEPROM writes at one address wait until the test lets them
// go (or a deadline passes, so a window that waits for the write on its own
// thread fails rather than hangs); the others go through at once.
class THeldWrite {
 public:
  THeldWrite(const BoardPtr& board, uint16_t address) : state_(std::make_shared<TState>()) {
    board->OnControl(ReqEEPROM, kelsim::Direction::Out,
                     [state = state_, eeprom = Eeprom(board), address](
                         const kelsim::SetupPacket& setup, std::span<const uint8_t> data) {
                       if (setup.wValue == address) {
                         std::unique_lock guard(state->lock);
                         state->held = true;
                         state->wake.wait_for(guard, std::chrono::milliseconds(Timeout),
                                              [&] { return state->released; });
                       }
                       eeprom->Write(setup.wValue, data);
                       return kelsim::Reply{};
                     });
  }
  ~THeldWrite() { Release(); }
  bool Held() const {
    std::lock_guard guard(state_->lock);
    return state_->held;
  }
  void Release() {
    {
      std::lock_guard guard(state_->lock);
      state_->released = true;
    }
    state_->wake.notify_all();
  }

 private:
  struct TState {
    mutable std::mutex lock;
    std::condition_variable wake;
    bool held = false;
    bool released = false;
  };
  std::shared_ptr<TState> state_;
};

void SetBoxes(TForm1& form, int boxes) {
  form.PNPCheck->setChecked(boxes & PNP);
  form.FirmCheck->setChecked(boxes & Firm);
  form.SNCheck->setChecked(boxes & SN);
  form.UserCheck->setChecked(boxes & User);
}

// A board with a known image and the window open on it, `checked` boxes
// checked; `header` is the memo as the window started.
struct TErasing {
  TErasing(uint8_t boot, int checked)
      : before(Pattern(boot, 0x0123456789ABCDEF)),
        board(PlugWith(before)),
        form(kelbus.CloseEntry()),
        header(Lines(form)) {
    SetBoxes(form, checked);
  }
  // The header as the erase leaves it.
  QStringList Header(bool serialErased, const QString& mode) const {
    QStringList lines = header;
    if (serialErased) lines[1] = ZeroSerial;
    lines[2] = "EEPROM Mode: " + mode;
    return lines;
  }
  const std::vector<uint8_t> before;
  BoardPtr board;
  TKelbusLink kelbus;
  TBoxCloser boxes;
  TForm1 form;
  const QStringList header;
};

// Answers the start-up's message boxes in turn: each step may change the
// simulated bus first, then presses its button. Notes every box.
class TScript {
 public:
  struct TStep {
    QMessageBox::StandardButton button;
    std::function<void()> before;
  };
  explicit TScript(std::deque<TStep> steps)
      : steps_(std::move(steps)), watcher_([this](QWidget* w) { Answer(w); }) {}
  QList<TBox> boxes;
  bool Finished() const { return steps_.empty(); }

 private:
  void Answer(QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box == nullptr) return;
    boxes.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons()});
    if (steps_.empty()) {  // more boxes than the test expects: give up
      box->button(QMessageBox::Cancel)->click();
      return;
    }
    TStep step = std::move(steps_.front());
    steps_.pop_front();
    if (step.before) step.before();
    box->button(step.button)->click();
  }
  std::deque<TStep> steps_;
  TModalWatcher watcher_;
};

const TBox NoDevice{QStringLiteral("Romwipe - No Device Found"),
                    QStringLiteral("No Veltrane USB devices found. Plug one in to erase it."),
                    QMessageBox::NoIcon, QMessageBox::Retry | QMessageBox::Cancel};
const TBox TooMany{
    QStringLiteral("Romwipe - Too Many Devices"),
    QStringLiteral("Too many Veltrane USB devices found; this program only erases one at a time."),
    QMessageBox::NoIcon, QMessageBox::Retry | QMessageBox::Cancel};

void CompareBox(const TBox& seen, const TBox& expected) {
  QCOMPARE(seen.title, expected.title);
  QCOMPARE(seen.text, expected.text);
  QCOMPARE(seen.icon, expected.icon);
  QCOMPARE(seen.buttons, expected.buttons);
}

}  // namespace

class RomwipeTest : public QObject {
  Q_OBJECT
 private slots:
  void cleanup() { Unplugged(); }
  void startShowsTheBoard_data();
  void startShowsTheBoard();
  void erasesTheCheckedRegions_data();
  void erasesTheCheckedRegions();
  void aRefusedWriteEndsTheErase_data();
  void aRefusedWriteEndsTheErase();
  void noKeyStartsAnErase();
  void closeEndsTheWindow();
  void theWindowStaysLiveWhileTheBoardWrites();
  void destroyingTheWindowMidEraseLetsTheEraseEnd();
  void cancelEndsTheProgramUnseen();
  void retryFindsABoardPluggedMeanwhile();
  void retryAfterTooManyFindsTheOneLeft();
  void retryFreesTheSlotsWhenTheCloseEntryIsBound_data();
  void retryFreesTheSlotsWhenTheCloseEntryIsBound();
  void otherDetectionErrors();
};

void RomwipeTest::startShowsTheBoard_data() {
  QTest::addColumn<quint8>("boot");
  QTest::addColumn<quint64>("serial");
  QTest::addColumn<QString>("mode");
  QTest::addColumn<QString>("serialText");
  QTest::newRow("firmware") << quint8(0xC2) << quint64(0x0123456789ABCDEF)
                            << QStringLiteral("C2 (firmware)")
                            << QStringLiteral("0123-4567-89AB-CDEF");
  QTest::newRow("plain") << quint8(0xC0) << quint64(1) << QStringLiteral("C0 (plain)")
                         << QStringLiteral("0000-0000-0000-0001");
  QTest::newRow("erased") << quint8(0x00) << quint64(0xFEDCBA9876543210)
                          << QStringLiteral("00 (erased)") << QStringLiteral("FEDC-BA98-7654-3210");
  QTest::newRow("unknown") << quint8(0x5A) << quint64(0xA0B0C0D0E0F00010)
                           << QStringLiteral("5A (?\?\?)") << QStringLiteral("A0B0-C0D0-E0F0-0010");
}

void RomwipeTest::startShowsTheBoard() {
  QFETCH(quint8, boot);
  QFETCH(quint64, serial);
  QFETCH(QString, mode);
  QFETCH(QString, serialText);
  BoardPtr board = PlugWith(Pattern(boot, serial), "Test Unit 7");
  TKelbusLink kelbus;
  QVERIFY(kelbus.CloseEntry() != nullptr);
  TBoxCloser boxes;
  TForm1 form(kelbus.CloseEntry());
  QVERIFY(!form.Terminated());
  QCOMPARE(boxes.boxes.size(), 0);
  QCOMPARE(form.Device().index, 0);
  QCOMPARE(Lines(form), QStringList({"Found Test Unit 7", "SN: " + serialText,
                                     "EEPROM Mode: " + mode, ""}));
  QCOMPARE(form.Device().modeText, mode);
  QCOMPARE(form.Device().serialText, serialText);
  // The boot byte: one byte read from address 0.
  int byteReads = 0;
  for (const auto& e : board->Log())
    if (e.kind == kelsim::RequestKind::ControlIn && e.setup.bRequest == ReqEEPROM &&
        e.setup.wValue == 0) {
      QCOMPARE(e.setup.wIndex, 0);
      QCOMPARE(e.setup.wLength, 1);
      ++byteReads;
    }
  QCOMPARE(byteReads, 1);
  QVERIFY(EepromWrites(board).isEmpty());

  QCOMPARE(form.windowTitle(), QStringLiteral("Romwipe"));
  const QCheckBox* checks[] = {form.PNPCheck, form.FirmCheck, form.SNCheck, form.UserCheck};
  const char* captions[] = {"&Plug && Play", "&Firmware (Optionally)", "&Serial Number && Hashes",
                            "&User Area"};
  for (int i = 0; i < 4; ++i) {
    QCOMPARE(checks[i]->text(), QString::fromLatin1(captions[i]));
    QCOMPARE(checks[i]->isChecked(), i != 0);
  }
  QCOMPARE(form.Button1->text(), QStringLiteral("Erase Checked Regions"));
  QCOMPARE(form.Button2->text(), QStringLiteral("Close"));
  QCOMPARE(form.DeviceMemo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  // The memo only reports: what is typed into it goes nowhere.
  const QString shown = form.DeviceMemo->toPlainText();
  QTest::keyClicks(form.DeviceMemo, QStringLiteral("typed"));
  QTest::keyClick(form.DeviceMemo, Qt::Key_Backspace);
  QTest::keyClick(form.DeviceMemo, Qt::Key_Return);
  QCOMPARE(form.DeviceMemo->toPlainText(), shown);
  if (boot == 0xC2) {
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    Grab(&form, QStringLiteral("romwipe.png"));
  }
}

void RomwipeTest::erasesTheCheckedRegions_data() {
  QTest::addColumn<int>("boxes");
  QTest::addColumn<quint8>("boot");
  QTest::addColumn<quint8>("byte0");  // after the erase
  QTest::addColumn<QString>("mode");  // the memo's mode after the erase
  QTest::addColumn<QStringList>("progress");
  const QString pnp = "Erasing P&P...", firm = "Erasing Firmware...",
                sn = "Erasing SN & Hashes...", user = "Erasing User Area...";
  QTest::newRow("none") << 0 << quint8(0xC2) << quint8(0xC2) << "C2 (firmware)" << QStringList{};
  QTest::newRow("plug and play") << int(PNP) << quint8(0xC2) << quint8(0x00) << "00 (erased)"
                                 << QStringList{pnp};
  QTest::newRow("firmware of a firmware boot")
      << int(Firm) << quint8(0xC2) << quint8(0xC0) << "C0 (plain)" << QStringList{firm};
  QTest::newRow("firmware of a plain boot")
      << int(Firm) << quint8(0xC0) << quint8(0xC0) << "C0 (plain)" << QStringList{firm};
  QTest::newRow("firmware of an unknown boot")
      << int(Firm) << quint8(0x5A) << quint8(0x5A) << "5A (?\?\?)" << QStringList{firm};
  QTest::newRow("firmware and plug and play")
      << int(PNP | Firm) << quint8(0xC2) << quint8(0x00) << "00 (erased)" << QStringList{pnp, firm};
  QTest::newRow("serial number") << int(SN) << quint8(0xC2) << quint8(0xC2) << "C2 (firmware)"
                                 << QStringList{sn};
  QTest::newRow("user area") << int(User) << quint8(0xC2) << quint8(0xC2) << "C2 (firmware)"
                             << QStringList{user};
  QTest::newRow("as the window starts")
      << int(Firm | SN | User) << quint8(0xC2) << quint8(0xC0) << "C0 (plain)"
      << QStringList{firm, sn, user};
  QTest::newRow("all four") << int(PNP | Firm | SN | User) << quint8(0xC2) << quint8(0x00)
                            << "00 (erased)" << QStringList{pnp, firm, sn, user};
}

// The image: every checked region zero, everything else as it was, and the
// boot byte as the row says. The requests: one zero-filled write per region
// in the window's order, and the boot byte 0xC0 after the firmware's when
// the board booted its firmware and kept its boot bytes.
void RomwipeTest::erasesTheCheckedRegions() {
  QFETCH(int, boxes);
  QFETCH(quint8, boot);
  QFETCH(quint8, byte0);
  QFETCH(QString, mode);
  QFETCH(QStringList, progress);
  TErasing t(boot, boxes);
  TForm1& form = t.form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  Erase(form, true);

  std::vector<uint8_t> expected = Erased(t.before, boxes);
  expected[0] = byte0;
  const std::vector<uint8_t> image = Eeprom(t.board)->Read(0, EepromSize);
  QCOMPARE(image, expected);
  if (boxes == (PNP | Firm | SN | User)) QCOMPARE(image, std::vector<uint8_t>(EepromSize, 0));

  QList<TWrite> writes;
  for (const TSpan& s : Spans) {
    if (!(boxes & s.box)) continue;
    writes << TWrite{uint16_t(s.address), std::vector<uint8_t>(s.length, 0)};
    if (s.box == Firm && boot == 0xC2 && !(boxes & PNP)) writes << TWrite{0, {0xC0}};
  }
  QCOMPARE(EepromWrites(t.board), writes);

  const QStringList lines = t.Header(boxes & SN, mode) + progress + QStringList{"Done."};
  QCOMPARE(Lines(form), lines);
  QCOMPARE(form.Device().modeText, mode);
  QCOMPARE(t.boxes.boxes.size(), 0);
  if (boxes == (Firm | SN | User)) Grab(&form, QStringLiteral("romwipe-erased.png"));

  // Each press erases the checked regions again.
  t.board->ClearLog();
  Erase(form);
  QCOMPARE(Lines(form), lines + progress + QStringList{"Done."});
  QCOMPARE(EepromWrites(t.board).size(), qsizetype(progress.size()));
}

void RomwipeTest::aRefusedWriteEndsTheErase_data() {
  QTest::addColumn<int>("boxes");
  QTest::addColumn<quint8>("boot");
  QTest::addColumn<int>("refused");  // which EEPROM write, from 1
  QTest::addColumn<int>("action");   // kelsim::Fault::Action
  QTest::addColumn<int>("erased");   // the regions whose writes went through
  QTest::addColumn<QString>("mode");
  QTest::addColumn<QStringList>("tail");
  QTest::addColumn<QString>("again");  // the last line after a second press
  const int stall = int(kelsim::Fault::Action::Fail), unplug = int(kelsim::Fault::Action::Unplug);
  const int all = PNP | Firm | SN | User, start = Firm | SN | User;
  QTest::newRow("plug and play stalls")
      << all << quint8(0xC2) << 1 << stall << 0 << "C2 (firmware)"
      << QStringList{"Erasing P&P...", "Error 31"} << "Done.";
  QTest::newRow("the boot byte stalls")
      << start << quint8(0xC2) << 2 << stall << int(Firm) << "C2 (firmware)"
      << QStringList{"Erasing Firmware...", "Error 31"} << "Done.";
  QTest::newRow("the serial number stalls")
      << start << quint8(0xC0) << 2 << stall << int(Firm) << "C0 (plain)"
      << QStringList{"Erasing Firmware...", "Erasing SN & Hashes...", "Error 31"} << "Done.";
  QTest::newRow("the user area stalls")
      << all << quint8(0xC2) << 4 << stall << int(PNP | Firm | SN) << "00 (erased)"
      << QStringList{"Erasing P&P...", "Erasing Firmware...", "Erasing SN & Hashes...",
                     "Erasing User Area...", "Error 31"}
      << "Done.";
  QTest::newRow("the board is unplugged")
      << start << quint8(0xC2) << 1 << unplug << 0 << "C2 (firmware)"
      << QStringList{"Erasing Firmware...", "Error 1617"} << "Error 1617";
}

// "Done." only when every write went through; otherwise the code of the
// first refused one, nothing erased after it, and the memo's lines telling
// only what was done.
void RomwipeTest::aRefusedWriteEndsTheErase() {
  QFETCH(int, boxes);
  QFETCH(quint8, boot);
  QFETCH(int, refused);
  QFETCH(int, action);
  QFETCH(int, erased);
  QFETCH(QString, mode);
  QFETCH(QStringList, tail);
  QFETCH(QString, again);
  TErasing t(boot, boxes);
  TForm1& form = t.form;
  kelsim::Fault fault;
  fault.kind = kelsim::RequestKind::ControlOut;
  fault.code = ReqEEPROM;
  fault.action = kelsim::Fault::Action(action);
  fault.error = 31;
  fault.nth = uint32_t(refused);
  t.board->InjectFault(fault);
  Erase(form);

  QCOMPARE(Lines(form), t.Header(erased & SN, mode) + tail);
  QVERIFY(!Lines(form).contains("Done."));
  QCOMPARE(form.Device().modeText, mode);
  QCOMPARE(EepromWrites(t.board).size(), qsizetype(refused - 1));
  if (action == int(kelsim::Fault::Action::Fail))
    QCOMPARE(Eeprom(t.board)->Read(0, EepromSize), Erased(t.before, erased));

  Erase(form);
  QCOMPARE(Lines(form).last(), again);
  if (again == "Done.") {
    std::vector<uint8_t> expected = Erased(t.before, boxes);
    if (!(boxes & PNP)) expected[0] = 0xC0;
    QCOMPARE(Eeprom(t.board)->Read(0, EepromSize), expected);
  }
  QCOMPARE(t.boxes.boxes.size(), 0);
}

// Return and Enter, in the memo, on a check box, on the focused Erase button
// and on the window itself, erase nothing: only a press of the button does.
void RomwipeTest::noKeyStartsAnErase() {
  TErasing t(0xC2, PNP | Firm | SN | User);
  TForm1& form = t.form;
  form.show();
  QVERIFY(QTest::qWaitForWindowActive(&form));
  for (QWidget* target : std::initializer_list<QWidget*>{form.DeviceMemo, form.PNPCheck,
                                                         form.UserCheck, form.Button1, &form}) {
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
      target->setFocus();
      QTest::keyClick(target, key);
      QVERIFY2(form.Button1->isEnabled(), target->metaObject()->className());
    }
  }
  QCoreApplication::processEvents();
  QVERIFY(EepromWrites(t.board).isEmpty());
  QCOMPARE(Lines(form), t.header);
  QCOMPARE(Eeprom(t.board)->Read(0, EepromSize), t.before);

  Erase(form, true);
  QCOMPARE(Eeprom(t.board)->Read(0, EepromSize), std::vector<uint8_t>(EepromSize, 0));
}

void RomwipeTest::closeEndsTheWindow() {
  PlugWith(Pattern(0xC2, 1));
  TKelbusLink kelbus;
  for (const bool escape : {false, true}) {
    TForm1 form(kelbus.CloseEntry());
    QSignalSpy finished(&form, &QDialog::finished);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    if (escape)
      QTest::keyClick(&form, Qt::Key_Escape);
    else
      QTest::mouseClick(form.Button2, Qt::LeftButton);
    QCOMPARE(finished.size(), 1);
    QVERIFY(!form.isVisible());
  }
}

// The firmware's write held on the board: meanwhile the window shows the
// region being erased, keeps Erase disabled, and puts a close (Close or
// Escape) off until the erase has ended; then it ends as usual and closes.
void RomwipeTest::theWindowStaysLiveWhileTheBoardWrites() {
  TErasing t(0xC2, Firm | SN | User);
  TForm1& form = t.form;
  THeldWrite write(t.board, 0x0008);
  QSignalSpy finished(&form, &QDialog::finished);
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(write.Held(), Timeout);
  QTRY_COMPARE(Lines(form).last(), QStringLiteral("Erasing Firmware..."));
  QVERIFY(!form.Button1->isEnabled());
  Grab(&form, QStringLiteral("romwipe-erasing.png"));

  QTest::mouseClick(form.Button2, Qt::LeftButton);
  QTest::keyClick(&form, Qt::Key_Escape);
  QVERIFY(!form.close());
  QCoreApplication::processEvents();
  QVERIFY(form.isVisible());
  QCOMPARE(finished.size(), 0);

  write.Release();
  QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, Timeout);
  QVERIFY(!form.isVisible());
  const QStringList progress{"Erasing Firmware...", "Erasing SN & Hashes...",
                             "Erasing User Area...", "Done."};
  QCOMPARE(Lines(form), t.Header(true, "C0 (plain)") + progress);
  std::vector<uint8_t> expected = Erased(t.before, Firm | SN | User);
  expected[0] = 0xC0;
  QCOMPARE(Eeprom(t.board)->Read(0, EepromSize), expected);
}

// Destroyed while the board writes: the window waits for the erase to end,
// and nothing of it reaches the window afterwards (under ASan, a report
// reaching the freed window would be a use after free).
void RomwipeTest::destroyingTheWindowMidEraseLetsTheEraseEnd() {
  const std::vector<uint8_t> before = Pattern(0xC0, 1);
  BoardPtr board = PlugWith(before);
  TKelbusLink kelbus;
  auto form = std::make_unique<TForm1>(kelbus.CloseEntry());
  SetBoxes(*form, PNP | Firm | SN | User);
  THeldWrite write(board, 0x0008);
  form->Button1->click();
  QTRY_VERIFY_WITH_TIMEOUT(write.Held(), Timeout);
  std::thread release([&] { write.Release(); });
  form.reset();
  release.join();
  QCOMPARE(Eeprom(board)->Read(0, EepromSize), std::vector<uint8_t>(EepromSize, 0));
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

void RomwipeTest::cancelEndsTheProgramUnseen() {
  TKelbusLink kelbus;
  TScript script({{QMessageBox::Cancel, nullptr}});
  TForm1 form(kelbus.CloseEntry());
  QVERIFY(form.Terminated());
  QVERIFY(script.Finished());
  QCOMPARE(script.boxes.size(), 1);
  CompareBox(script.boxes[0], NoDevice);
  QVERIFY(!form.isVisible());
  QCOMPARE(form.DeviceMemo->toPlainText(), QString());
}

void RomwipeTest::retryFindsABoardPluggedMeanwhile() {
  TKelbusLink kelbus;
  TScript script({{QMessageBox::Retry, nullptr},
                  {QMessageBox::Retry, [] { Plug(0x8040, {}, "Late Unit"); }}});
  TForm1 form(kelbus.CloseEntry());
  QVERIFY(!form.Terminated());
  QVERIFY(script.Finished());
  QCOMPARE(script.boxes.size(), 2);
  CompareBox(script.boxes[0], NoDevice);
  CompareBox(script.boxes[1], NoDevice);
  QCOMPARE(Lines(form).first(), QStringLiteral("Found Late Unit"));
}

void RomwipeTest::retryAfterTooManyFindsTheOneLeft() {
  BoardPtr first = Plug(0x8040, {}, "First Unit");
  Plug(0x8041, {}, "Second Unit");
  Rescan();
  TKelbusLink kelbus;
  TScript script({{QMessageBox::Retry, [&] { kelsim::Bus::Instance().Unplug(first); }}});
  TForm1 form(kelbus.CloseEntry());
  QVERIFY(!form.Terminated());
  QCOMPARE(script.boxes.size(), 1);
  CompareBox(script.boxes[0], TooMany);
  QCOMPARE(Lines(form).first(), QStringLiteral("Found Second Unit"));
  QCOMPARE(form.Device().index, 0);  // every slot was freed before the rescan
}

void RomwipeTest::retryFreesTheSlotsWhenTheCloseEntryIsBound_data() {
  QTest::addColumn<QString>("library");
  QTest::addColumn<bool>("bound");
  QTest::addColumn<int>("slot");
  QTest::newRow("Kelbus") << "Kelbus.dll" << true << 0;
  // Loaded, but without the name; then not there at all.
  QTest::newRow("a library without the entry") << "Kelplatform.dll" << false << 1;
  QTest::newRow("no library") << "NoSuchLibrary.dll" << false << 1;
}

// Slot 0 remembers a board that went away; until it is closed no rescan
// gives it to another board.
void RomwipeTest::retryFreesTheSlotsWhenTheCloseEntryIsBound() {
  QFETCH(QString, library);
  QFETCH(bool, bound);
  QFETCH(int, slot);
  BoardPtr gone = Plug(0x8040);
  Rescan();
  QCOMPARE(GetDevices(), 1u);  // its record open
  kelsim::Bus::Instance().Unplug(gone);
  uint8_t byte0 = 0;
  QCOMPARE(GenericVendorWrite(0, ReqEEPROM, 0, 0, 1, &byte0), 1617u);
  QCOMPARE(GenericVendorWrite(0, ReqEEPROM, 0, 0, 1, &byte0), 1617u);  // until closed
  TKelbusLink kelbus(library.toLatin1().constData());
  QCOMPARE(kelbus.CloseEntry() != nullptr, bound);
  TScript script({{QMessageBox::Retry, [] { Plug(0x8040, {}, "New Unit"); }}});
  TForm1 form(kelbus.CloseEntry());
  QVERIFY(!form.Terminated());
  CompareBox(script.boxes.value(0), NoDevice);
  QCOMPARE(form.Device().index, slot);
  QCOMPARE(Lines(form).first(), QStringLiteral("Found New Unit"));
}

void RomwipeTest::otherDetectionErrors() {
  const romwipe::TNotFound e = romwipe::NotFoundBox(1413);
  QCOMPARE(e.text, QStringLiteral("Error 1413 detecting Veltrane USB devices."));
  QCOMPARE(e.caption, QStringLiteral("Romwipe - Error 1413"));
  QCOMPARE(romwipe::NotFoundBox(2).caption, NoDevice.title);
  QCOMPARE(romwipe::NotFoundBox(52).text, TooMany.text);
}

QTEST_MAIN(RomwipeTest)
#include "romwipe_test.moc"
