// Pollview against simulated boards: its window and texts, the block it
// writes at start and at Go, the range list and Differential, the volts the
// ticks show, the calibration choice (a table named outside Latin-1 too),
// how a failing calibration or scan stops it, and the next Go finding a board
// plugged back.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "detectform.h"
#include "kelsim/adc_board.h"
#include "mainform.h"
#include "samplestart.h"
#include "toolkit.h"
#include "toolstest.h"

using namespace toolstest;
using pollview::TMainForm;

namespace {

// The longest each QTRY wait below polls, in milliseconds, before the check fails.
constexpr uint32_t Timeout = 30000;

// The log holds either a bulk OUT or a control IN with request 0xBA; the tests take either one as
// calibration traffic.
bool CalibrationRequests(const BoardPtr& board) {
  for (const auto& e : board->Log()) {
    if (e.kind == kelsim::RequestKind::BulkOut) return true;
    if (e.kind == kelsim::RequestKind::ControlIn && e.setup.bRequest == 0xBA) return true;
  }
  return false;
}

// The expected 20-byte block: bytes 0-15 all hold `range`, bytes 16 and 19 are zero, byte 17 is 5
// and byte 18 is `channels`. Block(0, 0) is what the start writes, before Go fills byte 18.
std::vector<uint8_t> Block(uint8_t range, uint8_t channels) {
  std::vector<uint8_t> b(20, range);
  b[16] = 0;
  b[17] = 5;
  b[18] = channels;
  b[19] = 0;
  return b;
}

// A failing QVERIFY returns only from this helper, not from the calling test, whose next checks
// still run.
void Show(TMainForm& form) {
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
}

}  // namespace

class PollviewTest : public TSampleStartTest {
  Q_OBJECT

 public:
  PollviewTest() : TSampleStartTest([] { return std::make_unique<TMainForm>(); }) {}

 protected:
  void OwnStart(tools::TSampleForm& sample, const BoardPtr& board) override;

 private slots:
  void rangesSetTheBarsAndTheBlock();
  void ticksShowTheSimulatedVolts();
  void differentialLeavesTheUnscannedRowsAlone();
  void aFailedCalibrationEndsGo();
  void aTableNamedOutsideLatin1Loads();
  void aBoardWithoutTablesIsNotCalibrated();
  void anUnpluggedBoardStopsThePollingAndGoFindsItAgain();
  void theSelectionDecidesTheBoard();
};

void PollviewTest::OwnStart(tools::TSampleForm& sample, const BoardPtr& board) {
  // The cast holds because the base built this form with the factory that makes a TMainForm.
  auto& form = static_cast<TMainForm&>(sample);
  QCOMPARE(form.windowTitle(), QStringLiteral("Easy A/D Sample"));
  QCOMPARE(form.ADPollTime->interval(), 1);
  QVERIFY(!form.ADPollTime->isActive());
  // Byte 18 is set only at Go.
  QCOMPARE(BlockWrites(board), QList<std::vector<uint8_t>>{Block(0, 0)});
  Show(form);

  form.StopButton->click();  // before any Go: only the controls
  QVERIFY(form.GoButton->isEnabled() && !form.StopButton->isEnabled());
  QVERIFY(!form.ADPollTime->isActive());
}

void PollviewTest::rangesSetTheBarsAndTheBlock() {
  Plug(0x8040);
  Rescan();
  TBoxCloser boxes;
  TMainForm form;
  // Index i selects a range, and each bar's limits are that range in millivolts; for example, "0
  // to 10 Volts" gives 0 to 10000.
  const QStringList items{"0 to 10 Volts", "\u00b110 Volts", "0 to 5 Volts", "\u00b15 Volts",
                          "0 to 2 Volts",  "\u00b12 Volts",  "0 to 1 Volt",  "\u00b11 Volts"};
  const int low[] = {0, -10000, 0, -5000, 0, -2000, 0, -1000};
  const int high[] = {10000, 10000, 5000, 5000, 2000, 2000, 1000, 1000};
  QCOMPARE(form.RangeCombo->count(), items.size());
  QVERIFY(!form.RangeCombo->isEditable());
  for (int i = 0; i < items.size(); ++i) {
    QCOMPARE(form.RangeCombo->itemText(i), items[i]);
    form.RangeCombo->setCurrentIndex(i);
    for (int c = 0; c < TMainForm::Channels; ++c) {
      QCOMPARE(form.CountTrack[size_t(c)]->minimum(), low[i]);
      QCOMPARE(form.CountTrack[size_t(c)]->maximum(), high[i]);
      // Every range contains 0 to 15, so bar c is expected to keep the value c under each range's
      // limits.
      QCOMPARE(form.CountTrack[size_t(c)]->value(), std::clamp(c, low[i], high[i]));
    }
  }
  form.DiffCheck->setChecked(true);
  for (int c = 0; c < TMainForm::Channels; ++c) {
    // Differential mode hides rows 8-15. The range stays the last one the loop chose, ±1 Volts, so
    // every minimum stays at -1000.
    QCOMPARE(form.VoltLabel[size_t(c)]->isHidden(), c >= 8);
    QCOMPARE(form.CountTrack[size_t(c)]->isHidden(), c >= 8);
    QCOMPARE(form.CountTrack[size_t(c)]->minimum(), -1000);
  }
  form.DiffCheck->setChecked(false);
  QVERIFY(!form.CountTrack[15]->isHidden());
}

// 2.5 V and 7.5 V in 0-10 V, -1.25 V in ±10 V, read back exactly; every
// other input sees 0 V.
void PollviewTest::ticksShowTheSimulatedVolts() {
  BoardPtr board = Plug(0x8040, {{0, Volts(2.5)}, {1, Volts(7.5)}, {15, Volts(-1.25)}});
  Rescan();
  TBoxCloser boxes;
  TMainForm form;
  Show(form);
  // Clearing the log leaves only what Go sends, so front() below is the block written at Go.
  board->ClearLog();
  QTest::mouseClick(form.GoButton, Qt::LeftButton);
  QVERIFY(form.ADPollTime->isActive());
  QVERIFY(!form.GoButton->isEnabled() && form.StopButton->isEnabled());
  QVERIFY(!form.RangeCombo->isEnabled() && !form.DiffCheck->isEnabled() &&
          !form.CalEdit->isEnabled());
  QCOMPARE(BlockWrites(board).front(), Block(0, 0xF0));
  QVERIFY(CalibrationRequests(board));  // ":AUTO:"
  QTRY_COMPARE_WITH_TIMEOUT(form.VoltLabel[0]->text(), QStringLiteral("Ch 0: 2.5000 V"), Timeout);
  QCOMPARE(form.CountTrack[0]->value(), 2500);
  QTRY_COMPARE_WITH_TIMEOUT(form.VoltLabel[1]->text(), QStringLiteral("Ch 1: 7.5000 V"), Timeout);
  QCOMPARE(form.CountTrack[1]->value(), 7500);
  QTRY_COMPARE_WITH_TIMEOUT(form.VoltLabel[15]->text(), QStringLiteral("Ch 15: 0.0000 V"),
                            Timeout);
  QCOMPARE(form.CountTrack[15]->value(), 0);  // below the bar's 0-10 V
  Grab(&form, QStringLiteral("pollview.png"));

  QTest::mouseClick(form.StopButton, Qt::LeftButton);
  QVERIFY(!form.ADPollTime->isActive());
  QVERIFY(form.GoButton->isEnabled() && form.RangeCombo->isEnabled());
  // Index 1 is ±10 Volts, so the next Go can show channel 15's negative input.
  form.RangeCombo->setCurrentIndex(1);
  QTest::mouseClick(form.GoButton, Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(form.VoltLabel[15]->text(), QStringLiteral("Ch 15: -1.2500 V"),
                            Timeout);
  QCOMPARE(form.CountTrack[15]->value(), -1250);
  // No message box opened during either run.
  QCOMPARE(boxes.boxes.size(), 0);
}

// Differential scans channels 0-7: the array's elements 8-15 are never
// written, and rows 8-15 keep what they showed.
void PollviewTest::differentialLeavesTheUnscannedRowsAlone() {
  std::map<uint32_t, kelsim::SignalSource> inputs;
  // Channel c gets 0.625 × (c + 1) V; for example, channel 7 gets 0.625 × 8 = 5 V, the value
  // awaited below.
  for (uint32_t c = 0; c < 16; ++c) inputs[c] = Volts(0.625 * (c + 1));  // whole counts
  BoardPtr board = Plug(0x8040, inputs);
  Rescan();
  TBoxCloser boxes;
  TMainForm form;
  form.CalEdit->setCurrentText(QStringLiteral(":NONE:"));
  form.DiffCheck->setChecked(true);
  board->ClearLog();
  form.GoButton->click();
  // Compared with the single-ended Block(0, 0xF0), differential mode changes both the per-channel
  // bytes and byte 18.
  QCOMPARE(BlockWrites(board).front(), Block(8, 0x70));
  QTRY_COMPARE_WITH_TIMEOUT(form.VoltLabel[7]->text(), QStringLiteral("Ch 7: 5.0000 V"), Timeout);
  for (int c = 8; c < TMainForm::Channels; ++c) {
    // Bars 8-15 still hold their own index and their labels stay empty: no tick wrote to them.
    QCOMPARE(form.CountTrack[size_t(c)]->value(), c);
    QCOMPARE(form.VoltLabel[size_t(c)]->text(), QString());
  }
  QCOMPARE(boxes.boxes.size(), 0);
}

void PollviewTest::aFailedCalibrationEndsGo() {
  BoardPtr board = Plug(0x8040);
  Rescan();
  TBoxCloser boxes;
  TMainForm form;
  Show(form);
  // The lower-case ":auto:" is expected to fail to load with result 126. Go then reports it as
  // "Calibration Error 126" and does not start the polling.
  form.CalEdit->setCurrentText(QStringLiteral(":auto:"));
  form.GoButton->click();
  QCOMPARE(boxes.boxes.size(), 1);
  QCOMPARE(boxes.boxes[0].title, QStringLiteral("Cal Error"));
  QCOMPARE(boxes.boxes[0].text, QStringLiteral("Calibration Error 126"));
  QCOMPARE(boxes.boxes[0].icon, QMessageBox::Warning);
  QCOMPARE(boxes.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  QVERIFY(!form.ADPollTime->isActive());
  // The failure comes after the block write, but the controls stay as they were before Go, so
  // another calibration can be chosen.
  QVERIFY(form.GoButton->isEnabled() && form.CalEdit->isEnabled());
}

// The name reaches the library as the file system spells it (UTF-8): the
// table loads and every count reads as the middle of 0-10 V.
void PollviewTest::aTableNamedOutsideLatin1Loads() {
  Plug(0x8040, {{0, Volts(2.5)}});
  Rescan();
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString name = dir.filePath(QStringLiteral("Kanal f\u00fcr Sensor \u03a9.bin"));
  QFile table(name);
  QVERIFY(table.open(QIODevice::WriteOnly));
  const QByteArray middle("\x00\x80", 2);  // 0x8000, little-endian
  // 2 × 65536 entries of two bytes each make 262144 bytes, which is the length write() must
  // report.
  QCOMPARE(table.write(middle.repeated(2 * 65536)), 262144);  // bipolar, then unipolar
  table.close();
  TBoxCloser boxes;
  TMainForm form;
  form.CalEdit->setCurrentText(name);
  form.GoButton->click();
  QVERIFY2(boxes.boxes.isEmpty(), qPrintable(boxes.boxes.value(0).text));
  // Every count reads as 0x8000, so channel 0 shows 5.0000 V instead of its own 2.5 V, which
  // proves the table was applied.
  QTRY_COMPARE_WITH_TIMEOUT(form.VoltLabel[0]->text(), QStringLiteral("Ch 0: 5.0000 V"), Timeout);
}

void PollviewTest::aBoardWithoutTablesIsNotCalibrated() {
  BoardPtr board = Plug(0x8040, {{0, Volts(1.25)}});
  // The board answers request 0xBA with a single 0x00 byte. The form then hides the calibration
  // choice, and Go sends no calibration requests.
  board->OnControl(0xBA, kelsim::Direction::In,
                   [](auto&, auto) { return kelsim::Reply{{0x00}}; });
  Rescan();
  TBoxCloser boxes;
  TMainForm form;
  QVERIFY(form.CalLabel->isHidden() && form.CalEdit->isHidden());
  // Only Go's requests remain in the log, because the queries made at start are cleared here.
  board->ClearLog();
  form.GoButton->click();
  QTRY_COMPARE_WITH_TIMEOUT(form.VoltLabel[0]->text(), QStringLiteral("Ch 0: 1.2500 V"), Timeout);
  QVERIFY(!CalibrationRequests(board));
  QCOMPARE(boxes.boxes.size(), 0);
}

// Unplugged while polling: the polling stops with one box that names the
// failed scan. Go while the board is away names the failed write of the
// block; once it is plugged back Go finds it, with its calibration, also
// when it went and came back between two runs.
void PollviewTest::anUnpluggedBoardStopsThePollingAndGoFindsItAgain() {
  BoardPtr board = Plug(0x8040, {{0, Volts(1.25)}});
  Rescan();
  TBoxCloser boxes;
  TMainForm form;
  Show(form);
  form.CalEdit->setCurrentText(QStringLiteral(":NONE:"));
  form.GoButton->click();
  QTRY_COMPARE_WITH_TIMEOUT(form.VoltLabel[0]->text(), QStringLiteral("Ch 0: 1.2500 V"), Timeout);
  kelsim::Bus::Instance().Unplug(board);
  // The failure comes on a later tick, so the test waits for the box instead of checking it at
  // once.
  QTRY_COMPARE_WITH_TIMEOUT(boxes.boxes.size(), 1, Timeout);
  QCOMPARE(boxes.boxes[0].title, QStringLiteral("ADC_GetScanV Error"));
  QVERIFY2(boxes.boxes[0].text.startsWith(QStringLiteral("Error ")) &&
               boxes.boxes[0].text.endsWith(QStringLiteral(" from ADC_GetScanV.")),
           qPrintable(boxes.boxes[0].text));
  QCOMPARE(boxes.boxes[0].icon, QMessageBox::Warning);
  QVERIFY(!form.ADPollTime->isActive());
  QVERIFY(form.GoButton->isEnabled() && !form.StopButton->isEnabled());
  // The failed scan returned before any ShowValue, so the last good reading stays on the label.
  QCOMPARE(form.VoltLabel[0]->text(), QStringLiteral("Ch 0: 1.2500 V"));

  form.GoButton->click();
  // The box opens and is closed within the click's own exec(), so the count is checked right away
  // without waiting.
  QCOMPARE(boxes.boxes.size(), 2);
  QCOMPARE(boxes.boxes[1].title, QStringLiteral("ADC_SetConfig Error"));
  // Result 2 is one of the codes tools::BoardGone counts as no board present.
  QCOMPARE(boxes.boxes[1].text, QStringLiteral("Error 2 from ADC_SetConfig."));
  QCOMPARE(boxes.boxes[1].icon, QMessageBox::Warning);
  QVERIFY(!form.ADPollTime->isActive() && form.GoButton->isEnabled());

  form.CalEdit->setCurrentText(QStringLiteral(":AUTO:"));
  auto& bus = kelsim::Bus::Instance();
  // This runs two rounds: the first follows the unplug during polling, and the second follows the
  // unplug between runs at the end of the first round.
  for (const double volts : {2.5, 3.75}) {
    QVERIFY(bus.Replug(board));
    QVERIFY(kelsim::SetChannelSource(*board, 0, Volts(volts)));
    board->ClearLog();
    form.GoButton->click();
    // The box count is still two, so Go found the replugged board without any new box. If the
    // check fails, the last box's text is printed.
    QVERIFY2(boxes.boxes.size() == 2, qPrintable(boxes.boxes.last().text));
    QVERIFY(CalibrationRequests(board));
    QTRY_COMPARE_WITH_TIMEOUT(form.VoltLabel[0]->text(),
                              QStringLiteral("Ch 0: %1 V").arg(tools::Fixed(volts, 4)), Timeout);
    form.StopButton->click();
    bus.Unplug(board);  // between two runs: nothing notices
  }
}

// Two boards: the dialog's choice is the device index; no board: closing the
// dialog ends the program.
void PollviewTest::theSelectionDecidesTheBoard() {
  {
    // With no board plugged, the device-selection window opens exactly once, and closing it marks
    // the form terminated.
    TModalWatcher closer([](QWidget* w) { w->close(); });
    TMainForm form;
    QVERIFY(form.Terminated());
    QCOMPARE(closer.Seen(), 1);
  }
  Plug(0x8040, {{0, Volts(1.25)}});
  Plug(0x8041, {{0, Volts(3.75)}});
  Rescan();
  TModalWatcher chooser([](QWidget* w) {
    if (auto* dialog = qobject_cast<tools::TDetectForm*>(w)) {
      // Row 1 is chosen and confirmed, so the form must report device index 1 and read the second
      // board's 3.75 V on channel 0.
      dialog->DeviceList->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
      dialog->GoButton->click();
    }
  });
  TBoxCloser boxes;
  TMainForm form;
  QCOMPARE(form.DeviceIndex(), 1);
  form.GoButton->click();
  QTRY_COMPARE_WITH_TIMEOUT(form.VoltLabel[0]->text(), QStringLiteral("Ch 0: 3.7500 V"), Timeout);
  QCOMPARE(boxes.boxes.size(), 0);
}

// This macro creates the QApplication the widgets need and runs the test slots.
QTEST_MAIN(PollviewTest)
#include "pollview_test.moc"
