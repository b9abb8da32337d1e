#include "mainform.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

#include "detectform.h"
#include "kelbus.h"
#include "toolkit.h"

namespace pollview {
namespace {

constexpr size_t cbCalMode = 16;
constexpr size_t cbTrigMode = 17;
constexpr size_t cbScanLimits = 18;
constexpr size_t cbOversample = 19;
// Scans started by the output of counter block 0.
constexpr uint8_t CounterStartedScans = 5;
constexpr uint8_t SingleEndedChannels = 0xF0;  // channels 0-15
constexpr uint8_t DifferentialChannels = 0x70;  // channels 0-7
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

void Warn(QWidget* parent, const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, parent);
  box.exec();
}

}  // namespace

TMainForm::TMainForm()
    : Label1(new QLabel(QStringLiteral("Analog Range"))),
      RangeCombo(new QComboBox),
      DiffCheck(new QCheckBox(QStringLiteral("Differential"))),
      CalLabel(new QLabel(QStringLiteral("Calib. File"))),
      CalEdit(new QComboBox),
      GoButton(new QPushButton(QStringLiteral("Go"))),
      StopButton(new QPushButton(QStringLiteral("Stop"))),
      ADPollTime(new QTimer(this)) {
  setWindowTitle(QStringLiteral("Easy A/D Sample"));
  auto* central = new QWidget(this);
  setCentralWidget(central);
  for (const char* item : Ranges) RangeCombo->addItem(QString::fromUtf8(item));
  CalEdit->setEditable(true);
  CalEdit->addItems({QStringLiteral(":AUTO:"), QStringLiteral(":NONE:")});
  CalEdit->setCurrentText(QStringLiteral(":AUTO:"));
  CalEdit->setToolTip(
      QStringLiteral("Enter the path to a calibration file, or :AUTO: to autocalibrate."));
  ADPollTime->setInterval(1);
  ADPollTime->setTimerType(Qt::PreciseTimer);

  auto* controls = new QVBoxLayout;
  for (QWidget* w : std::initializer_list<QWidget*>{Label1, RangeCombo, DiffCheck, CalLabel,
                                                    CalEdit, GoButton, StopButton})
    controls->addWidget(w);
  controls->addStretch();
  auto* rows = new QGridLayout;
  for (int c = 0; c < Channels; ++c) {
    VoltLabel[size_t(c)] = new QLabel(central);
    VoltLabel[size_t(c)]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    VoltLabel[size_t(c)]->setMinimumWidth(
        VoltLabel[size_t(c)]->fontMetrics().horizontalAdvance(QStringLiteral("Ch 15: -10.0000 V")));
    CountTrack[size_t(c)] = CountBar(central);
    rows->addWidget(VoltLabel[size_t(c)], c, 0);
    rows->addWidget(CountTrack[size_t(c)], c, 1);
  }
  rows->setColumnStretch(1, 1);
  auto* all = new QHBoxLayout(central);
  all->addLayout(controls);
  all->addLayout(rows, 1);
  resize(620, 560);

  FormCreate();
}

void TMainForm::FormCreate() {
  const auto chosen = tools::ChooseDevice(tools::SampleDetect, this);
  if (!chosen) {
    terminated_ = true;
    return;
  }
  deviceIndex_ = *chosen;
  if (ADC_QueryCal(Board()) != 0) {
    CalLabel->hide();
    CalEdit->hide();
  }
  RangeCombo->setCurrentIndex(0);
  RangeComboChange();
  configBlock_[cbCalMode] = 0;
  configBlock_[cbTrigMode] = CounterStartedScans;
  configBlock_[cbOversample] = 0;
  WriteConfig();
  connect(RangeCombo, &QComboBox::currentIndexChanged, this, &TMainForm::RangeComboChange);
  connect(DiffCheck, &QCheckBox::toggled, this, &TMainForm::RangeComboChange);
  connect(GoButton, &QPushButton::clicked, this, &TMainForm::GoButtonClick);
  connect(StopButton, &QPushButton::clicked, this, &TMainForm::StopButtonClick);
  connect(ADPollTime, &QTimer::timeout, this, &TMainForm::ADPollTimeTimer);
}

// The result is not looked at: a block the board refuses shows in the scans.
void TMainForm::WriteConfig() {
  uint32_t size = uint32_t(configBlock_.size());
  ADC_SetConfig(Board(), configBlock_.data(), &size);
}

// Bit 0 of the range code: bipolar; bit 1 clear doubles the span, bit 2
// clear multiplies it by five. The bar counts millivolts.
void TMainForm::RangeComboChange() {
  const auto code = uint8_t(RangeCombo->currentIndex() + (DiffCheck->isChecked() ? DifferentialBit : 0));
  std::fill_n(configBlock_.begin(), Channels, code);
  int low = code & 1 ? -1000 : 0;
  int high = 1000;
  const int span = (code & 2 ? 1 : 2) * (code & 4 ? 1 : 5);
  low *= span;
  high *= span;
  for (int c = 0; c < Channels; ++c) {
    CountTrack[size_t(c)]->setRange(low, high);
    CountTrack[size_t(c)]->setValue(c);
  }
  for (int c = Channels / 2; c < Channels; ++c) {
    VoltLabel[size_t(c)]->setVisible(!DiffCheck->isChecked());
    CountTrack[size_t(c)]->setVisible(!DiffCheck->isChecked());
  }
}

void TMainForm::GoButtonClick() {
  configBlock_[cbScanLimits] = DiffCheck->isChecked() ? DifferentialChannels : SingleEndedChannels;
  WriteConfig();
  if (!CalEdit->isHidden()) {
    const QByteArray name = CalEdit->currentText().toLatin1();
    if (uint32_t r = ADC_SetCal(Board(), name.constData())) {
      Warn(this, QStringLiteral("Cal Error"), QStringLiteral("Calibration ") + tools::ErrorText(r));
      return;
    }
  }
  SetRunning(true);
}

void TMainForm::StopButtonClick() { SetRunning(false); }

void TMainForm::SetRunning(bool running) {
  CalEdit->setEnabled(!running);
  RangeCombo->setEnabled(!running);
  GoButton->setEnabled(!running);
  DiffCheck->setEnabled(!running);
  StopButton->setEnabled(running);
  if (running)
    ADPollTime->start();
  else
    ADPollTime->stop();
}

// The scan writes the elements of the channels it covers; the others (8-15
// in differential mode) keep the NaN they start with and are not shown.
void TMainForm::ADPollTimeTimer() {
  std::array<double, Channels> volts;
  volts.fill(std::numeric_limits<double>::quiet_NaN());
  if (uint32_t r = ADC_GetScanV(Board(), volts.data())) {
    StopButton->click();
    Warn(this, QStringLiteral("ADC_GetScanV Error"),
         tools::ErrorText(r) + QStringLiteral(" from ADC_GetScanV."));
    return;
  }
  for (int c = 0; c < Channels; ++c) {
    const double v = volts[size_t(c)];
    if (std::isnan(v)) continue;
    CountTrack[size_t(c)]->setValue(tools::MilliVolts(v));
    VoltLabel[size_t(c)]->setText(QStringLiteral("Ch %1: %2 V").arg(c).arg(tools::Fixed(v, 4)));
  }
}

}  // namespace pollview
