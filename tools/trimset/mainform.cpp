/*
 * Builds the six-page calibration wizard and runs it for the board picked at start. The
 * constructor creates the widgets, BuildPages lays them out, and FormCreate picks the device, sets
 * up the board and only then connects the signals. Every page change goes through MainPagesChange,
 * which runs MainPagesChanging for the page left and EnterStep for the page shown. These share
 * offset_, gain_, range_, shownPage_ and skipLeave_. The timer writes each new reading of channel
 * 0 into currentField_, and Finish writes the table through QSaveFile.
 */
#include "mainform.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <optional>

#include "detectform.h"
#include "kelbus.h"
#include "names.h"
#include "toolkit.h"

namespace trimset {
namespace {

// Byte positions in configBlock_: the range code, the low scan-limit byte, the oversampling byte
// and the high scan-limit nibbles, as laid out in the header.
constexpr size_t cbRange = 0;
constexpr size_t cbScanLimits = 18;
constexpr size_t cbOversample = 19;
constexpr size_t cbScanLimitsHigh = 20;
constexpr uint8_t Oversample = 40;
constexpr uint8_t DifferentialBit = 8;
constexpr int Ranges = 8;
constexpr int DefaultRange = 1;  // ±10 V
constexpr int ReadingMs = 100;
// Words in the buffer ADC_GetScan fills; only the first one, channel 0, is used.
constexpr int ScanWords = 128;
// The listing's pixel width; its height is TableEntries × ListingRowHeight, 65536 × 16 = 1,048,576
// pixels.
constexpr int ListingWidth = 160;

// The row index is the range code passed to RangeOf and written to configBlock_[cbRange], so the
// order must follow the code bits: odd rows are bipolar, rows 2-3 halve the span, rows 4-5 divide
// it by five, rows 6-7 do both.
const char* const RangeItems[Ranges] = {"0-10 Volts", "\u00b110 Volts", "0-5 Volts", "\u00b15 Volts",
                                        "0-2 Volts",  "\u00b12 Volts",  "0-1 Volt",  "\u00b11 Volt"};

const QString LastOverviewLine = QStringLiteral(
    "By performing these steps, you can calibrate MORE than just the board... you calibrate the "
    "sensors, the screw terminal accessories, etc.");
const QString AlikeLine = QStringLiteral(
    "Allow you to specify what *SHOULD* be seen, in comparison to what *IS* seen, for both near "
    "Zero (offset) and near Full-Scale (Gain) errors.");

// Two variants of numbered steps, four with a table file and two without; AlikeLine is shared and
// numbered 2 or 1 to match.
QStringList OverviewText(bool tableFile) {
  QStringList lines{QStringLiteral("System Calibration Utility"), QString(),
                    QStringLiteral("This utility will:")};
  if (tableFile)
    lines << QStringLiteral("1) Clear any calibration of the board.")
          << QStringLiteral("2) ") + AlikeLine
          << QStringLiteral(
                 "3) Create a new Calibration file that will CAUSE the hardware to return what "
                 "you've specified, instead of the uncalibrated values.")
          << QStringLiteral("4) Display the function used to produce the calibration file.");
  else
    lines << QStringLiteral("1) ") + AlikeLine
          << QStringLiteral(
                 "2) Display the function needed to perform the calibration in software, since "
                 "the detected board does not have hardware calibration.");
  // Both variants end with a blank line and LastOverviewLine.
  return lines << QString() << LastOverviewLine;
}

// Without a table file the file name and Browse controls are hidden, so this text speaks only of
// the formula.
QStringList SaveText(bool tableFile) {
  if (!tableFile)
    return {QStringLiteral("To the left is the function needed to perform the calibration in software."),
            QStringLiteral("Use this in your code to convert raw counts acquired from the board to "
                           "calibrated counts.")};
  return {QStringLiteral("The calibration data you have created must now be saved to a unique "
                         "filename for later use by your program."),
          QStringLiteral("Please select the filename you would like to use.  When you later write "
                         "your code, use this filename in the \"ADC_SetCal()\" function call."),
          QStringLiteral("To the left is the function used to produce the calibration file. If you "
                         "prefer, you can acquire uncalibrated data, and calibrate it in software "
                         "with this function.")};
}

const QStringList RangeText{
    QStringLiteral("If there is a specific range (\"gain setting\") you would like to optimize your "
                   "calibration for, select it here."),
    QStringLiteral("Be aware, the high-precision gain amplifier used in this product should show "
                   "little variation in calibration between ranges, and the default range is "
                   "therefore entirely suitable for most situations.")};

const QStringList ReadingText{
    QStringLiteral("The two values may not match.  This is normal, and is how we will calculate a "
                   "file that will cause the data to match, programmatically."),
    QString(),
    QStringLiteral("Once you've finished creating and uploading the new calibration data, we'll "
                   "run a simple check, to make sure you *THEN* see the correct data displayed."),
    QString(), QStringLiteral("Click \"Next\" when you're comfortable with the data shown.")};

const QString ReadingEnd = QStringLiteral(" volt) reading on Channel 0 Input.");

// Each helper parents its widget to the sheet, which then owns and deletes it.
QPlainTextEdit* Memo(QWidget* parent) {
  auto* memo = new QPlainTextEdit(parent);
  memo->setReadOnly(true);
  return memo;
}

QLabel* BoldLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  QFont bold = label->font();
  bold.setBold(true);
  label->setFont(bold);
  return label;
}

QLineEdit* ReadingField(QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setReadOnly(true);
  return field;
}

// The expected value over its edit and the current reading over its
// read-only field, each with its unit.
void ReadingRows(QGridLayout* grid, int row, QLineEdit* expected, QLineEdit* observed) {
  // The row advances past each label; from row 1 with an expected edit, the prompt takes row 1,
  // the edit row 2, the reading label row 3 and the field row 4. With nullptr, as on Confirm, the
  // reading label starts at row 1.
  auto* sheet = grid->parentWidget();
  if (expected != nullptr) {
    grid->addWidget(new QLabel(QStringLiteral("Type the Expected Value, in Volts, you are applying."), sheet),
                    row++, 0, 1, 2);
    grid->addWidget(expected, row, 0);
    grid->addWidget(new QLabel(QStringLiteral("Volts"), sheet), row++, 1);
  }
  grid->addWidget(new QLabel(QStringLiteral("This field shows the Current Reading from Channel 0"), sheet),
                  row++, 0, 1, 2);
  grid->addWidget(observed, row, 0);
  grid->addWidget(new QLabel(QStringLiteral("Volts"), sheet), row, 1);
}

// The Offset and Gain pages: instructions, the two values, the memo.
void ReadingSheet(QWidget* sheet, QLabel* label, QLineEdit* expected, QLineEdit* observed,
                  QPlainTextEdit* memo) {
  // Because setText clears the modified flag, this starting text counts as untyped, and Typed
  // ignores it.
  expected->setText(QStringLiteral("0.0"));
  auto* grid = new QGridLayout(sheet);
  grid->addWidget(label, 0, 0, 1, 3);
  ReadingRows(grid, 1, expected, observed);
  // The memo spans rows 1-5 of the stretching third column, beside the values.
  grid->addWidget(memo, 1, 2, 5, 1);
  grid->setColumnStretch(2, 1);
  grid->setRowStretch(5, 1);
}

void ShowFailure(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Critical, parent->windowTitle(), text, QMessageBox::Ok, parent);
  box.exec();
}

// What the user typed into `field`: a text nobody edited (the "0.0" a page
// starts with) is no value, so Return alone never takes a reading the user
// did not give.
std::optional<double> Typed(const QLineEdit* field) {
  // isModified turns true only on edits by the user and false again on setText, so a value counts
  // only once the user changed the field.
  return field->isModified() ? tools::Number(field->text()) : std::nullopt;
}

QString DefaultFileName() {
  // The directory gets one trailing separator, then a zero-padded "year-month-day hour-minute.bin"
  // name.
  QString dir = QDir::toNativeSeparators(QDir::currentPath());
  if (!dir.endsWith(QDir::separator())) dir += QDir::separator();
  const QDateTime now = QDateTime::currentDateTime();
  const QDate d = now.date();
  const QTime t = now.time();
  return dir + QString::asprintf("%.4d-%.2d-%.2d %.2d-%.2d", d.year(), d.month(), d.day(), t.hour(),
                                 t.minute()) +
         QStringLiteral(".bin");
}

}  // namespace

// The sheets, tab widget, listing and buttons start without a parent and are adopted by addTab,
// setWidget and the layouts. FormCreate runs last and may set terminated_, which main checks
// before showing the window.
TMainForm::TMainForm()
    : MainPages(new QTabWidget),
      OverviewSheet(new QWidget),
      RangeSheet(new QWidget),
      OffsetSheet(new QWidget),
      GainSheet(new QWidget),
      ConfirmSheet(new QWidget),
      SaveSheet(new QWidget),
      OverviewInstructionsMemo(Memo(OverviewSheet)),
      RangeList(new QListWidget(RangeSheet)),
      SERadio(new QRadioButton(QStringLiteral("Single-Ended"), RangeSheet)),
      DifRadio(new QRadioButton(QStringLiteral("Differential"), RangeSheet)),
      RangeInstructionsMemo(Memo(RangeSheet)),
      OffsetInstructionsLabel(BoldLabel(QString(), OffsetSheet)),
      OffsetExpectedEdit(new QLineEdit(OffsetSheet)),
      OffsetObservedEdit(ReadingField(OffsetSheet)),
      OffsetInstructionsMemo(Memo(OffsetSheet)),
      GainInstructionsLabel(BoldLabel(QString(), GainSheet)),
      GainExpectedEdit(new QLineEdit(GainSheet)),
      GainObservedEdit(ReadingField(GainSheet)),
      GainInstructionsMemo(Memo(GainSheet)),
      ConfirmObservedEdit(ReadingField(ConfirmSheet)),
      ScrollBox1(new QScrollArea(ConfirmSheet)),
      CalPaint(new QWidget),
      FuncMemo(Memo(SaveSheet)),
      CalFileEdit(new QLineEdit(SaveSheet)),
      BrowseButton(new QPushButton(QStringLiteral("&Browse..."), SaveSheet)),
      SaveInstructionsMemo(Memo(SaveSheet)),
      PrevButton(new QPushButton(QStringLiteral("&Previous"))),
      NextButton(new QPushButton(QStringLiteral("&Next"))),
      CancelBtn(new QPushButton(QStringLiteral("Cancel and E&xit"))),
      AcqTime(new QTimer(this)) {
  setWindowTitle(QString::fromLatin1(ModelNames) + QStringLiteral(" System Calibration Utility"));
  setMinimumSize(560, 280);
  BuildPages();
  resize(640, 400);
  // The interval is set here; StartReadings starts the timer and the leave steps of Offset and
  // Gain stop it.
  AcqTime->setInterval(ReadingMs);
  FormCreate();
}

void TMainForm::BuildPages() {
  {
    QFont bold = OverviewInstructionsMemo->font();
    bold.setBold(true);
    OverviewInstructionsMemo->setFont(bold);
    (new QVBoxLayout(OverviewSheet))->addWidget(OverviewInstructionsMemo);
  }
  {
    // Rows 0-7 get the range codes 0-7.
    for (const char* item : RangeItems) RangeList->addItem(QString::fromUtf8(item));
    SERadio->setChecked(true);
    auto* grid = new QGridLayout(RangeSheet);
    grid->addWidget(RangeList, 0, 0, 3, 1);
    grid->addWidget(SERadio, 0, 1);
    grid->addWidget(DifRadio, 1, 1);
    grid->addWidget(RangeInstructionsMemo, 2, 1);
    grid->setColumnStretch(1, 1);
  }
  ReadingSheet(OffsetSheet, OffsetInstructionsLabel, OffsetExpectedEdit, OffsetObservedEdit,
               OffsetInstructionsMemo);
  ReadingSheet(GainSheet, GainInstructionsLabel, GainExpectedEdit, GainObservedEdit,
               GainInstructionsMemo);
  {
    // Fixed to hold one row for every raw count, so the scroll area can reach each one. CalPaint
    // is a plain QWidget, so the event filter paints it.
    CalPaint->setFixedSize(ListingWidth, TableEntries * ListingRowHeight);
    CalPaint->installEventFilter(this);
    ScrollBox1->setWidget(CalPaint);
    auto* grid = new QGridLayout(ConfirmSheet);
    grid->addWidget(BoldLabel(QStringLiteral("Confirm Calibration by applying any desired inputs to "
                                             "your sensor, and verifying the displayed value, below.  "
                                             "You may need to convert to engineering units manually, "
                                             "display is in Volts."),
                              ConfirmSheet),
                    0, 0, 1, 2);
    // nullptr: Confirm shows only the reading, with no expected value.
    ReadingRows(grid, 1, nullptr, ConfirmObservedEdit);
    grid->addWidget(ScrollBox1, 1, 2, 3, 1);
    grid->setRowStretch(3, 1);
  }
  {
    auto* grid = new QGridLayout(SaveSheet);
    grid->addWidget(FuncMemo, 0, 0, 1, 2);
    grid->addWidget(CalFileEdit, 1, 0);
    grid->addWidget(BrowseButton, 1, 1);
    grid->addWidget(SaveInstructionsMemo, 0, 2, 2, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(2, 1);
  }
  // Tabs are added in TPage order, so the page enums serve as tab indices throughout.
  MainPages->addTab(OverviewSheet, QStringLiteral("System Calibration: Overview"));
  MainPages->addTab(RangeSheet, QStringLiteral("Select Range"));
  MainPages->addTab(OffsetSheet, QStringLiteral("Offset"));
  MainPages->addTab(GainSheet, QStringLiteral("Gain"));
  MainPages->addTab(ConfirmSheet, QStringLiteral("Confirm Calibration"));
  MainPages->addTab(SaveSheet, QStringLiteral("Save Calibration File"));

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(PrevButton);
  buttons->addWidget(NextButton);
  buttons->addWidget(CancelBtn);
  NextButton->setDefault(true);
  // A button with the focus takes Enter itself; anything else lets it reach
  // the window, which presses the default button (keyPressEvent).
  for (QPushButton* button : {PrevButton, NextButton, CancelBtn, BrowseButton})
    button->setAutoDefault(true);
  auto* central = new QWidget(this);
  auto* all = new QVBoxLayout(central);
  all->addWidget(MainPages, 1);
  all->addLayout(buttons);
  setCentralWidget(central);
  // The cancel button of the window.
  connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, CancelBtn,
          &QPushButton::click);
}

// Any Return or Enter that reaches the window presses Next, whichever widget had the focus.
void TMainForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    NextButton->click();
    return;
  }
  QMainWindow::keyPressEvent(event);
}

void TMainForm::FormCreate() {
  // Pages change only through the buttons. The hidden tab bar is no stop of
  // Tab, which would lose the focus there: Tab walks the page and the buttons.
  MainPages->tabBar()->hide();
  MainPages->setFocusProxy(nullptr);
  MainPages->setFocusPolicy(Qt::NoFocus);
  // Signals are not connected yet, so this fires no currentChanged and the enter step is run by
  // hand.
  MainPages->setCurrentIndex(OverviewPage);
  EnterStep(OverviewPage);
  CalFileEdit->setText(DefaultFileName());
  // No choice, such as a closed selection, leaves everything below undone; main then exits.
  const auto chosen = tools::ChooseDevice(tools::TrimsetDetect, this);
  if (!chosen) {
    terminated_ = true;
    return;
  }
  deviceIndex_ = *chosen;
  // Both scan-limit bytes are zeroed and oversampling is set before the first ADC_SetConfig, which
  // RangeListClick triggers below.
  configBlock_[cbScanLimits] = 0;
  configBlock_[cbScanLimitsHigh] = 0;
  configBlock_[cbOversample] = Oversample;
  // Only a zero result from ADC_QueryCal makes this a table-file board. Otherwise the file
  // controls are hidden, and the Save page shows just the formula.
  tableFile_ = ADC_QueryCal(Board()) == 0;
  // The wizard works on uncalibrated counts.
  if (tableFile_) {
    ADC_SetCal(Board(), ":1TO1:");
  } else {
    CalFileEdit->hide();
    BrowseButton->hide();
  }
  // The signal is not connected yet, so RangeListClick is called directly to set range_ and the
  // labels and send the first configuration.
  RangeList->setCurrentRow(DefaultRange);
  RangeListClick();
  FillMemos();
  // Connected last, so none of the setup above runs a slot a second time.
  connect(MainPages, &QTabWidget::currentChanged, this, &TMainForm::MainPagesChange);
  connect(PrevButton, &QPushButton::clicked, this, &TMainForm::PrevButtonClick);
  connect(NextButton, &QPushButton::clicked, this, &TMainForm::NextButtonClick);
  connect(CancelBtn, &QPushButton::clicked, this, &TMainForm::CancelBtnClick);
  connect(RangeList, &QListWidget::currentRowChanged, this, &TMainForm::RangeListClick);
  connect(SERadio, &QRadioButton::clicked, this, &TMainForm::SEDifRadioClick);
  connect(DifRadio, &QRadioButton::clicked, this, &TMainForm::SEDifRadioClick);
  connect(AcqTime, &QTimer::timeout, this, &TMainForm::AcqTimeTimer);
  connect(BrowseButton, &QPushButton::clicked, this, &TMainForm::BrowseButtonClick);
}

void TMainForm::FillMemos() {
  // The overview and save texts depend on tableFile_, so they are filled only after the board was
  // queried.
  OverviewInstructionsMemo->setPlainText(OverviewText(tableFile_).join(QLatin1Char('\n')));
  SaveInstructionsMemo->setPlainText(SaveText(tableFile_).join(QLatin1Char('\n')));
  RangeInstructionsMemo->setPlainText(RangeText.join(QLatin1Char('\n')));
  OffsetInstructionsMemo->setPlainText(ReadingText.join(QLatin1Char('\n')));
  GainInstructionsMemo->setPlainText(OffsetInstructionsMemo->toPlainText());
}

void TMainForm::PrevButtonClick() {
  // Goes by shownPage_, which trails a SendBack correctly, rather than by the tab index.
  if (shownPage_ > OverviewPage) MainPages->setCurrentIndex(shownPage_ - 1);
}

// Past Save, Next is Finish. A failed write keeps the window open on Save with the name still
// editable; a board without tables just closes.
void TMainForm::NextButtonClick() {
  if (shownPage_ < SavePage) {
    MainPages->setCurrentIndex(shownPage_ + 1);
    return;
  }
  if (tableFile_ && !WriteTableFile()) return;
  close();
}

void TMainForm::CancelBtnClick() {
  // Runs the leave step of the shown page so the timer stops before the window closes.
  MainPagesChanging(shownPage_);
  close();
}

// Every page change: the leave step of the page left (unless the enter step
// of a page sent the user back), then the enter step of the page shown.
void TMainForm::MainPagesChange(int page) {
  // The leave step reads the page left from shownPage_, which still holds the old page at this
  // point.
  if (!skipLeave_) MainPagesChanging(shownPage_);
  skipLeave_ = false;
  shownPage_ = page;
  EnterStep(page);
}

// setCurrentIndex here runs a nested MainPagesChange while the outer one is still in EnterStep.
// skipLeave_ stops the nested call from running the leave step of the page just refused. For
// example, Next on Offset with nothing typed leaves offset_ unset, Gain sends back, and Offset is
// entered again without Gain's leave step.
void TMainForm::SendBack(int page) {
  skipLeave_ = true;
  MainPages->setCurrentIndex(page);
}

void TMainForm::MainPagesChanging(int page) {
  switch (page) {
    case OverviewPage:
      PrevButton->setEnabled(true);
      break;
    case OffsetPage: {
      AcqTime->stop();
      const auto e = Typed(OffsetExpectedEdit);
      const auto o = tools::Number(OffsetObservedEdit->text());
      // Either value missing leaves the offset unset. The observed field may hold an error text
      // from the board instead of a number.
      offset_ = e && o ? OffsetFrom(*e, *o, range_) : Unset();
      break;
    }
    case GainPage: {
      AcqTime->stop();
      const auto e = Typed(GainExpectedEdit);
      const auto o = tools::Number(GainObservedEdit->text());
      // Uses the offset just taken, since the Gain reading was already corrected by it.
      gain_ = e && o ? GainFrom(*e, *o, offset_, range_) : Unset();
      break;
    }
    case SavePage:
      // Leaving Save by Previous or Cancel restores the label that EnterStep changed to Finish.
      NextButton->setText(QStringLiteral("&Next"));
      break;
    default:
      break;
  }
}

void TMainForm::EnterStep(int page) {
  switch (page) {
    case OverviewPage:
      PrevButton->setEnabled(false);
      break;
    case OffsetPage:
      // Cleared on every entry, so Gain accepts only an offset taken on this visit.
      offset_ = Unset();
      StartReadings(OffsetObservedEdit);
      break;
    case GainPage:
      // Returning at once skips FocusFirstInput here; the nested entry of Offset sets the focus.
      if (IsUnset(offset_)) return SendBack(OffsetPage);
      gain_ = Unset();
      StartReadings(GainObservedEdit);
      break;
    case ConfirmPage:
      if (IsUnset(gain_)) return SendBack(GainPage);
      StartReadings(ConfirmObservedEdit);
      // Repaints the listing with the gain and offset just taken.
      CalPaint->update();
      break;
    case SavePage:
      NextButton->setText(QStringLiteral("Fi&nish"));
      FuncMemo->setPlainText(Formula(gain_, offset_));
      break;
    default:
      break;
  }
  FocusFirstInput(page);
}

// What the user types lands in the page's first input, the text it shows
// selected so that typing replaces it; a page without one leaves Return
// and Space on Next.
void TMainForm::FocusFirstInput(int page) {
  QLineEdit* edit = nullptr;
  if (page == OffsetPage) edit = OffsetExpectedEdit;
  if (page == GainPage) edit = GainExpectedEdit;
  // The file name gets the focus only when it is shown.
  if (page == SavePage && tableFile_) edit = CalFileEdit;
  if (edit != nullptr) {
    edit->setFocus();
    edit->selectAll();
  } else if (page == RangePage) {
    RangeList->setFocus();
  } else {
    NextButton->setFocus();
  }
}

void TMainForm::RangeListClick() {
  const int index = RangeList->currentRow();
  // -1 comes when the list has no current row; the range and board stay as they were.
  if (index < 0) return;
  range_ = RangeOf(index);
  // Offset and gain are in counts of the old range, so a new range throws both away.
  offset_ = Unset();
  gain_ = Unset();
  OffsetInstructionsLabel->setText(
      QStringLiteral("OFFSET: Apply a value to your sensor, which should result in a near-minimum "
                     "scale (~") +
      tools::Fixed(range_.OffsetVolts, 2) + ReadingEnd);
  GainInstructionsLabel->setText(
      QStringLiteral("GAIN: Apply a value to your sensor, which should result in a near-full scale (~") +
      tools::Fixed(range_.GainVolts, 2) + ReadingEnd);
  // Sends the new range code to the board, keeping the single-ended or differential choice.
  SEDifRadioClick();
}

// The result is not looked at: a block the board refuses shows in the readings.
void TMainForm::SEDifRadioClick() {
  int index = RangeList->currentRow();
  // Without a valid row, range code 0 is sent.
  if (index < 0 || index >= Ranges) index = 0;
  // For example, row 3 with Differential checked gives code 3 + 8 = 11.
  configBlock_[cbRange] = uint8_t(index + (SERadio->isChecked() ? 0 : DifferentialBit));
  uint32_t size = uint32_t(configBlock_.size());
  ADC_SetConfig(Board(), configBlock_.data(), &size);
}

void TMainForm::StartReadings(QLineEdit* field) {
  // The field stays set after the timer stops; only the timer and this call take readings.
  currentField_ = field;
  AcqTime->start();
  // Shows a first reading at once instead of after 100 ms.
  AcqTimeTimer();
}

uint32_t TMainForm::ReadChannel0(uint16_t& count) {
  std::array<uint16_t, ScanWords> counts{};
  // A non-zero result is passed back as is and leaves count untouched.
  if (uint32_t r = ADC_GetScan(Board(), counts.data())) return r;
  count = counts[0];
  return 0;
}

// The Gain page shows the count corrected by the offset, the Confirm page
// by offset and gain.
void TMainForm::AcqTimeTimer() {
  // Before any page took readings there is no field to fill.
  if (currentField_ == nullptr) return;
  uint16_t raw = 0;
  // The field shows the error text, which MainPagesChanging then fails to read as a number,
  // leaving the value unset.
  if (uint32_t r = ReadChannel0(raw)) {
    currentField_->setText(tools::ErrorText(r));
    return;
  }
  // Kept as a double, unrounded and unclamped, unlike CalibratedCount. For example, raw 33000 with
  // an offset of -200 shows VoltsPerCount × (32800 − Zero) on Gain.
  double c = raw;
  if (currentField_ == GainObservedEdit) c = c + offset_;
  if (currentField_ == ConfirmObservedEdit) c = c * gain_ + offset_;
  // Volts relative to the range's zero count, to 5 decimals.
  currentField_->setText(tools::Fixed(range_.VoltsPerCount * (c - range_.Zero), 5));
}

// Written to a temporary file beside the target and renamed over it only
// when the whole table is stored, so a failure leaves no short table and
// keeps any file of that name.
bool TMainForm::WriteTableFile() {
  const QString name = CalFileEdit->text();
  QSaveFile file(name);
  // QSaveFile writes to a temporary file; open fails when that cannot be created.
  if (!file.open(QIODevice::WriteOnly)) {
    ShowFailure(this, QStringLiteral("Cannot create file \"%1\". %2").arg(name, file.errorString()));
    return false;
  }
  const QByteArray table = trimset::TableFile(gain_, offset_);
  // A short write also counts as a failure. commit renames the temporary file over the target.
  if (file.write(table) != table.size() || !file.commit()) {
    // Taken before cancelWriting so the message keeps the original reason.
    const QString reason = file.errorString();
    file.cancelWriting();
    ShowFailure(this, QStringLiteral("Cannot write file \"%1\". %2").arg(name, reason));
    return false;
  }
  return true;
}

void TMainForm::BrowseButtonClick() {
  const QFileInfo proposed(CalFileEdit->text());
  // Starts in the directory of the current name and proposes its file name.
  QFileDialog dialog(this, QStringLiteral("Save Calibration File As..."), proposed.absolutePath());
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.selectFile(proposed.fileName());
  // Only an accepted dialog with a selection replaces the name.
  if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
    CalFileEdit->setText(QDir::toNativeSeparators(dialog.selectedFiles().front()));
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  // Returning true skips CalPaint's own paint handler.
  if (watched == CalPaint && event->type() == QEvent::Paint) {
    CalPaintPaint(static_cast<QPaintEvent*>(event));
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

// Only the rows inside the area to paint, each computed on the spot: the
// listing is a million pixels tall.
void TMainForm::CalPaintPaint(QPaintEvent* event) {
  QPainter painter(CalPaint);
  // Only the rows the exposed area touches are drawn, so scrolling costs a few rows, not 65536.
  const TRows rows = ListingRows(event->rect());
  // Each row is drawn 8 pixels from the left at y = row × 16, and its text is computed from the
  // current gain_ and offset_.
  for (int r = rows.First; r <= rows.Last; ++r)
    painter.drawText(QRect(8, r * ListingRowHeight, CalPaint->width() - 8, ListingRowHeight),
                     Qt::AlignLeft | Qt::AlignTop, ListingRow(r, gain_, offset_));
}

}  // namespace trimset
