#include "sampleform.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>

#include "detectform.h"
#include "kelbus.h"
#include "toolkit.h"

namespace tools {
namespace {

constexpr size_t cbCalMode = 16;
constexpr size_t cbTrigMode = 17;
constexpr size_t cbOversample = 19;
// Scans started by the output of counter block 0.
constexpr uint8_t CounterStartedScans = 5;
constexpr uint8_t DifferentialBit = 8;
constexpr int TickInterval = 1000;
constexpr int BarTop = 10000;

// Items of the range list; the index is the range code.
const char* const Ranges[] = {"0 to 10 Volts", "\u00b110 Volts", "0 to 5 Volts", "\u00b15 Volts",
                              "0 to 2 Volts",  "\u00b12 Volts",  "0 to 1 Volt",  "\u00b11 Volts"};

QSlider* CountBar(QWidget* parent) {
  auto* bar = new QSlider(Qt::Horizontal, parent);
  bar->setEnabled(false);  // display only
  bar->setTickPosition(QSlider::TicksBothSides);
  bar->setTickInterval(TickInterval);
  bar->setRange(0, BarTop);
  bar->setValue(BarTop);
  return bar;
}

}  // namespace

TSampleForm::TSampleForm(const QString& caption, const QString& widest)
    : Label1(new QLabel(QStringLiteral("Analog Range"))),
      RangeCombo(new QComboBox),
      DiffCheck(new QCheckBox(QStringLiteral("Differential"))),
      CalLabel(new QLabel(QStringLiteral("Calib. File"))),
      GoButton(new QPushButton(QStringLiteral("Go"))),
      StopButton(new QPushButton(QStringLiteral("Stop"))),
      calibration_(new QComboBox),
      controls_(new QVBoxLayout) {
  setWindowTitle(caption);
  auto* central = new QWidget(this);
  setCentralWidget(central);
  for (const char* item : Ranges) RangeCombo->addItem(QString::fromUtf8(item));
  calibration_->setEditable(true);
  calibration_->addItems({QStringLiteral(":AUTO:"), QStringLiteral(":NONE:")});
  calibration_->setCurrentText(QStringLiteral(":AUTO:"));
  calibration_->setToolTip(
      QStringLiteral("Enter the path to a calibration file, or :AUTO: to autocalibrate."));

  for (QWidget* w : std::initializer_list<QWidget*>{Label1, RangeCombo, DiffCheck, CalLabel,
                                                    calibration_, GoButton, StopButton})
    controls_->addWidget(w);
  controls_->addStretch();
  auto* rows = new QGridLayout;
  for (int c = 0; c < Channels; ++c) {
    QLabel* label = VoltLabel[size_t(c)] = new QLabel(central);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setMinimumWidth(label->fontMetrics().horizontalAdvance(widest));
    CountTrack[size_t(c)] = CountBar(central);
    rows->addWidget(label, c, 0);
    rows->addWidget(CountTrack[size_t(c)], c, 1);
  }
  rows->setColumnStretch(1, 1);
  auto* all = new QHBoxLayout(central);
  all->addLayout(controls_);
  all->addLayout(rows, 1);
  resize(620, 560);
}

bool TSampleForm::ChooseBoard() {
  const auto chosen = ChooseDevice(SampleDetect, this);
  if (!chosen) {
    terminated_ = true;
    return false;
  }
  deviceIndex_ = *chosen;
  if (ADC_QueryCal(Board()) != 0) {
    CalLabel->hide();
    calibration_->hide();
  }
  return true;
}

void TSampleForm::FirstConfig() {
  RangeCombo->setCurrentIndex(0);
  RangeComboChange();
  configBlock_[cbCalMode] = 0;
  configBlock_[cbTrigMode] = CounterStartedScans;
  configBlock_[cbOversample] = 0;
  WriteConfig();  // a block the board refuses shows in the data
  connect(RangeCombo, &QComboBox::currentIndexChanged, this, [this] { RangeComboChange(); });
  connect(DiffCheck, &QCheckBox::toggled, this, [this] { RangeComboChange(); });
}

uint32_t TSampleForm::WriteConfig() {
  uint32_t size = uint32_t(configBlock_.size());
  return ADC_SetConfig(Board(), configBlock_.data(), &size);
}

uint32_t TSampleForm::OnBoard(const std::function<uint32_t()>& call) {
  const uint32_t r = call();
  if (!BoardGone(r) || deviceIndex_ != int32_t(KELBUS_DI_ONLY)) return r;
  FindBoardsAgain();
  return call();
}

// Bit 0 of the range code: bipolar; bit 1 clear doubles the span, bit 2
// clear multiplies it by five.
void TSampleForm::ApplyRange() {
  const auto code =
      uint8_t(RangeCombo->currentIndex() + (DiffCheck->isChecked() ? DifferentialBit : 0));
  std::fill_n(configBlock_.begin(), Channels, code);
  const int span = (code & 2 ? 1 : 2) * (code & 4 ? 1 : 5);
  const int low = (code & 1 ? -1000 : 0) * span;
  const int high = 1000 * span;
  for (int c = 0; c < Channels; ++c) {
    CountTrack[size_t(c)]->setRange(low, high);
    CountTrack[size_t(c)]->setValue(c);
  }
  for (int c = Channels / 2; c < Channels; ++c) {
    VoltLabel[size_t(c)]->setVisible(!DiffCheck->isChecked());
    CountTrack[size_t(c)]->setVisible(!DiffCheck->isChecked());
  }
}

uint32_t TSampleForm::LoadCalibration() {
  if (calibration_->isHidden()) return 0;
  // A file name as the file system spells it; the keywords are ASCII.
  const QByteArray name = QFile::encodeName(calibration_->currentText());
  return ADC_SetCal(Board(), name.constData());
}

// The button that is disabled hands its focus to the one that takes its
// place (Stop after Go, Go after Stop), so Space and Return go on working.
void TSampleForm::SetControls(bool running) {
  const bool handOn = (running ? GoButton : StopButton)->hasFocus();
  calibration_->setEnabled(!running);
  RangeCombo->setEnabled(!running);
  GoButton->setEnabled(!running);
  DiffCheck->setEnabled(!running);
  StopButton->setEnabled(running);
  if (handOn) (running ? StopButton : GoButton)->setFocus();
}

void TSampleForm::ShowValue(int c, double volts, const QString& text) {
  CountTrack[size_t(c)]->setValue(MilliVolts(volts));
  VoltLabel[size_t(c)]->setText(text);
}

// The column keeps the width of the controls above: a long text here wraps
// within it rather than widening it and shifting the rows sideways.
void TSampleForm::AddControl(QWidget* w) {
  QSizePolicy policy = w->sizePolicy();
  policy.setHorizontalPolicy(QSizePolicy::Ignored);
  w->setSizePolicy(policy);
  controls_->insertWidget(controls_->count() - 1, w);
}

}  // namespace tools
