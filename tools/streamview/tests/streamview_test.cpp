// Streamview against simulated boards: its window and texts, what reaches
// the board at Go and Stop, the labels and bars following the board's inputs
// (single-ended and differential), the reports of every ending, closing or
// destroying the window while the stream runs, and the next Go finding a
// board plugged back.
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <memory>
#include <thread>

#include "kelsim/adc_board.h"
#include "mainform.h"
#include "samplestart.h"
#include "toolkit.h"
#include "toolstest.h"

using namespace toolstest;
using streamview::TMainForm;

namespace {

constexpr uint32_t Timeout = 30000;
constexpr uint8_t ReqCounterMode = 0x21;      // the clock stopped
constexpr uint8_t ReqCounterModeLoad = 0x23;  // the clock started
constexpr uint8_t ReqWriteConfig = 0xBE;
constexpr uint8_t ReqAcquire = 0xBC;
const std::vector<uint8_t> StartFlags{7, 0, 0, 1};
const std::vector<uint8_t> StopFlags{2, 0, 2, 0};

// Channel c reads Input(c) volts: whole counts on 0-10 V and on ±10 V.
// Channels 0 and 1 sit on exact halves of a millivolt (312.5 and 937.5 mV),
// channel 15 beyond the top of 0-10 V.
double Input(int c) {
  if (c == 0) return 0.3125;
  if (c == 1) return 0.9375;
  return 0.625 * (c + 1);
}

// Input(c) as its label shows it on 0-10 V or ±10 V.
QString Shown(int c) {
  static const char* const texts[] = {"0.312", "0.938", "1.875", "2.500", "3.125", "3.750",
                                      "4.375", "5.000", "5.625", "6.250", "6.875", "7.500",
                                      "8.125", "8.750", "9.375", "10.000"};
  return QString::fromLatin1(texts[c]);
}

BoardPtr PlugInputs(uint16_t pid = 0x8040) {
  std::map<uint32_t, kelsim::SignalSource> inputs;
  for (int c = 0; c < 16; ++c) inputs[uint32_t(c)] = Volts(Input(c));
  BoardPtr board = Plug(pid, inputs);
  Rescan();
  return board;
}

// The requests of the clock, the block and the acquisition, in order, as
// "mode", "load", "block", "start" and "stop".
QStringList Steps(const BoardPtr& board) {
  QStringList steps;
  for (const auto& e : board->Log()) {
    if (e.kind != kelsim::RequestKind::ControlOut) continue;
    switch (e.setup.bRequest) {
      case ReqCounterMode: steps << "mode"; break;
      case ReqCounterModeLoad: steps << "load"; break;
      case ReqWriteConfig: steps << "block"; break;
      case ReqAcquire:
        if (e.outData == StartFlags) steps << "start";
        if (e.outData == StopFlags) steps << "stop";
        break;
      default: break;
    }
  }
  return steps;
}

std::vector<uint8_t> LastBlock(const BoardPtr& board) {
  std::vector<uint8_t> last;
  for (const auto& e : board->Log())
    if (e.kind == kelsim::RequestKind::ControlOut && e.setup.bRequest == ReqWriteConfig)
      last = e.outData;
  return last;
}

std::vector<uint8_t> Block(uint8_t range, uint8_t channels) {
  std::vector<uint8_t> b(20, range);
  b[16] = 0;
  b[17] = 5;
  b[18] = channels;
  b[19] = 0;
  return b;
}

QString Text(int c, const QString& value) { return QStringLiteral("Ch %1: %2").arg(c).arg(value); }

// Waits until every shown row reads what `text` and `mv` give it. A range
// change puts each bar's thumb at its channel's number, so a bar waited for
// is one the stream moved, whatever its label showed before.
void ExpectRows(TMainForm& form, int channels, const std::function<QString(int)>& text,
                const std::function<int(int)>& mv) {
  for (int c = 0; c < channels; ++c) {
    QTRY_COMPARE_WITH_TIMEOUT(form.CountTrack[size_t(c)]->value(), mv(c), Timeout);
    QCOMPARE(form.VoltLabel[size_t(c)]->text(), text(c));
  }
}

// Input(c) in millivolts, halves to even.
int Bar(int c) { return c == 0 ? 312 : c == 1 ? 938 : 625 * (c + 1); }

void ExpectInputs(TMainForm& form, int channels) {
  ExpectRows(form, channels, [](int c) { return Text(c, Shown(c)); }, Bar);
}

void Ignore(uint16_t*, uint32_t, uint32_t, uint32_t) {}

bool Idle(const TMainForm& form) {
  return form.GoButton->isEnabled() && !form.StopButton->isEnabled() &&
         form.RangeCombo->isEnabled() && form.DiffCheck->isEnabled() && form.CalCombo->isEnabled();
}

// No acquisition left on the board's slot.
void ExpectEnded(int32_t index) {
  uint32_t status = 0xDEAD;
  QCOMPARE(ADC_BulkContinuousEnd(uint32_t(index), &status), 38u);
  QCOMPARE(status, 0xDEADu);
}

}  // namespace

class StreamviewTest : public TSampleStartTest {
  Q_OBJECT

 public:
  StreamviewTest() : TSampleStartTest([] { return std::make_unique<TMainForm>(); }) {}

 protected:
  void OwnStart(tools::TSampleForm& sample, const BoardPtr& board) override;

 private slots:
  void labelsFollowTheInputs();
  void differentialCountsEightChannels();
  void reportsEveryEnding_data();
  void reportsEveryEnding();
  void aBoardWithoutTablesIsNotCalibrated();
  void aWindowBehindTheStreamHasOneNewDataMessage();
  void closingMidStreamEndsTheAcquisitionFirst_data();
  void closingMidStreamEndsTheAcquisitionFirst();
  void goStopGoWithTheAutomaticCalibration();
  void aLongReportKeepsTheLayout();
  void theNextGoFindsABoardPluggedBack();
};

// Stop before any Go finds no acquisition.
void StreamviewTest::OwnStart(tools::TSampleForm& sample, const BoardPtr& board) {
  auto& form = static_cast<TMainForm&>(sample);
  QCOMPARE(form.windowTitle(), QStringLiteral("Continuous A/D Sample"));
  QCOMPARE(form.ReportLabel->alignment(), Qt::AlignCenter);
  QVERIFY(form.ReportLabel->wordWrap());
  QCOMPARE(form.CountTrack[5]->maximum(), 10000);
  QCOMPARE(form.CountTrack[5]->value(), 5);
  // Unlike a scan started by software, the block carries its scan limits
  // from the start.
  QCOMPARE(Steps(board), QStringList{"block"});
  QCOMPARE(LastBlock(board), Block(0, 0xF0));

  form.StopButton->click();
  QCOMPARE(form.ReportLabel->text(), QStringLiteral("Error 38 ending acquisition."));
  QVERIFY(Idle(form));
}

// Go stops the clock, writes the block, starts the stream and then the
// clock; the labels and bars show each channel's input, exact halves of a
// millivolt rounded to even, and follow the inputs into another range.
void StreamviewTest::labelsFollowTheInputs() {
  BoardPtr board = PlugInputs();
  TMainForm form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  board->ClearLog();
  QTest::mouseClick(form.GoButton, Qt::LeftButton);
  QCOMPARE(form.ReportLabel->text(), QStringLiteral("Acquiring..."));
  QVERIFY(!form.GoButton->isEnabled() && form.StopButton->isEnabled());
  QVERIFY(!form.RangeCombo->isEnabled() && !form.DiffCheck->isEnabled() &&
          !form.CalCombo->isEnabled());
  const QStringList go = Steps(board);
  QCOMPARE(go.mid(0, 3), (QStringList{"mode", "mode", "block"}));
  QCOMPARE(go.mid(go.indexOf("start")), (QStringList{"start", "load", "load"}));
  QCOMPARE(LastBlock(board), Block(0, 0xF0));

  ExpectInputs(form, 16);
  Grab(&form, QStringLiteral("streamview.png"));

  board->ClearLog();
  QTest::mouseClick(form.StopButton, Qt::LeftButton);
  QCOMPARE(form.ReportLabel->text(), QStringLiteral("Acquisition complete."));
  QVERIFY(Idle(form));
  QVERIFY(Steps(board).contains("stop"));
  QVERIFY(!Steps(board).contains("load"));  // the clock runs on
  QCOMPARE(form.VoltLabel[3]->text(), Text(3, "2.500"));  // kept after Stop

  // 0-2 V: inputs above it read its top. The board's reference lies beyond
  // this range, so it is not calibrated.
  form.CalCombo->setCurrentText(QStringLiteral(":NONE:"));
  form.RangeCombo->setCurrentIndex(4);
  form.GoButton->click();
  QCOMPARE(LastBlock(board), Block(4, 0xF0));
  ExpectRows(
      form, 16, [&](int c) { return c < 3 ? Text(c, Shown(c)) : Text(c, "2.000"); },
      [](int c) { return c < 3 ? Bar(c) : 2000; });
  form.StopButton->click();
  QCOMPARE(form.ReportLabel->text(), QStringLiteral("Acquisition complete."));
}

// Differential: eight channels a scan, the channel counter wraps at 8, rows
// 8-15 hidden and their values kept from the run before.
void StreamviewTest::differentialCountsEightChannels() {
  BoardPtr board = PlugInputs();
  TMainForm form;
  form.CalCombo->setCurrentText(QStringLiteral(":NONE:"));
  form.GoButton->click();
  ExpectInputs(form, 16);
  form.StopButton->click();

  form.DiffCheck->setChecked(true);
  for (int c = 0; c < TMainForm::Channels; ++c) {
    QCOMPARE(form.VoltLabel[size_t(c)]->isHidden(), c >= 8);
    QCOMPARE(form.CountTrack[size_t(c)]->isHidden(), c >= 8);
  }
  board->ClearLog();
  form.RangeCombo->setCurrentIndex(1);
  form.GoButton->click();
  QCOMPARE(LastBlock(board), Block(9, 0x70));
  ExpectInputs(form, 8);
  // A counter wrapping at 16 would put channels 0-7 here.
  for (int c = 8; c < TMainForm::Channels; ++c)
    QCOMPARE(form.VoltLabel[size_t(c)]->text(), Text(c, Shown(c)));
  form.StopButton->click();
  QCOMPARE(form.ReportLabel->text(), QStringLiteral("Acquisition complete."));
}

// How each failure ends a run, and what the board saw of it.
void StreamviewTest::reportsEveryEnding_data() {
  QTest::addColumn<QString>("calibration");
  QTest::addColumn<int>("failedRead");    // 0: none
  QTest::addColumn<bool>("busy");  // another stream runs on the board
  QTest::addColumn<QString>("goReport");  // after Go
  QTest::addColumn<QString>("stopReport");
  QTest::addColumn<QStringList>("steps");  // clock and stream requests to Stop
  QTest::newRow("calibration refused")
      << ":auto:" << 0 << false << "Calibration Error 126" << "Error 38 ending acquisition."
      << QStringList{"mode", "mode"};
  QTest::newRow("board busy")
      << ":NONE:" << 0 << true << "Error 4 starting acquisition." << "Error 38 ending acquisition."
      << QStringList{"mode", "mode"};
  QTest::newRow("read fails mid-stream")
      << ":NONE:" << 6 << false << "Stream ended..." << "Acquisition ended with I/O error 31."
      << QStringList{"mode", "mode", "start", "load", "load", "stop"};
}

void StreamviewTest::reportsEveryEnding() {
  QFETCH(QString, calibration);
  QFETCH(int, failedRead);
  QFETCH(bool, busy);
  QFETCH(QString, goReport);
  QFETCH(QString, stopReport);
  QFETCH(QStringList, steps);
  BoardPtr board = PlugInputs();
  TMainForm form;
  form.CalCombo->setCurrentText(calibration);
  board->ClearLog();
  if (failedRead != 0) {
    kelsim::Fault f;
    f.kind = kelsim::RequestKind::BulkIn;
    f.nth = uint32_t(failedRead);
    board->InjectFault(f);
  }
  if (busy) {
    QCOMPARE(ADC_BulkContinuousCallbackStart(uint32_t(form.DeviceIndex()), 1024, 4, 0, Ignore),
             0u);
    board->ClearLog();
  }
  form.GoButton->click();
  QTRY_COMPARE_WITH_TIMEOUT(form.ReportLabel->text(), goReport, Timeout);
  // The clock and the stream; a stream's failed read and Go's clock start
  // race, so the order is the board's.
  const auto expectSteps = [&] {
    QStringList seen = Steps(board);
    seen.removeAll("block");
    seen.sort();
    steps.sort();
    QCOMPARE(seen, steps);
  };
  const bool refused = failedRead == 0;
  // A refused Go leaves the controls as they were.
  QCOMPARE(form.GoButton->isEnabled(), refused);
  QCOMPARE(form.RangeCombo->isEnabled(), refused);
  if (refused) expectSteps();
  if (busy) QCOMPARE(ADC_BulkContinuousEnd(uint32_t(form.DeviceIndex()), nullptr), 0u);
  form.StopButton->click();
  QCOMPARE(form.ReportLabel->text(), stopReport);
  QVERIFY(Idle(form));
  if (!refused) expectSteps();
}

void StreamviewTest::aBoardWithoutTablesIsNotCalibrated() {
  BoardPtr board = Plug(0x8040, {{4, Volts(1.25)}});
  board->OnControl(0xBA, kelsim::Direction::In, [](auto&, auto) { return kelsim::Reply{{0x00}}; });
  Rescan();
  TMainForm form;
  QVERIFY(form.CalLabel->isHidden() && form.CalCombo->isHidden());
  board->ClearLog();
  form.GoButton->click();
  QTRY_COMPARE_WITH_TIMEOUT(form.VoltLabel[4]->text(), Text(4, "1.250"), Timeout);
  form.StopButton->click();
  for (const auto& e : board->Log()) {
    QVERIFY(e.kind != kelsim::RequestKind::BulkOut);
    QVERIFY(!(e.kind == kelsim::RequestKind::ControlIn && e.setup.bRequest == 0xBA));
  }
}

// Counts the new-data messages the window receives.
class TNewDataCounter : public QObject {
 public:
  int seen = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Type(0x499)) ++seen;
    return false;
  }
};

// The window thread busy while the board delivers many buffers: one message
// waits for it, not one a buffer.
void StreamviewTest::aWindowBehindTheStreamHasOneNewDataMessage() {
  BoardPtr board = PlugInputs();
  TMainForm form;
  form.CalCombo->setCurrentText(QStringLiteral(":NONE:"));
  TNewDataCounter counter;
  form.installEventFilter(&counter);
  form.GoButton->click();
  board->ClearLog();
  const auto reads = [&] {
    size_t n = 0;
    for (const auto& e : board->Log()) n += e.kind == kelsim::RequestKind::BulkIn && e.ok;
    return n;
  };
  QDeadlineTimer deadline(Timeout);
  while (reads() < 32 && !deadline.hasExpired()) std::this_thread::yield();
  QCOMPARE_GE(reads(), size_t(32));
  QCoreApplication::sendPostedEvents(&form, 0x499);
  QCOMPARE_LE(counter.seen, 1);
  QTRY_COMPARE_WITH_TIMEOUT(counter.seen > 0, true, Timeout);  // a starved buffer thread
  QCOMPARE(form.VoltLabel[15]->text(), Text(15, Shown(15)));
  form.StopButton->click();
  QCOMPARE(form.ReportLabel->text(), QStringLiteral("Acquisition complete."));
}

// The window closed, or destroyed without a close, while the stream runs:
// the stream is over before the window is gone (under ASan a callback into
// the freed window would be a use after free), and the board was stopped.
void StreamviewTest::closingMidStreamEndsTheAcquisitionFirst_data() {
  QTest::addColumn<bool>("close");
  QTest::newRow("closed") << true;
  QTest::newRow("destroyed") << false;
}

void StreamviewTest::closingMidStreamEndsTheAcquisitionFirst() {
  QFETCH(bool, close);
  BoardPtr board = PlugInputs();
  auto form = std::make_unique<TMainForm>();
  form->CalCombo->setCurrentText(QStringLiteral(":NONE:"));
  form->show();
  form->GoButton->click();
  QTRY_COMPARE_WITH_TIMEOUT(form->VoltLabel[2]->text(), Text(2, "1.875"), Timeout);
  board->ClearLog();
  const int32_t index = form->DeviceIndex();
  if (close) {
    QVERIFY(form->close());
    QVERIFY(Steps(board).contains("stop"));
    QVERIFY(Idle(*form));
  }
  form.reset();
  QVERIFY(Steps(board).contains("stop"));
  ExpectEnded(index);
  // Messages posted before the end went with the window.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

// Go and Stop five times with the calibration the window starts with. Each
// Go measures the board's reference and ground again, so whatever a stream
// before it left behind must not reach that measurement; channel 0 moves
// between runs to show that each run's values are its own.
void StreamviewTest::goStopGoWithTheAutomaticCalibration() {
  BoardPtr board = PlugInputs();
  TMainForm form;
  QCOMPARE(form.CalCombo->currentText(), QStringLiteral(":AUTO:"));
  for (int run = 1; run <= 5; ++run) {
    const double volts = 0.625 * run;
    QVERIFY(kelsim::SetChannelSource(*board, 0, Volts(volts)));
    form.GoButton->click();
    QVERIFY2(form.ReportLabel->text() == QStringLiteral("Acquiring..."),
             qPrintable(QStringLiteral("run %1: %2").arg(run).arg(form.ReportLabel->text())));
    QTRY_COMPARE_WITH_TIMEOUT(form.CountTrack[0]->value(), 625 * run, Timeout);
    QCOMPARE(form.VoltLabel[0]->text(), Text(0, tools::Fixed(volts, 3)));
    QCOMPARE(form.VoltLabel[15]->text(), Text(15, Shown(15)));
    form.StopButton->click();
    QCOMPARE(form.ReportLabel->text(), QStringLiteral("Acquisition complete."));
    QVERIFY(Idle(form));
  }
}

// Whatever the report says, the left column keeps its width and the rows
// stay where they are; the report wraps within the column, whole.
void StreamviewTest::aLongReportKeepsTheLayout() {
  PlugInputs();
  TMainForm form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  form.ReportLabel->setText(QStringLiteral("Acquiring..."));
  QCoreApplication::processEvents();
  const QRect go = form.GoButton->geometry();
  const QRect label = form.VoltLabel[0]->geometry();
  const QRect bar = form.CountTrack[0]->geometry();
  for (const char* report :
       {"Acquisition ended with I/O error 4294967295.", "Error 4294967295 starting acquisition.",
        "Error 4294967295 ending acquisition.", "Calibration Error 4294967295",
        "Acquisition complete.", "Stream ended..."}) {
    form.ReportLabel->setText(QString::fromLatin1(report));
    QCoreApplication::processEvents();
    QCOMPARE(form.GoButton->geometry(), go);
    QCOMPARE(form.VoltLabel[0]->geometry(), label);
    QCOMPARE(form.CountTrack[0]->geometry(), bar);
    const QRect shown = form.ReportLabel->geometry();
    QVERIFY2(shown.left() >= go.left() && shown.right() <= go.right(), report);
    QVERIFY2(shown.height() >= form.ReportLabel->heightForWidth(shown.width()), report);
    if (QByteArray(report).startsWith("Acquisition ended"))
      Grab(&form, QStringLiteral("streamview_long_report.png"));
  }
}

// Unplugged mid-stream: the stream ends, and Stop tells the transfer's
// failure and ends the acquisition on the slot it ran on. Go while the board
// is away names the failed write of the block; once the board is plugged
// back Go streams from it again, also when it went and came back between
// two runs.
void StreamviewTest::theNextGoFindsABoardPluggedBack() {
  BoardPtr board = PlugInputs();
  TMainForm form;
  form.GoButton->click();
  QTRY_COMPARE_WITH_TIMEOUT(form.VoltLabel[2]->text(), Text(2, "1.875"), Timeout);
  auto& bus = kelsim::Bus::Instance();
  bus.Unplug(board);
  QTRY_COMPARE_WITH_TIMEOUT(form.ReportLabel->text(), QStringLiteral("Stream ended..."), Timeout);
  form.StopButton->click();
  QCOMPARE(form.ReportLabel->text(), QStringLiteral("Acquisition ended with I/O error 1617."));
  QVERIFY(Idle(form));
  // Stop took the acquisition from the board's old slot: nothing is left to end.
  uint32_t status = 0xDEAD;
  QCOMPARE(ADC_BulkContinuousEnd(0, &status), 1617u);
  QCOMPARE(status, 0xDEADu);

  form.GoButton->click();
  QCOMPARE(form.ReportLabel->text(), QStringLiteral("Error 2 writing the configuration block."));
  QVERIFY(Idle(form));

  for (const double volts : {2.5, 3.75}) {
    QVERIFY(bus.Replug(board));
    QVERIFY(kelsim::SetChannelSource(*board, 0, Volts(volts)));
    form.GoButton->click();
    QCOMPARE(form.ReportLabel->text(), QStringLiteral("Acquiring..."));
    QTRY_COMPARE_WITH_TIMEOUT(form.VoltLabel[0]->text(), Text(0, tools::Fixed(volts, 3)),
                              Timeout);
    form.StopButton->click();
    QCOMPARE(form.ReportLabel->text(), QStringLiteral("Acquisition complete."));
    bus.Unplug(board);  // between two runs: nothing notices
  }
}

QTEST_MAIN(StreamviewTest)
#include "streamview_test.moc"
