// Pollview's main window (TMainForm): sixteen analog inputs of one USB
// board as text and track-bar positions, read by one software-started scan
// per tick of a 1 ms timer.
//
// At start it picks the board (the start-up device choice of the tools),
// hides the calibration choice when the board has no tables, and writes the
// configuration block. Go writes the block with the scan's end channel
// (finding the only board again when it was unplugged and plugged back) and
// loads the calibration; a failure of either ends Go with a box that names
// it. Stop ends the polling.
#pragma once
#include "sampleform.h"

class QComboBox;
class QTimer;

namespace pollview {

class TMainForm : public tools::TSampleForm {
  Q_OBJECT
 public:
  TMainForm();

  QComboBox* const CalEdit;
  QTimer* ADPollTime;

 private:
  void FormCreate();
  void GoButtonClick();
  void StopButtonClick();
  void ADPollTimeTimer();
  void SetRunning(bool running);
};

}  // namespace pollview
