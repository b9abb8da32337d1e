// Streamview's main window (TMainForm): sixteen analog inputs of one USB
// board as text and track-bar positions, fed by a continuous acquisition
// that the board's counter clocks at 1000 scans a second.
//
// The library calls AcquireCallback on its buffer thread with each buffer of
// samples; the callback converts them into the program's sixteen values
// under one lock and posts message 0x499 (new data) to the window, and 0x462
// at the end of the stream. The window thread copies the values under the
// lock and shows the copy. Closing or destroying the window ends a running
// acquisition first, so no callback reaches a window that is gone.
//
// Go finds the only board again when it was unplugged and plugged back, and
// the acquisition stays with the slot its board had at the start, so that
// Stop ends it there after the board has gone and tells the transfer's
// failure rather than the end's.
#pragma once
#include <cstdint>

#include "sampleform.h"

class QComboBox;
class QLabel;

namespace streamview {

class TMainForm : public tools::TSampleForm {
  Q_OBJECT
 public:
  TMainForm();
  ~TMainForm() override;

  QComboBox* const CalCombo;
  QLabel* ReportLabel;

 protected:
  bool event(QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void RangeComboChange() override;

 private:
  void FormCreate();
  void GoButtonClick();
  void StopButtonClick();
  void WMNewData();
  void WMStreamEnd();
  // Ends a running acquisition; returns once its last callback has returned.
  uint32_t EndAcquisition(uint32_t* ioStatus);
  void StoreSample(uint16_t word);
  static void AcquireCallback(uint16_t* pBuf, uint32_t BufSize, uint32_t Flags, uint32_t Context);

  // 16 single-ended, 8 differential; fixed while acquiring.
  int32_t channelCount_ = Channels;
  bool acquiring_ = false;
  // Where the acquisition runs: the slot of the board at its start.
  uint32_t streamSlot_ = 0;
};

}  // namespace streamview
