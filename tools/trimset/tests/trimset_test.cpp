// Trimset against simulated boards: its window and texts, the ranges, the
// wizard's pages with the board's channel 0 changed between them (offset,
// gain, the live readings, the formula), the saved table file byte for byte
// and loaded back into a board, values that are not numbers, a failing scan,
// a board without tables, files that cannot be written, the save dialog and
// the device choice; the calibration arithmetic on its own.
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <limits>
#include <map>
#include <optional>

#include "calibration.h"
#include "detectform.h"
#include "kelsim/adc_board.h"
#include "mainform.h"
#include "names.h"
#include "toolkit.h"
#include "toolstest.h"

using namespace toolstest;
using trimset::IsUnset;
using trimset::TMainForm;

namespace {

// Milliseconds each QTRY_..._WITH_TIMEOUT waits for a live reading to follow a changed channel
// source, since the readings are only refreshed on the form's AcqTime ticks.
constexpr int Timeout = 30000;
// Counts of the 16-bit range and entries in a table. The file holds two bytes for each entry, so
// 131072 bytes.
constexpr int Entries = 65536;

// Channel 0 reads `count` in a unipolar range of `span` volts.
void SetCount(const BoardPtr& board, uint16_t count, double span = 10) {
  // The voltage is count × span / 65536. For example, 1024 counts in 10 V is 0.15625 V, the
  // reading the Offset page shows in calibratesAndSavesTheTable. A QVERIFY failing here returns
  // only from this helper, though Qt still records the failure.
  QVERIFY(kelsim::SetChannelSource(*board, 0, Volts(count * span / Entries)));
}

// Table words sent to the board (":1TO1:" and every other calibration).
bool TablesSent(const BoardPtr& board) {
  // Any BulkOut request in the log counts. Tests clear the log before building the form so that
  // only the form's requests are seen.
  for (const auto& e : board->Log())
    if (e.kind == kelsim::RequestKind::BulkOut) return true;
  return false;
}

// The block Trimset writes, as long as the board's (20 or 21 bytes).
std::vector<uint8_t> Block(uint8_t range, size_t size = 20) {
  // Every byte but 0 and 19 is zero. Byte 0 carries the range row (plus 8 for Differential), and
  // byte 19 is 40 in every block compared.
  std::vector<uint8_t> b(size, 0);
  b[0] = range;
  b[19] = 40;
  return b;
}

// A file that cannot be opened reads as empty, so it never equals a full table.
QByteArray ReadFile(const QString& name) {
  QFile f(name);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Little-endian: the low byte comes first. The uint8_t casts keep a negative char from spreading
// its sign into the high bits. For example, entry 40000 reads bytes 80000 and 80001.
uint16_t Entry(const QByteArray& table, int i) {
  return uint16_t(uint8_t(table[2 * i]) | uint8_t(table[2 * i + 1]) << 8);
}

// The table of raw × gain + offset for whole-number gain and offset, as
// the file must hold it.
QByteArray WantTable(int gain, int offset) {
  QByteArray t;
  // One entry per raw count, in order, so entry i sits at bytes 2i and 2i+1 as Entry reads them.
  for (int i = 0; i < Entries; ++i) {
    // Clamped to the 16-bit range. With gain 2 and offset -100, i = 0 gives -100 → 0, i = 100
    // gives 100, and i = 40000 gives 79900 → 65535.
    const int c = std::clamp(i * gain + offset, 0, Entries - 1);
    // Low byte then high byte, the order Entry and the file use.
    t.append(char(c & 0xFF)).append(char(c >> 8));
  }
  return t;
}

void Show(TMainForm& form) {
  // Waiting for exposure lets Grab capture a painted window.
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
}

// Shown and active: the keys a test presses go where a user's would.
void Activate(TMainForm& form) {
  // Showing alone is not enough for key tests: QApplication::focusWidget is only the form's widget
  // once the window is active.
  form.show();
  form.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&form));
}

int Page(const TMainForm& form) { return form.MainPages->currentIndex(); }

// Types `text` into `field` as a user does: what it shows selected, deleted,
// then the text key by key.
void Type(QLineEdit* field, const QString& text) {
  // Backspace on the selection empties the field, so typing the empty test row leaves it empty
  // rather than holding the old "0.0".
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClicks(field, text);
}

QWidget* Focus() { return QApplication::focusWidget(); }
// Turns a member pointer of a derived widget type into QWidget*, so QCOMPARE against Focus()
// compares the same type.
QWidget* W(QWidget* widget) { return widget; }

// Where a key pressed at the active window goes: its focus, or the window
// itself when no widget has it.
QWidget* KeyTarget() {
  // Keys go to the widget with the focus, or else to the active window. This mirrors how the
  // program dispatches keys.
  QWidget* target = Focus() != nullptr ? Focus() : QApplication::activeWindow();
  // Only a warning. Press and TypeKeys then send nothing, and the next comparison shows the
  // failure.
  if (target == nullptr) qWarning("no window takes the keys");
  return target;
}

void Press(Qt::Key key) {
  if (QWidget* target = KeyTarget()) QTest::keyClick(target, key);
}

void TypeKeys(const QString& text) {
  if (QWidget* target = KeyTarget()) QTest::keyClicks(target, text);
}

// Joined with single newlines and no trailing one, which is how toPlainText returns a multi-line
// memo.
QString Lines(std::initializer_list<const char*> lines) {
  QStringList l;
  for (const char* line : lines) l << QString::fromUtf8(line);
  return l.join(QLatin1Char('\n'));
}

}  // namespace

// Qt Test runs each private slot as a test, between init and cleanup, after initTestCase. A slot
// ending in _data feeds rows to the slot of the same name without the suffix.
class TrimsetTest : public QObject {
  Q_OBJECT
 private slots:
  // The program keeps its numbers in the C locale whatever the user's.
  void initTestCase() { QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany)); }
  // Each test in a folder of its own, also its current folder.
  void init() {
    // A fresh temporary folder for each test. Making it the current folder puts the form's default
    // file name there, so entryList checks see only what the test wrote.
    dir_.emplace();
    QVERIFY(dir_->isValid() && QDir::setCurrent(dir_->path()));
  }
  // The boards are unplugged first, so the next test starts without them.
  void cleanup() {
    Unplugged();
    // The current folder leaves the temporary one before reset removes it.
    QDir::setCurrent(QDir::tempPath());
    dir_.reset();
  }
  // Pairs whose first name ends in _data are data-driven: the second runs once per row the first
  // adds.
  void startsOnTheOnlyBoard();
  void rangesSetTheSuggestionsAndTheBlock();
  void calibratesAndSavesTheTable();
  void zeroOffsetAndUnitGainGiveTheIdentity();
  void whatIsNotANumberSendsTheUserBack_data();
  void whatIsNotANumberSendsTheUserBack();
  void aZeroDivisorLeavesTheGainUnset();
  void aFailedScanShowsItsCode();
  void aBoardWithoutTablesOnlyShowsTheFormula();
  void aTableThatCannotBeWrittenKeepsTheWizardOpen();
  void browseChoosesTheFile();
  void cancelWritesNothing();
  void enterPressesTheFocusedButtonOrNext_data();
  void enterPressesTheFocusedButtonOrNext();
  void keysAloneCalibrateAndSave();
  void tabWalksThePageAndTheButtons_data();
  void tabWalksThePageAndTheButtons();
  void returnAloneWritesNoCalibration();
  void theDeviceChoice();
  void arithmetic();
  void numbersInTheFixedLocale();

 private:
  // Next from the Overview page to the Offset page, with 0-10 V chosen.
  void ToOffset(TMainForm& form);
  // On to the Save page with these expected offset and gain voltages.
  void ToSave(TMainForm& form, const char* offset, const char* gain);
  // An optional, so that init can replace it and cleanup can delete it between tests.
  std::optional<QTemporaryDir> dir_;
};

void TrimsetTest::ToOffset(TMainForm& form) {
  // From the Overview page, Next leads to the Range page.
  form.NextButton->click();
  QCOMPARE(Page(form), int(TMainForm::RangePage));
  // Row 0 is 0-10 V. The form starts on row 1, ±10 V.
  form.RangeList->setCurrentRow(0);
  form.NextButton->click();
  QCOMPARE(Page(form), int(TMainForm::OffsetPage));
}

// Each Next moves on only when the page's value is accepted, and the QCOMPARE after each click
// checks that. The Confirm page takes no input.
void TrimsetTest::ToSave(TMainForm& form, const char* offset, const char* gain) {
  ToOffset(form);
  Type(form.OffsetExpectedEdit, QString::fromLatin1(offset));
  form.NextButton->click();
  QCOMPARE(Page(form), int(TMainForm::GainPage));
  Type(form.GainExpectedEdit, QString::fromLatin1(gain));
  form.NextButton->click();
  QCOMPARE(Page(form), int(TMainForm::ConfirmPage));
  form.NextButton->click();
  QCOMPARE(Page(form), int(TMainForm::SavePage));
}

void TrimsetTest::startsOnTheOnlyBoard() {
  // One board plugged, so no device choice is expected.
  BoardPtr board = Plug(0x8050);
  Rescan();
  // Only requests the form makes from here on stay in the log.
  board->ClearLog();
  // Any dialog would be counted and closed. Seen() of 0 proves that a single board opens no device
  // choice.
  TModalWatcher dialogs([](QWidget* w) { w->close(); });
  TMainForm form;
  QCOMPARE(dialogs.Seen(), 0);
  QVERIFY(!form.Terminated());
  QCOMPARE(form.DeviceIndex(), -3);
  QVERIFY(form.TableFile());
  QCOMPARE(form.windowTitle(),
           QString::fromLatin1(trimset::ModelNames) + QStringLiteral(" System Calibration Utility"));
  QCOMPARE(form.minimumSize(), QSize(560, 280));
  const QStringList captions{"System Calibration: Overview", "Select Range", "Offset", "Gain",
                             "Confirm Calibration", "Save Calibration File"};
  QCOMPARE(form.MainPages->count(), captions.size());
  for (int i = 0; i < captions.size(); ++i) QCOMPARE(form.MainPages->tabText(i), captions[i]);
  QVERIFY(form.MainPages->tabBar()->isHidden());
  QCOMPARE(Page(form), int(TMainForm::OverviewPage));
  QCOMPARE(form.PrevButton->text(), QStringLiteral("&Previous"));
  QCOMPARE(form.NextButton->text(), QStringLiteral("&Next"));
  QCOMPARE(form.CancelBtn->text(), QStringLiteral("Cancel and E&xit"));
  QCOMPARE(form.BrowseButton->text(), QStringLiteral("&Browse..."));
  // On the first page Previous is disabled, and Next is the default button that Return presses.
  QVERIFY(!form.PrevButton->isEnabled() && form.NextButton->isDefault());
  QCOMPARE(form.AcqTime->interval(), 100);
  QVERIFY(!form.AcqTime->isActive());
  QVERIFY(form.OverviewInstructionsMemo->font().bold() && form.OverviewInstructionsMemo->isReadOnly());
  QVERIFY(form.OffsetObservedEdit->isReadOnly() && form.GainObservedEdit->isReadOnly() &&
          form.ConfirmObservedEdit->isReadOnly() && form.FuncMemo->isReadOnly());
  QCOMPARE(form.OffsetExpectedEdit->text(), QStringLiteral("0.0"));
  QCOMPARE(form.GainExpectedEdit->text(), QStringLiteral("0.0"));
  // 16 pixels for each of the 65536 table rows, the row height ListingRows divides by.
  QCOMPARE(form.CalPaint->size(), QSize(form.CalPaint->width(), 65536 * 16));
  QCOMPARE(form.ScrollBox1->widget(), form.CalPaint);

  const QStringList ranges{"0-10 Volts", "\u00b110 Volts", "0-5 Volts", "\u00b15 Volts",
                           "0-2 Volts",  "\u00b12 Volts",  "0-1 Volt",  "\u00b11 Volt"};
  QCOMPARE(form.RangeList->count(), ranges.size());
  for (int i = 0; i < ranges.size(); ++i) QCOMPARE(form.RangeList->item(i)->text(), ranges[i]);
  // ±10 V by default, which is why the last block written at construction has byte 0 equal to 1.
  QCOMPARE(form.RangeList->currentRow(), 1);
  QVERIFY(form.SERadio->isChecked() && !form.DifRadio->isChecked());
  QCOMPARE(form.SERadio->text(), QStringLiteral("Single-Ended"));
  QCOMPARE(form.DifRadio->text(), QStringLiteral("Differential"));
  QVERIFY(IsUnset(form.Offset()) && IsUnset(form.Gain()));

  // The board returns uncalibrated counts; then the block for ±10 V.
  QVERIFY(TablesSent(board));
  QCOMPARE(kelsim::CalTable(*board, true)[1234], 1234);
  // This board's block is 21 bytes long.
  QCOMPARE(BlockWrites(board).back(), Block(1, 21));

  // The default file name is the current folder plus a name shaped as four digits, two, two, then
  // three pairs of digits, with ".bin".
  const QRegularExpression name(QRegularExpression::anchoredPattern(
      QRegularExpression::escape(QDir::currentPath() + "/") + R"(\d{4}-\d\d-\d\d \d\d-\d\d\.bin)"));
  QVERIFY2(name.match(form.CalFileEdit->text()).hasMatch(), qPrintable(form.CalFileEdit->text()));
  // A board that keeps tables shows the file field and Browse.
  QVERIFY(!form.CalFileEdit->isHidden() && !form.BrowseButton->isHidden());

  QCOMPARE(form.OverviewInstructionsMemo->toPlainText(),
           Lines({"System Calibration Utility", "", "This utility will:",
                  "1) Clear any calibration of the board.",
                  "2) Allow you to specify what *SHOULD* be seen, in comparison to what *IS* seen, "
                  "for both near Zero (offset) and near Full-Scale (Gain) errors.",
                  "3) Create a new Calibration file that will CAUSE the hardware to return what "
                  "you've specified, instead of the uncalibrated values.",
                  "4) Display the function used to produce the calibration file.", "",
                  "By performing these steps, you can calibrate MORE than just the board... you "
                  "calibrate the sensors, the screw terminal accessories, etc."}));
  QCOMPARE(form.SaveInstructionsMemo->toPlainText(),
           Lines({"The calibration data you have created must now be saved to a unique filename "
                  "for later use by your program.",
                  "Please select the filename you would like to use.  When you later write your "
                  "code, use this filename in the \"ADC_SetCal()\" function call.",
                  "To the left is the function used to produce the calibration file. If you "
                  "prefer, you can acquire uncalibrated data, and calibrate it in software with "
                  "this function."}));
  QCOMPARE(form.RangeInstructionsMemo->toPlainText(),
           Lines({"If there is a specific range (\"gain setting\") you would like to optimize your "
                  "calibration for, select it here.",
                  "Be aware, the high-precision gain amplifier used in this product should show "
                  "little variation in calibration between ranges, and the default range is "
                  "therefore entirely suitable for most situations."}));
  const QString reading =
      Lines({"The two values may not match.  This is normal, and is how we will calculate a file "
             "that will cause the data to match, programmatically.",
             "",
             "Once you've finished creating and uploading the new calibration data, we'll run a "
             "simple check, to make sure you *THEN* see the correct data displayed.",
             "", "Click \"Next\" when you're comfortable with the data shown."});
  QCOMPARE(form.OffsetInstructionsMemo->toPlainText(), reading);
  QCOMPARE(form.GainInstructionsMemo->toPlainText(), reading);
  Show(form);
  Grab(&form, QStringLiteral("trimset_overview.png"));
}

// Each range: the suggested voltages ("%.2f", halves to even) and the
// block's byte 0, plus 8 for Differential.
void TrimsetTest::rangesSetTheSuggestionsAndTheBlock() {
  // The board here takes 20-byte blocks, Block's default size.
  BoardPtr board = Plug(0x8040);
  Rescan();
  TMainForm form;
  // Each pair is the range's bottom plus 2.5% and 97.5% of its span. For ±10 V that is -10 + 0.5 =
  // -9.50 and -10 + 19.5 = 9.50. For 0-5 V, 0.125 prints as 0.12.
  const char* offsets[] = {"0.25", "-9.50", "0.12", "-4.75", "0.05", "-1.90", "0.03", "-0.95"};
  const char* gains[] = {"9.75", "9.50", "4.88", "4.75", "1.95", "1.90", "0.97", "0.95"};
  const QString end = QStringLiteral(" volt) reading on Channel 0 Input.");
  for (int i = 7; i >= 0; --i) {
    // Cleared on each pass, so the log holds only the single block that the row change writes.
    board->ClearLog();
    form.RangeList->setCurrentRow(i);
    QCOMPARE(form.OffsetInstructionsLabel->text(),
             QStringLiteral("OFFSET: Apply a value to your sensor, which should result in a "
                            "near-minimum scale (~") +
                 offsets[i] + end);
    QCOMPARE(form.GainInstructionsLabel->text(),
             QStringLiteral("GAIN: Apply a value to your sensor, which should result in a near-full "
                            "scale (~") +
                 gains[i] + end);
    QCOMPARE(BlockWrites(board), QList<std::vector<uint8_t>>{Block(uint8_t(i))});
  }
  board->ClearLog();
  // After the loop the row is 0. Differential then writes 0 + 8, row 3 writes 3 + 8 = 11, and
  // Single-Ended writes 3.
  form.DifRadio->click();
  form.RangeList->setCurrentRow(3);
  form.SERadio->click();
  QCOMPARE(BlockWrites(board), (QList<std::vector<uint8_t>>{Block(8), Block(11), Block(3)}));
  form.MainPages->setCurrentIndex(TMainForm::RangePage);
  Show(form);
  Grab(&form, QStringLiteral("trimset_range.png"));
}

// 0-10 V. Offset: the board reads 1024 counts (0.15625 V) where 1024 - 100
// is expected; Gain: it reads 20580 counts, shown offset-corrected as
// 3.12500 V, where 41060 counts are expected. That is a gain of 2 and an
// offset of -100.
void TrimsetTest::calibratesAndSavesTheTable() {
  BoardPtr board = Plug(0x8040);
  // The raw count is set before the rescan, so the first reading already shows it.
  SetCount(board, 1024);
  Rescan();
  // Records and closes message boxes, so a box fails the test at its end rather than blocking it.
  TBoxCloser boxes;
  TMainForm form;
  Show(form);
  ToOffset(form);
  QVERIFY(form.PrevButton->isEnabled());
  QVERIFY(form.AcqTime->isActive());
  QCOMPARE(form.OffsetObservedEdit->text(), QStringLiteral("0.15625"));
  QVERIFY(IsUnset(form.Offset()));
  // 924 counts × 10 / 65536 V. The offset then becomes 924 - 1024 = -100 counts.
  Type(form.OffsetExpectedEdit, QStringLiteral("0.1409912109375"));
  Grab(&form, QStringLiteral("trimset_offset.png"));

  form.NextButton->click();
  QCOMPARE(Page(form), int(TMainForm::GainPage));
  QCOMPARE(form.Offset(), -100.0);
  // The Gain page shows the reading with the offset applied: 1024 - 100 = 924 counts.
  QCOMPARE(form.GainObservedEdit->text(), QStringLiteral("0.14099"));  // 1024 - 100 counts
  // 20580 raw counts, shown as 20580 - 100 = 20480 counts, which is 20480 × 10 / 65536 = 3.125 V.
  SetCount(board, 20580);
  QTRY_COMPARE_WITH_TIMEOUT(form.GainObservedEdit->text(), QStringLiteral("3.12500"), Timeout);
  // 41060 counts expected. The gain is (41060 - (-100)) / 20580 = 2.
  Type(form.GainExpectedEdit, QStringLiteral("6.2652587890625"));
  Grab(&form, QStringLiteral("trimset_gain.png"));

  form.NextButton->click();
  QCOMPARE(Page(form), int(TMainForm::ConfirmPage));
  QCOMPARE(form.Gain(), 2.0);
  QVERIFY(form.AcqTime->isActive());
  // With gain and offset applied: 1024 × 2 - 100 = 1948 counts would show 0.29724 V. The reading
  // is still 41060 counts here because the source was last set to 20580.
  QCOMPARE(form.ConfirmObservedEdit->text(), QStringLiteral("6.26526"));  // 41060 counts
  // 40000 × 2 - 100 = 79900 counts, which is 12.19177 V. The reading is not clamped to 65535 the
  // way the table is.
  SetCount(board, 40000);  // 79900 counts: the reading is the line, unclamped
  QTRY_COMPARE_WITH_TIMEOUT(form.ConfirmObservedEdit->text(), QStringLiteral("12.19177"), Timeout);
  // Row 40000 starts at 40000 × 16 pixels; the view is scrolled to 40 pixels above it.
  form.ScrollBox1->verticalScrollBar()->setValue(40000 * 16 - 40);
  Grab(&form, QStringLiteral("trimset_confirm.png"));

  form.NextButton->click();
  QCOMPARE(Page(form), int(TMainForm::SavePage));
  // On the last page Next reads Finish, and Previous turns it back into Next.
  QCOMPARE(form.NextButton->text(), QStringLiteral("Fi&nish"));
  QCOMPARE(form.FuncMemo->toPlainText(), QStringLiteral("CalCounts = 2 * RawCounts - 100"));
  Grab(&form, QStringLiteral("trimset_save.png"));
  form.PrevButton->click();
  QCOMPARE(form.NextButton->text(), QStringLiteral("&Next"));
  form.NextButton->click();

  const QString file = dir_->filePath(QStringLiteral("cal.bin"));
  // An explicit path, so the file can be read back afterwards.
  form.CalFileEdit->setText(file);
  // Finish writes the table and closes the window.
  form.NextButton->click();
  QVERIFY(!form.isVisible());
  const QByteArray table = ReadFile(file);
  // 65536 entries × 2 bytes.
  QCOMPARE(table.size(), 131072);
  QCOMPARE(Entry(table, 0), 0);
  QCOMPARE(Entry(table, 100), 100);
  QCOMPARE(Entry(table, 40000), 65535);
  QCOMPARE(table, WantTable(2, -100));

  // What a user's program does with it: the table the 0-10 V block selects.
  QCOMPARE(ADC_SetCal(KELBUS_DI_ONLY, file.toLocal8Bit().constData()), 0u);
  const std::vector<uint16_t> loaded = kelsim::CalTable(*board, false);
  // The loaded words are compared byte for byte with the file.
  QCOMPARE(QByteArray(reinterpret_cast<const char*>(loaded.data()), qsizetype(loaded.size() * 2)),
           table);
  // No message box appeared at any step.
  QCOMPARE(boxes.boxes.size(), 0);
}

// Expected and observed both 0: an offset of exactly 0 counts as set. A
// gain of exactly 1 then gives entry i = i, and the formula "- 0".
void TrimsetTest::zeroOffsetAndUnitGainGiveTheIdentity() {
  BoardPtr board = Plug(0x8040);
  Rescan();
  TMainForm form;
  ToOffset(form);
  // The source is at its default of 0 V, so the reading is 0 counts.
  QCOMPARE(form.OffsetObservedEdit->text(), QStringLiteral("0.00000"));
  Type(form.OffsetExpectedEdit, QStringLiteral("0.0"));
  form.NextButton->click();
  QCOMPARE(Page(form), int(TMainForm::GainPage));
  // A set offset of exactly +0.0: not the unset value, and not -0.0.
  QCOMPARE(std::bit_cast<uint64_t>(form.Offset()), uint64_t{0});
  // 32768 counts in 10 V is 5 V, so the gain is 32768 / 32768 = 1.
  SetCount(board, 32768);
  QTRY_COMPARE_WITH_TIMEOUT(form.GainObservedEdit->text(), QStringLiteral("5.00000"), Timeout);
  Type(form.GainExpectedEdit, QStringLiteral("5"));
  form.NextButton->click();
  QCOMPARE(form.Gain(), 1.0);
  form.NextButton->click();
  QCOMPARE(form.FuncMemo->toPlainText(), QStringLiteral("CalCounts = 1 * RawCounts - 0"));
  // Read before Finish, because the window closes on it.
  const QString file = form.CalFileEdit->text();  // the default, in the current folder
  form.NextButton->click();
  QVERIFY(!form.isVisible());
  QCOMPARE(ReadFile(file), WantTable(1, 0));
}

void TrimsetTest::whatIsNotANumberSendsTheUserBack_data() {
  QTest::addColumn<QString>("expected");
  QTest::addColumn<bool>("number");
  // Rows the form refuses. These include overflow ("1e999"), NaN and infinity, a decimal comma
  // even though the default locale is German, hex, units and doubled signs.
  for (const char* text : {"abc", "", " ", "nan", "NaN", "inf", "-inf", "1e999", "1,5", "+-1",
                           "0x10", "1.5V", "--1"})
    QTest::newRow(text) << QString::fromLatin1(text) << false;
  // Rows the form accepts. Spaces around the number are allowed, as are a leading or trailing
  // point and an exponent.
  for (const char* text : {" +1.5 ", "-2", ".5", "1e-3", "7."})
    QTest::newRow(text) << QString::fromLatin1(text) << true;
}

// On the Offset page, and on the Gain page with the same text.
void TrimsetTest::whatIsNotANumberSendsTheUserBack() {
  QFETCH(QString, expected);
  QFETCH(bool, number);
  // 2.5 V in 0-10 V is 16384 raw counts, so the gain divisor is never zero in this test.
  Plug(0x8040, {{0, Volts(2.5)}});
  Rescan();
  TMainForm form;
  ToOffset(form);
  Type(form.OffsetExpectedEdit, expected);
  form.NextButton->click();
  QCOMPARE(Page(form), int(number ? TMainForm::GainPage : TMainForm::OffsetPage));
  QCOMPARE(IsUnset(form.Offset()), !number);
  if (!number) {
    // A refused value leaves the page and its live reading running.
    QVERIFY(form.AcqTime->isActive());
    QCOMPARE(form.OffsetObservedEdit->text(), QStringLiteral("2.50000"));
    // Matching the reading gives an offset of 0, so the Gain page can be tested with the same
    // text.
    Type(form.OffsetExpectedEdit, QStringLiteral("2.5"));
    form.NextButton->click();
    QCOMPARE(Page(form), int(TMainForm::GainPage));
  }
  Type(form.GainExpectedEdit, expected);
  form.NextButton->click();
  QCOMPARE(Page(form), int(number ? TMainForm::ConfirmPage : TMainForm::GainPage));
  QCOMPARE(IsUnset(form.Gain()), !number);
}

// On the Gain page the reading corrected by the offset, converted back, is
// the raw count: 0 counts make the divisor 0.
void TrimsetTest::aZeroDivisorLeavesTheGainUnset() {
  BoardPtr board = Plug(0x8040);
  // 1024 counts, with 0 V expected, make the offset -1024.
  SetCount(board, 1024);
  Rescan();
  TMainForm form;
  ToOffset(form);
  Type(form.OffsetExpectedEdit, QStringLiteral("0"));
  form.NextButton->click();
  QCOMPARE(Page(form), int(TMainForm::GainPage));
  SetCount(board, 0);
  // 0 raw counts shown with the offset applied: -1024 counts, which is -0.15625 V. The divisor,
  // the raw count, is 0.
  QTRY_COMPARE_WITH_TIMEOUT(form.GainObservedEdit->text(), QStringLiteral("-0.15625"), Timeout);
  Type(form.GainExpectedEdit, QStringLiteral("5"));
  form.NextButton->click();
  // With no gain computed, the wizard stays on the Gain page.
  QCOMPARE(Page(form), int(TMainForm::GainPage));
  QVERIFY(IsUnset(form.Gain()));
}

void TrimsetTest::aFailedScanShowsItsCode() {
  BoardPtr board = Plug(0x8040, {{0, Volts(2.5)}});
  Rescan();
  TMainForm form;
  ToOffset(form);
  QCOMPARE(form.OffsetObservedEdit->text(), QStringLiteral("2.50000"));
  // The board disappears while the reading timer is running.
  kelsim::Bus::Instance().Unplug(board);
  // After the board is unplugged, the reading text becomes "Error" and a positive number.
  const QRegularExpression error(QStringLiteral("^Error [1-9][0-9]*$"));
  QTRY_VERIFY_WITH_TIMEOUT(error.match(form.OffsetObservedEdit->text()).hasMatch(), Timeout);
  const QString shown = form.OffsetObservedEdit->text();
  Type(form.OffsetExpectedEdit, QStringLiteral("2.5"));
  form.NextButton->click();
  // Even with an expected value typed, the wizard stays on the Offset page, and the error text
  // stays as it was.
  QCOMPARE(Page(form), int(TMainForm::OffsetPage));
  QCOMPARE(form.OffsetObservedEdit->text(), shown);
  Show(form);
  Grab(&form, QStringLiteral("trimset_scan_error.png"));
}

void TrimsetTest::aBoardWithoutTablesOnlyShowsTheFormula() {
  BoardPtr board = Plug(0x8040, {{0, Volts(5)}});
  // The board answers the inbound control request 0xBA with one zero byte. With that answer the
  // form reports that it writes no table file.
  board->OnControl(0xBA, kelsim::Direction::In, [](auto&, auto) { return kelsim::Reply{{0x00}}; });
  Rescan();
  board->ClearLog();
  TMainForm form;
  QVERIFY(!form.TableFile());
  // Such a board is sent no tables at all.
  QVERIFY(!TablesSent(board));
  QVERIFY(form.CalFileEdit->isHidden() && form.BrowseButton->isHidden());
  QCOMPARE(form.OverviewInstructionsMemo->toPlainText(),
           Lines({"System Calibration Utility", "", "This utility will:",
                  "1) Allow you to specify what *SHOULD* be seen, in comparison to what *IS* seen, "
                  "for both near Zero (offset) and near Full-Scale (Gain) errors.",
                  "2) Display the function needed to perform the calibration in software, since "
                  "the detected board does not have hardware calibration.",
                  "",
                  "By performing these steps, you can calibrate MORE than just the board... you "
                  "calibrate the sensors, the screw terminal accessories, etc."}));
  QCOMPARE(form.SaveInstructionsMemo->toPlainText(),
           Lines({"To the left is the function needed to perform the calibration in software.",
                  "Use this in your code to convert raw counts acquired from the board to "
                  "calibrated counts."}));
  // The 5 V reading matches the expected 5 V, so the offset is 0. 10 V is 65536 counts over 32768
  // raw, so the gain is 2.
  ToSave(form, "5", "10");
  QCOMPARE(form.FuncMemo->toPlainText(), QStringLiteral("CalCounts = 2 * RawCounts - 0"));
  Show(form);
  Grab(&form, QStringLiteral("trimset_save_formula.png"));
  // The name the hidden field holds is never created on Finish.
  const QString file = form.CalFileEdit->text();
  form.NextButton->click();
  QVERIFY(!form.isVisible());
  QVERIFY(!QFile::exists(file));
  // Nothing else is written in the current folder either.
  QVERIFY(QDir::current().entryList(QDir::Files).isEmpty());
}

// A folder that is not there; a disk that takes less than the table. The
// error shows, the wizard stays on the Save page, and a file of that name
// keeps what it held. A name that can be written then finishes.
void TrimsetTest::aTableThatCannotBeWrittenKeepsTheWizardOpen() {
  Plug(0x8040, {{0, Volts(5)}});
  Rescan();
  TBoxCloser boxes;
  TMainForm form;
  Show(form);
  // 5 V read and 5 V expected at both steps give gain 1 and offset 0.
  ToSave(form, "5", "5");

  // A folder that does not exist makes the file impossible to create.
  const QString missing = dir_->filePath(QStringLiteral("no such folder/cal.bin"));
  form.CalFileEdit->setText(missing);
  form.NextButton->click();
  // Exactly one critical box, naming the path, and the wizard stays on the Save page.
  QCOMPARE(boxes.boxes.size(), 1);
  QCOMPARE(boxes.boxes[0].icon, QMessageBox::Critical);
  QVERIFY2(boxes.boxes[0].text.startsWith(QStringLiteral("Cannot create file \"") + missing + "\"."),
           qPrintable(boxes.boxes[0].text));
  QVERIFY(form.isVisible());
  QCOMPARE(Page(form), int(TMainForm::SavePage));

  const QString kept = dir_->filePath(QStringLiteral("kept.bin"));
  {
    QFile f(kept);
    // Nine bytes the failed write must leave in place.
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write("old table") == 9);
  }
  form.CalFileEdit->setText(kept);
  // The saved limit is restored right after the click.
  rlimit saved{};
  QVERIFY(getrlimit(RLIMIT_FSIZE, &saved) == 0);
  // Ignoring SIGXFSZ makes a write past the size limit fail with an error instead of ending the
  // process.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // 65536 bytes: less than the 131072-byte table.
  small.rlim_cur = 65536;
  QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
  form.NextButton->click();
  QVERIFY(setrlimit(RLIMIT_FSIZE, &saved) == 0);
  std::signal(SIGXFSZ, oldHandler);
  // The second box reports that the write failed, not that the file could not be created.
  QCOMPARE(boxes.boxes.size(), 2);
  QVERIFY2(boxes.boxes[1].text.startsWith(QStringLiteral("Cannot write file \"") + kept + "\"."),
           qPrintable(boxes.boxes[1].text));
  QVERIFY(form.isVisible());
  // The old contents stay, and no other file is left in the folder.
  QCOMPARE(ReadFile(kept), QByteArray("old table"));
  QCOMPARE(QDir::current().entryList(QDir::Files), QStringList{QStringLiteral("kept.bin")});

  // With the limit restored, the same name writes the full table and finishes.
  form.NextButton->click();
  QVERIFY(!form.isVisible());
  QCOMPARE(ReadFile(kept), WantTable(1, 0));
}

void TrimsetTest::browseChoosesTheFile() {
  Plug(0x8040);
  Rescan();
  // The folder the proposed name points into must exist for the dialog to open there.
  QVERIFY(QDir().mkpath(dir_->filePath(QStringLiteral("sub"))));
  QString title;
  QString folder;
  QStringList proposed;
  QFileDialog::AcceptMode mode = QFileDialog::AcceptOpen;
  const QString chosen = dir_->filePath(QStringLiteral("sub/chosen.bin"));
  // Other dialogs are closed. The save dialog's title, folder, proposed file and mode are recorded
  // before the watcher picks the chosen file.
  TModalWatcher answer([&](QWidget* w) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    if (dialog == nullptr) {
      w->close();
      return;
    }
    title = dialog->windowTitle();
    folder = dialog->directory().absolutePath();
    proposed = dialog->selectedFiles();
    mode = dialog->acceptMode();
    dialog->selectFile(chosen);
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog's own accept, through the public one
  });
  TMainForm form;
  Show(form);
  // The dialog opens from what the field holds: its folder and its name.
  form.CalFileEdit->setText(dir_->filePath(QStringLiteral("sub/first.bin")));
  form.BrowseButton->click();
  QCOMPARE(answer.Seen(), 1);
  QCOMPARE(title, QStringLiteral("Save Calibration File As..."));
  QCOMPARE(mode, QFileDialog::AcceptSave);
  QCOMPARE(folder, dir_->filePath(QStringLiteral("sub")));
  QCOMPARE(proposed, QStringList{dir_->filePath(QStringLiteral("sub/first.bin"))});
  // The chosen path replaces the field's text.
  QCOMPARE(form.CalFileEdit->text(), chosen);
}

// Cancel runs the leave step of its page, then closes; nothing is written.
void TrimsetTest::cancelWritesNothing() {
  Plug(0x8040, {{0, Volts(5)}});
  Rescan();
  TMainForm form;
  Show(form);
  ToOffset(form);
  // 4 V expected and 8 V typed, but Next is only pressed on the Offset page.
  Type(form.OffsetExpectedEdit, QStringLiteral("4"));
  form.NextButton->click();
  Type(form.GainExpectedEdit, QStringLiteral("8"));
  // Typing alone does not set the gain; leaving the page does.
  QVERIFY(IsUnset(form.Gain()));
  form.CancelBtn->click();
  QVERIFY(!form.isVisible());
  QVERIFY(!form.AcqTime->isActive());
  // Cancel ran the Gain page's leave step, so the gain is set, yet nothing is saved.
  QVERIFY(!IsUnset(form.Gain()));
  QVERIFY(QDir::current().entryList(QDir::Files).isEmpty());
}

void TrimsetTest::enterPressesTheFocusedButtonOrNext_data() {
  QTest::addColumn<int>("page");  // where the key is pressed
  QTest::addColumn<QString>("focus");
  QTest::addColumn<int>("key");
  QTest::addColumn<int>("after");  // the page shown then; -1: the window closed
  QTest::addColumn<bool>("browsed");  // the save dialog opened
  QTest::addColumn<bool>("written");  // the table file
  const int ret = Qt::Key_Return, enter = Qt::Key_Enter, closed = -1;
  // Each row: the page, the focused widget, the key, the page after it or closed, whether the save
  // dialog opened, and whether cal.bin was written.
  QTest::newRow("Cancel") << int(TMainForm::OverviewPage) << "CancelBtn" << ret << closed << false
                          << false;
  QTest::newRow("Previous") << int(TMainForm::RangePage) << "PrevButton" << enter
                            << int(TMainForm::OverviewPage) << false << false;
  QTest::newRow("Next") << int(TMainForm::OverviewPage) << "NextButton" << ret
                        << int(TMainForm::RangePage) << false << false;
  QTest::newRow("range list") << int(TMainForm::RangePage) << "RangeList" << ret
                              << int(TMainForm::OffsetPage) << false << false;
  QTest::newRow("expected value") << int(TMainForm::OffsetPage) << "OffsetExpectedEdit" << enter
                                  << int(TMainForm::GainPage) << false << false;
  // Return on Browse opens the dialog, which the watcher closes, and the wizard stays on the Save
  // page.
  QTest::newRow("Browse") << int(TMainForm::SavePage) << "BrowseButton" << ret
                          << int(TMainForm::SavePage) << true << false;
  QTest::newRow("file name") << int(TMainForm::SavePage) << "CalFileEdit" << ret << closed << false
                             << true;
  // Escape acts as Cancel from any focus.
  QTest::newRow("Escape") << int(TMainForm::OffsetPage) << "OffsetExpectedEdit"
                          << int(Qt::Key_Escape) << closed << false << false;
}

// Enter on a focused button presses that button; anywhere else it presses
// Next (Finish on the last page), the default button. Escape is Cancel.
void TrimsetTest::enterPressesTheFocusedButtonOrNext() {
  QFETCH(int, page);
  QFETCH(QString, focus);
  QFETCH(int, key);
  QFETCH(int, after);
  QFETCH(bool, browsed);
  QFETCH(bool, written);
  Plug(0x8040, {{0, Volts(5)}});
  Rescan();
  int dialogs = 0;
  // Every dialog is closed at once; only file dialogs are counted.
  TModalWatcher answer([&](QWidget* w) {
    dialogs += qobject_cast<QFileDialog*>(w) != nullptr;
    w->close();
  });
  TMainForm form;
  Show(form);
  // Each page is reached by clicks, with a valid expected value typed where the page needs one.
  if (page == TMainForm::RangePage) form.NextButton->click();
  if (page == TMainForm::OffsetPage) {
    ToOffset(form);
    Type(form.OffsetExpectedEdit, QStringLiteral("5"));
  }
  if (page == TMainForm::SavePage) ToSave(form, "5", "5");
  QCOMPARE(Page(form), page);
  const QString file = dir_->filePath(QStringLiteral("cal.bin"));
  // Set on every row, so a Finish on the Save page writes to a known path and other rows prove
  // that nothing is written there.
  form.CalFileEdit->setText(file);

  const std::map<QString, QWidget*> widgets{
      {"CancelBtn", form.CancelBtn},   {"PrevButton", form.PrevButton},
      {"NextButton", form.NextButton}, {"BrowseButton", form.BrowseButton},
      {"RangeList", form.RangeList},   {"OffsetExpectedEdit", form.OffsetExpectedEdit},
      {"CalFileEdit", form.CalFileEdit}};
  QWidget* focused = widgets.at(focus);
  // The key must reach the focused widget, so the window has to be active first.
  form.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&form));
  focused->setFocus();
  QTRY_COMPARE(QApplication::focusWidget(), focused);
  QTest::keyClick(focused, Qt::Key(key));

  // Retried because the dialog may open after the key event returns.
  QTRY_COMPARE(dialogs, browsed ? 1 : 0);
  QCOMPARE(form.isVisible(), after != -1);
  if (after != -1) QCOMPARE(Page(form), after);
  QCOMPARE(QFile::exists(file), written);
}

// Keys alone, pressed where the focus is: each page gives its first input
// the focus with its text selected, what is typed lands there, and Return
// goes on. The values of calibratesAndSavesTheTable make the same table.
void TrimsetTest::keysAloneCalibrateAndSave() {
  BoardPtr board = Plug(0x8040);
  SetCount(board, 1024);
  Rescan();
  TBoxCloser boxes;
  TMainForm form;
  Activate(form);
  // The Overview page gives the focus to Next.
  QCOMPARE(Focus(), W(form.NextButton));
  Press(Qt::Key_Return);
  QCOMPARE(Page(form), int(TMainForm::RangePage));
  QCOMPARE(Focus(), W(form.RangeList));
  // From row 1 (±10 V) Up selects row 0 (0-10 V).
  Press(Qt::Key_Up);  // ±10 V to 0-10 V
  QCOMPARE(form.RangeList->currentRow(), 0);
  Press(Qt::Key_Return);

  QCOMPARE(Page(form), int(TMainForm::OffsetPage));
  QCOMPARE(Focus(), W(form.OffsetExpectedEdit));
  // The field's text is selected when the page opens, so typed keys replace it.
  QCOMPARE(form.OffsetExpectedEdit->selectedText(), QStringLiteral("0.0"));
  QCOMPARE(form.OffsetObservedEdit->text(), QStringLiteral("0.15625"));
  TypeKeys(QStringLiteral("0.1409912109375"));
  QCOMPARE(form.OffsetExpectedEdit->text(), QStringLiteral("0.1409912109375"));
  Press(Qt::Key_Return);

  QCOMPARE(Page(form), int(TMainForm::GainPage));
  QCOMPARE(form.Offset(), -100.0);
  QCOMPARE(Focus(), W(form.GainExpectedEdit));
  SetCount(board, 20580);
  QTRY_COMPARE_WITH_TIMEOUT(form.GainObservedEdit->text(), QStringLiteral("3.12500"), Timeout);
  TypeKeys(QStringLiteral("6.2652587890625"));
  QCOMPARE(form.GainExpectedEdit->text(), QStringLiteral("6.2652587890625"));
  Press(Qt::Key_Return);

  QCOMPARE(Page(form), int(TMainForm::ConfirmPage));
  QCOMPARE(form.Gain(), 2.0);
  // The Confirm page has no input, so Next holds the focus.
  QCOMPARE(Focus(), W(form.NextButton));
  Press(Qt::Key_Return);

  QCOMPARE(Page(form), int(TMainForm::SavePage));
  QCOMPARE(Focus(), W(form.CalFileEdit));
  // The whole default name is selected, so the typed path replaces it.
  QCOMPARE(form.CalFileEdit->selectedText(), form.CalFileEdit->text());
  const QString file = dir_->filePath(QStringLiteral("keys.bin"));
  TypeKeys(file);
  QCOMPARE(form.CalFileEdit->text(), file);
  Press(Qt::Key_Return);
  QVERIFY(!form.isVisible());
  // The same values as the mouse-driven test give the same gain 2, offset -100 table.
  QCOMPARE(ReadFile(file), WantTable(2, -100));
  QCOMPARE(boxes.boxes.size(), 0);
}

void TrimsetTest::tabWalksThePageAndTheButtons_data() {
  QTest::addColumn<int>("page");
  QTest::addColumn<QStringList>("walk");  // from the focus the page gives, Tab by Tab
  // Pages with inputs end their walk with Previous, Next and Cancel, in that order.
  const QStringList buttons{"PrevButton", "NextButton", "CancelBtn"};
  QTest::newRow("Overview") << int(TMainForm::OverviewPage)
                            << QStringList{"NextButton", "CancelBtn", "OverviewInstructionsMemo"};
  QTest::newRow("Range") << int(TMainForm::RangePage)
                         << QStringList{"RangeList", "SERadio", "RangeInstructionsMemo"} + buttons;
  QTest::newRow("Offset") << int(TMainForm::OffsetPage)
                          << QStringList{"OffsetExpectedEdit", "OffsetObservedEdit",
                                         "OffsetInstructionsMemo"} + buttons;
  QTest::newRow("Gain") << int(TMainForm::GainPage)
                        << QStringList{"GainExpectedEdit", "GainObservedEdit", "GainInstructionsMemo"} +
                               buttons;
  QTest::newRow("Confirm") << int(TMainForm::ConfirmPage)
                           << QStringList{"NextButton", "CancelBtn", "ConfirmObservedEdit",
                                          "ScrollBox1", "PrevButton"};
  QTest::newRow("Save") << int(TMainForm::SavePage)
                        << QStringList{"CalFileEdit", "BrowseButton", "SaveInstructionsMemo",
                                       "PrevButton", "NextButton", "CancelBtn", "FuncMemo"};
}

// Tab goes round the controls of the page shown and the buttons, and
// nowhere else; Shift+Tab goes back.
void TrimsetTest::tabWalksThePageAndTheButtons() {
  QFETCH(int, page);
  QFETCH(QStringList, walk);
  Plug(0x8040, {{0, Volts(5)}});
  Rescan();
  TMainForm form;
  // Maps widgets to names, so the walk compares as readable strings.
  const std::map<QWidget*, QString> names{
      {form.OverviewInstructionsMemo, "OverviewInstructionsMemo"},
      {form.RangeList, "RangeList"},
      {form.SERadio, "SERadio"},
      {form.DifRadio, "DifRadio"},
      {form.RangeInstructionsMemo, "RangeInstructionsMemo"},
      {form.OffsetExpectedEdit, "OffsetExpectedEdit"},
      {form.OffsetObservedEdit, "OffsetObservedEdit"},
      {form.OffsetInstructionsMemo, "OffsetInstructionsMemo"},
      {form.GainExpectedEdit, "GainExpectedEdit"},
      {form.GainObservedEdit, "GainObservedEdit"},
      {form.GainInstructionsMemo, "GainInstructionsMemo"},
      {form.ConfirmObservedEdit, "ConfirmObservedEdit"},
      {form.ScrollBox1, "ScrollBox1"},
      {form.FuncMemo, "FuncMemo"},
      {form.CalFileEdit, "CalFileEdit"},
      {form.BrowseButton, "BrowseButton"},
      {form.SaveInstructionsMemo, "SaveInstructionsMemo"},
      {form.PrevButton, "PrevButton"},
      {form.NextButton, "NextButton"},
      {form.CancelBtn, "CancelBtn"}};
  // A widget outside the map shows as its class name in parentheses, or "(none)", so a failure
  // tells where the focus went.
  const auto focused = [&] {
    const auto found = names.find(Focus());
    return found != names.end() ? found->second
                                : QStringLiteral("(%1)").arg(Focus() != nullptr
                                                                 ? Focus()->metaObject()->className()
                                                                 : "none");
  };
  Activate(form);
  // Each step is cumulative: reaching a later page clicks through all earlier ones with valid
  // values.
  if (page >= TMainForm::RangePage) form.NextButton->click();
  if (page >= TMainForm::OffsetPage) {
    form.NextButton->click();
    Type(form.OffsetExpectedEdit, QStringLiteral("5"));
  }
  if (page >= TMainForm::GainPage) {
    form.NextButton->click();
    Type(form.GainExpectedEdit, QStringLiteral("5"));
  }
  if (page >= TMainForm::ConfirmPage) form.NextButton->click();
  if (page >= TMainForm::SavePage) form.NextButton->click();
  QCOMPARE(Page(form), page);

  // Starts from the focus the page gives and presses Tab once per listed widget, so the walk
  // should end back on the first one.
  QStringList walked{focused()};
  for (int i = 0; i < walk.size(); ++i) {
    Press(Qt::Key_Tab);
    walked << focused();
  }
  QCOMPARE(walked, walk + QStringList{walk.front()});
  // Shift+Tab from the first widget goes back to the last one in the walk.
  QTest::keyClick(KeyTarget(), Qt::Key_Tab, Qt::ShiftModifier);
  QCOMPARE(focused(), walk.back());
}

// Return again and again with nothing typed goes no further than the
// Offset page, whose expected value keeps the focus; with the offset typed
// alone, no further than the Gain page. Nothing is written.
void TrimsetTest::returnAloneWritesNoCalibration() {
  Plug(0x8040, {{0, Volts(5)}});
  Rescan();
  TMainForm form;
  Activate(form);
  // At most 12 presses, stopping if the window closes.
  for (int i = 0; i < 12 && form.isVisible(); ++i) Press(Qt::Key_Return);
  QVERIFY(form.isVisible());
  QCOMPARE(Page(form), int(TMainForm::OffsetPage));
  // The "0.0" shown but not typed leaves the offset unset, and the Offset page keeps the focus.
  QVERIFY(IsUnset(form.Offset()));
  QCOMPARE(Focus(), W(form.OffsetExpectedEdit));
  QCOMPARE(form.OffsetExpectedEdit->selectedText(), QStringLiteral("0.0"));

  TypeKeys(QStringLiteral("0.0"));
  for (int i = 0; i < 12 && form.isVisible(); ++i) Press(Qt::Key_Return);
  QVERIFY(form.isVisible());
  QCOMPARE(Page(form), int(TMainForm::GainPage));
  // The range is still ±10 V, a 20 V span, and the reading is 5 V. So 0 V expected gives (0 - 5) ×
  // 65536 / 20 = -16384 counts.
  QCOMPARE(form.Offset(), (0.0 - 5.0) * 65536 / 20);
  QVERIFY(IsUnset(form.Gain()));
  QCOMPARE(Focus(), W(form.GainExpectedEdit));
  QVERIFY(QDir::current().entryList(QDir::Files).isEmpty());
}

// No board: closing the dialog ends the program untouched. Several boards:
// the dialog selects the first one Trimset takes (0x8050, which the
// samples refuse), and Go makes it the board of every later call.
void TrimsetTest::theDeviceChoice() {
  {
    // With no board, the selection dialog opens once; closing it ends the form with Terminated()
    // true.
    TModalWatcher closer([](QWidget* w) { w->close(); });
    TMainForm form;
    QVERIFY(form.Terminated());
    QCOMPARE(closer.Seen(), 1);
  }
  // Three boards; the one at index 1 is expected to be chosen.
  Plug(0x8001);
  BoardPtr chosen = Plug(0x8050, {{0, Volts(2.5)}});
  BoardPtr other = Plug(0x8040, {{0, Volts(7.5)}});
  Rescan();
  // Anything this board receives after the rescan shows that the form used it.
  other->ClearLog();
  TModalWatcher go([](QWidget* w) {
    // Other dialogs are left open.
    if (auto* dialog = qobject_cast<tools::TDetectForm*>(w)) dialog->GoButton->click();
  });
  TMainForm form;
  QCOMPARE(go.Seen(), 1);
  QCOMPARE(form.DeviceIndex(), 1);
  ToOffset(form);
  // 2.5 V is the chosen board's source, not the 7.5 V of the other board.
  QCOMPARE(form.OffsetObservedEdit->text(), QStringLiteral("2.50000"));
  QVERIFY(!BlockWrites(chosen).isEmpty());
  QVERIFY(BlockWrites(other).isEmpty());
  QVERIFY(!TablesSent(other));
}

void TrimsetTest::arithmetic() {
  using namespace trimset;
  const double unset = Unset();
  // IsUnset goes by this exact bit pattern: the ordinary quiet NaN, infinity and -0.0 are all set
  // values.
  QCOMPARE(std::bit_cast<uint64_t>(unset), uint64_t{0xFFF8000000000000});
  QVERIFY(IsUnset(unset));
  for (double set : {0.0, -0.0, 1.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()})
    QVERIFY(!IsUnset(set));

  // The span in volts for each range row. Odd rows are bipolar, so their zero is at count 32768.
  const double spans[] = {10, 20, 5, 10, 2, 4, 1, 2};
  for (int i = 0; i < 8; ++i) {
    const TRange r = RangeOf(i);
    QCOMPARE(r.VoltsPerCount * 65536, spans[i]);
    QCOMPARE(r.CountsPerVolt * spans[i], 65536.0);
    QCOMPARE(r.Zero, i & 1 ? 32768.0 : 0.0);
  }

  struct Count {
    uint16_t raw;
    double gain, offset;
    uint16_t want;
  };
  // The result is rounded to the nearest count, ties to even: 2.5 gives 2 and 3.5 gives 4. Results
  // are then clamped to 0..65535, and unset gain and offset give 0.
  for (const Count& c : {Count{0, 1, 2.5, 2}, Count{1, 1, 2.5, 4}, Count{0, 2, -100, 0},
                         Count{100, 2, -100, 100}, Count{40000, 2, -100, 65535},
                         Count{65535, 1, 0, 65535}, Count{1, 1e300, 1e300, 65535},
                         Count{65535, -1e300, 0, 0}, Count{7, unset, unset, 0}})
    QCOMPARE(CalibratedCount(c.raw, c.gain, c.offset), c.want);

  struct Line {
    double gain, offset;
    const char* want;
  };
  // The offset is printed negated after " - " with at most two decimals, ties to even, so 5.5
  // prints "- -5.5". The gain has at most six decimals, with trailing zeros dropped and no
  // exponent.
  for (const Line& l : {Line{1, -12.125, "CalCounts = 1 * RawCounts - 12.12"},
                        Line{1, 5.5, "CalCounts = 1 * RawCounts - -5.5"},
                        Line{1, -0.375, "CalCounts = 1 * RawCounts - 0.38"},
                        Line{1.23456749, 0, "CalCounts = 1.234567 * RawCounts - 0"},
                        Line{0.9999996, 123456.789, "CalCounts = 1 * RawCounts - -123456.79"},
                        Line{1e-7, -1e12, "CalCounts = 0 * RawCounts - 1000000000000"}})
    QCOMPARE(Formula(l.gain, l.offset), QString::fromLatin1(l.want));

  struct Rows {
    QRect area;
    int first, last;
  };
  // Rows are 16 pixels tall. The area from 1608 to 1623 covers rows 100 and 101. An area starting
  // at row 65535 is cut at the last row. 320 to 799 covers rows 20 to 49.
  for (const Rows& r : {Rows{QRect(0, 0, 160, 16), 0, 0}, Rows{QRect(0, 1608, 160, 16), 100, 101},
                        Rows{QRect(0, 16 * 65535, 160, 64), 65535, 65535},
                        Rows{QRect(0, 320, 160, 480), 20, 49}}) {
    const TRows rows = ListingRows(r.area);
    QCOMPARE(rows.First, r.first);
    QCOMPARE(rows.Last, r.last);
  }
  // An empty area gives Last below First: no rows are painted.
  QVERIFY(ListingRows(QRect()).Last < ListingRows(QRect()).First);
  // Four hex digits, raw then calibrated. 0x9C40 is 40000, and 40000 × 2 - 100 = 79900, clamped to
  // FFFF. 0xAB + 0.5 = 171.5 rounds to 172, which is 0xAC.
  QCOMPARE(ListingRow(0x9C40, 2, -100), QStringLiteral("9C40 > FFFF"));
  QCOMPARE(ListingRow(0x64, 2, -100), QStringLiteral("0064 > 0064"));
  QCOMPARE(ListingRow(0xAB, 1, 0.5), QStringLiteral("00AB > 00AC"));
  // The table built in memory matches the file written byte for byte.
  QCOMPARE(TableFile(2, -100), WantTable(2, -100));
}

void TrimsetTest::numbersInTheFixedLocale() {
  QCOMPARE(tools::Number(QStringLiteral("1.5")).value_or(0), 1.5);
  // Leading tabs, trailing spaces and exponents are accepted in the C locale.
  QCOMPARE(tools::Number(QStringLiteral("\t-0.125e1 ")).value_or(0), -1.25);
  QVERIFY(!tools::Number(QStringLiteral("1,5")));
  // A digit from another script is refused, even though Unicode counts it as a digit.
  QVERIFY(!tools::Number(QStringLiteral("\u0661")));  // a digit, but not ours
  // Five decimals: -9.51171875 rounds to -9.51172.
  QCOMPARE(tools::Fixed(-9.511718750, 5), QStringLiteral("-9.51172"));
}

// Builds a main that creates the application object and runs every test slot of TrimsetTest.
QTEST_MAIN(TrimsetTest)
#include "trimset_test.moc"
