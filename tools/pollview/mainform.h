// Pollview's main window (TMainForm): sixteen analog inputs of one USB
// board as text and track-bar positions, read by one software-started scan
// per tick of a 1 ms timer.
//
// At start it picks the board (the start-up device choice of the tools),
// hides the calibration choice when the board has no tables, and writes the
// configuration block. Go writes the block with the scan's end channel and
// loads the calibration; Stop ends the polling.
#pragma once
#include <QMainWindow>

#include <array>
#include <cstdint>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QTimer;

namespace pollview {

class TMainForm : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr int Channels = 16;

  TMainForm();

  // The user closed the device selection: the program ends, nothing was set up.
  bool Terminated() const { return terminated_; }
  // -3 (the only board) or the slot chosen at start.
  int32_t DeviceIndex() const { return deviceIndex_; }

  QLabel* Label1;
  QComboBox* RangeCombo;
  QCheckBox* DiffCheck;
  QLabel* CalLabel;
  QComboBox* CalEdit;
  QPushButton* GoButton;
  QPushButton* StopButton;
  QTimer* ADPollTime;
  std::array<QLabel*, Channels> VoltLabel{};
  std::array<QSlider*, Channels> CountTrack{};

 private:
  void FormCreate();
  void RangeComboChange();
  void GoButtonClick();
  void StopButtonClick();
  void ADPollTimeTimer();
  void SetRunning(bool running);
  uint32_t Board() const { return uint32_t(deviceIndex_); }
  void WriteConfig();

  int32_t deviceIndex_ = -3;
  bool terminated_ = false;
  // ConfigBlock: range codes of the channel groups, calibration mode, start
  // and clock mode, scan limits, oversampling, high scan-limit nibbles.
  std::array<uint8_t, 21> configBlock_{};
};

}  // namespace pollview
