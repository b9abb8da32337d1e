// Pollview's main window (TMainForm): sixteen analog inputs of one USB
// board as text and track-bar positions, read by one software-started scan
// per tick of a 1 ms timer.
//
// At start it picks the board (the start-up device choice of the tools),
// hides the calibration choice when the board has no tables, and writes the
// configuration block. Go writes the block with the scan's end channel and
// loads the calibration; Stop ends the polling.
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
