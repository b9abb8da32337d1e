#include "mainform.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>

#include <atomic>
#include <mutex>
#include <span>

#include "kelbus.h"
#include "toolkit.h"

namespace streamview {
namespace {

constexpr QEvent::Type NewDataMessage = QEvent::Type(0x499);
constexpr QEvent::Type StreamEndMessage = QEvent::Type(0x462);
constexpr uint32_t ClockBlock = 0;
constexpr double ScanRate = 1000.0;  // Hz
constexpr uint32_t BufferBytes = 1024;
constexpr uint32_t BaseBuffers = 64;

// The sixteen values (volts) and the channel of the next sample: written by
// the callback on the library's buffer thread, read by the window thread.
// They keep their contents from run to run.
struct TSamples {
  std::mutex lock;
  std::array<double, tools::TSampleForm::Channels> values{};
  int32_t counter = 0;
};
TSamples Samples;

// The window the callback reports to: set before the acquisition starts,
// cleared once it has ended.
std::atomic<TMainForm*> Streaming{nullptr};
// A new-data message waits to be handled: one is enough, as it shows the
// values as they are when it is handled. Without this the window's queue
// grows without bound whenever the stream outpaces the window.
std::atomic<bool> NewDataPosted{false};

// A transfer that failed is told before the end's own failure: when the
// board has gone, the end fails only because of it.
QString Report(uint32_t result, uint32_t ioStatus) {
  if (ioStatus != 0)
    return QStringLiteral("Acquisition ended with I/O error %1.").arg(ioStatus);
  if (result != 0) return tools::ErrorText(result) + QStringLiteral(" ending acquisition.");
  return QStringLiteral("Acquisition complete.");
}

// The slot the only board (-3) is in, so that a stream stays with it: once
// that board is gone -3 names no slot, and the end must still reach the
// stream. An index that names no board is kept, and its call tells why.
uint32_t StreamSlot(uint32_t index) {
  const uint32_t slot = ResolveDeviceIndex(index);
  return slot == 0xFFFFFFFF ? index : slot;
}

}  // namespace

TMainForm::TMainForm()
    : TSampleForm(QStringLiteral("Continuous A/D Sample"), QStringLiteral("Ch 15: -10.000")),
      CalCombo(calibration_),
      ReportLabel(new QLabel) {
  ReportLabel->setAlignment(Qt::AlignCenter);
  ReportLabel->setWordWrap(true);
  AddControl(ReportLabel);
  FormCreate();
}

TMainForm::~TMainForm() {
  if (acquiring_) EndAcquisition(nullptr);
}

void TMainForm::closeEvent(QCloseEvent* e) {
  if (acquiring_) {
    EndAcquisition(nullptr);
    SetControls(false);
  }
  TSampleForm::closeEvent(e);
}

void TMainForm::FormCreate() {
  if (!ChooseBoard()) return;
  FirstConfig();
  connect(GoButton, &QPushButton::clicked, this, &TMainForm::GoButtonClick);
  connect(StopButton, &QPushButton::clicked, this, &TMainForm::StopButtonClick);
}

void TMainForm::RangeComboChange() {
  ApplyRange();
  const bool differential = DiffCheck->isChecked();
  channelCount_ = differential ? Channels / 2 : Channels;
  configBlock_[cbScanLimits] = differential ? DifferentialChannels : SingleEndedChannels;
}

void TMainForm::GoButtonClick() {
  ReportLabel->setText(QStringLiteral("Acquiring..."));
  double hz = 0.0;
  // Its result is not looked at; a board plugged back is found again here.
  OnBoard([&] { return CTR_StartOutputFreq(Board(), ClockBlock, &hz); });
  if (uint32_t r = WriteConfig()) {
    ReportLabel->setText(tools::ErrorText(r) + QStringLiteral(" writing the configuration block."));
    return;
  }
  if (uint32_t r = LoadCalibration()) {
    ReportLabel->setText(QStringLiteral("Calibration ") + tools::ErrorText(r));
    return;
  }
  {
    std::lock_guard guard(Samples.lock);
    Samples.counter = 0;
  }
  NewDataPosted.store(false);
  Streaming.store(this);
  streamSlot_ = StreamSlot(Board());
  if (uint32_t r = ADC_BulkContinuousCallbackStart(streamSlot_, BufferBytes, BaseBuffers, 0,
                                                   &TMainForm::AcquireCallback)) {
    Streaming.store(nullptr);
    ReportLabel->setText(tools::ErrorText(r) + QStringLiteral(" starting acquisition."));
    return;
  }
  acquiring_ = true;
  hz = ScanRate;
  CTR_StartOutputFreq(streamSlot_, ClockBlock, &hz);
  SetControls(true);
}

// The counter clock keeps running; the next Go stops it first.
void TMainForm::StopButtonClick() {
  uint32_t ioStatus = 0;
  const uint32_t r = EndAcquisition(&ioStatus);
  QCoreApplication::sendPostedEvents(this);
  ReportLabel->setText(Report(r, ioStatus));
  SetControls(false);
}

uint32_t TMainForm::EndAcquisition(uint32_t* ioStatus) {
  const uint32_t r = ADC_BulkContinuousEnd(acquiring_ ? streamSlot_ : Board(), ioStatus);
  acquiring_ = false;
  TMainForm* self = this;
  Streaming.compare_exchange_strong(self, nullptr);
  return r;
}

bool TMainForm::event(QEvent* e) {
  if (e->type() == NewDataMessage) {
    WMNewData();
    return true;
  }
  if (e->type() == StreamEndMessage) {
    WMStreamEnd();
    return true;
  }
  return TSampleForm::event(e);
}

void TMainForm::WMNewData() {
  NewDataPosted.store(false);
  std::array<double, Channels> shown;
  {
    std::lock_guard guard(Samples.lock);
    shown = Samples.values;
  }
  for (int c = 0; c < Channels; ++c) {
    const double v = shown[size_t(c)];
    ShowValue(c, v, QStringLiteral("Ch %1: %2").arg(c).arg(tools::Fixed(v, 3)));
  }
}

void TMainForm::WMStreamEnd() { ReportLabel->setText(QStringLiteral("Stream ended...")); }

// A word is a fraction of the range of its channel's code: bit 0 bipolar,
// bit 1 clear doubles the span, bit 2 clear multiplies it by five; bit 3
// (differential) leaves it.
void TMainForm::StoreSample(uint16_t word) {
  std::lock_guard guard(Samples.lock);
  const uint8_t code = configBlock_[size_t(Samples.counter)];
  double v = word / 65536.0;
  if (code & 1) v = 2 * v - 1;
  if (!(code & 2)) v = 2 * v;
  if (!(code & 4)) v = 5 * v;
  Samples.values[size_t(Samples.counter)] = v;
  if (++Samples.counter == channelCount_) Samples.counter = 0;
}

void TMainForm::AcquireCallback(uint16_t* pBuf, uint32_t BufSize, uint32_t Flags, uint32_t) {
  TMainForm* form = Streaming.load();
  if (form == nullptr) return;
  if (BufSize != 0) {
    for (uint16_t word : std::span(pBuf, BufSize / 2)) form->StoreSample(word);
    if (!NewDataPosted.exchange(true))
      QCoreApplication::postEvent(form, new QEvent(NewDataMessage));
  }
  if (Flags & KELBUS_CF_END_OF_STREAM)
    QCoreApplication::postEvent(form, new QEvent(StreamEndMessage));
}

}  // namespace streamview
