/*
 * Drives the polling. The constructor sets up a 1 ms precise timer and then runs FormCreate, which
 * picks the board and writes the first block; only after that are Go, Stop and the timer connected
 * to their handlers, and a failed board choice leaves them unconnected. Go sets the scan-limit
 * byte, writes the block through OnBoard, loads the calibration and then starts the timer. Each
 * tick reads one scan and shows only the channels that scan filled.
 */
#include "mainform.h"

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cmath>
#include <limits>

#include "kelbus.h"
#include "toolkit.h"

namespace pollview {
namespace {

void Warn(QWidget* parent, const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, parent);
  box.exec();
}

}  // namespace

TMainForm::TMainForm()
    : TSampleForm(QStringLiteral("Easy A/D Sample"), QStringLiteral("Ch 15: -10.0000 V")),
      CalEdit(calibration_),
      ADPollTime(new QTimer(this)) {
  ADPollTime->setInterval(1);
  ADPollTime->setTimerType(Qt::PreciseTimer);
  FormCreate();
}

void TMainForm::FormCreate() {
  if (!ChooseBoard()) return;
  FirstConfig();
  connect(GoButton, &QPushButton::clicked, this, &TMainForm::GoButtonClick);
  connect(StopButton, &QPushButton::clicked, this, &TMainForm::StopButtonClick);
  connect(ADPollTime, &QTimer::timeout, this, &TMainForm::ADPollTimeTimer);
}

void TMainForm::GoButtonClick() {
  // This byte is the scan's end channel. The tests expect block byte 18 to be 0xF0 single-ended
  // and 0x70 differential.
  configBlock_[cbScanLimits] = DiffCheck->isChecked() ? DifferentialChannels : SingleEndedChannels;
  if (uint32_t r = OnBoard([this] { return WriteConfig(); })) {
    Warn(this, QStringLiteral("ADC_SetConfig Error"),
         tools::ErrorText(r) + QStringLiteral(" from ADC_SetConfig."));
    return;
  }
  // The calibration is loaded only after the block write has succeeded; either failure returns
  // before the timer starts.
  if (uint32_t r = LoadCalibration()) {
    Warn(this, QStringLiteral("Cal Error"), QStringLiteral("Calibration ") + tools::ErrorText(r));
    return;
  }
  SetRunning(true);
}

void TMainForm::StopButtonClick() { SetRunning(false); }

void TMainForm::SetRunning(bool running) {
  SetControls(running);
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
    // Stop is clicked before the box opens, so the timer is already stopped while exec() runs its
    // event loop. No further tick can fail and open a second box.
    StopButton->click();
    Warn(this, QStringLiteral("ADC_GetScanV Error"),
         tools::ErrorText(r) + QStringLiteral(" from ADC_GetScanV."));
    return;
  }
  for (int c = 0; c < Channels; ++c) {
    const double v = volts[size_t(c)];
    // A NaN element is one the scan left unwritten, so its label and bar keep what they showed
    // before.
    if (std::isnan(v)) continue;
    ShowValue(c, v, QStringLiteral("Ch %1: %2 V").arg(c).arg(tools::Fixed(v, 4)));
  }
}

}  // namespace pollview
