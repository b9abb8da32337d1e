// The main window the two analog-input samples share: the range list,
// Differential, the calibration choice, Go and Stop on the left, and sixteen
// rows of a right-aligned label and a display-only track bar on the right
// (the bars count millivolts); the board chosen at start and its
// configuration block.
#pragma once
#include <QMainWindow>

#include <array>
#include <cstdint>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace tools {

class TSampleForm : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr int Channels = 16;

  // `widest` is the longest text a channel label shows.
  TSampleForm(const QString& caption, const QString& widest);

  // The user closed the device selection: the program ends, nothing was set up.
  bool Terminated() const { return terminated_; }
  // -3 (the only board) or the slot chosen at start.
  int32_t DeviceIndex() const { return deviceIndex_; }

  QLabel* Label1;
  QComboBox* RangeCombo;
  QCheckBox* DiffCheck;
  QLabel* CalLabel;
  QPushButton* GoButton;
  QPushButton* StopButton;
  std::array<QLabel*, Channels> VoltLabel{};
  std::array<QSlider*, Channels> CountTrack{};

 protected:
  // ConfigBlock: range codes of the channel groups, calibration mode, start
  // and clock mode, scan limits, oversampling, high scan-limit nibbles.
  static constexpr size_t cbScanLimits = 18;
  static constexpr uint8_t SingleEndedChannels = 0xF0;  // channels 0-15
  static constexpr uint8_t DifferentialChannels = 0x70;  // channels 0-7
  using TConfigBlock = std::array<uint8_t, 21>;

  // The start-up device choice; false when it ends the program. A board
  // without calibration tables hides the calibration choice.
  bool ChooseBoard();
  // Selects the first range and writes the block with the start's
  // calibration, clock and oversampling bytes; from then on a change of the
  // range or of Differential runs RangeComboChange.
  void FirstConfig();
  virtual void RangeComboChange() { ApplyRange(); }
  // The block to the board: 0 or the error.
  uint32_t WriteConfig();
  // Runs `call` on the board. When the tool works on the only board (-3) and
  // the call finds it gone, the boards are looked for again and the call
  // runs once more: Go finds a board that was unplugged and plugged back.
  // A board chosen in the dialog is a slot, which a board plugged back never
  // comes into again.
  uint32_t OnBoard(const std::function<uint32_t()>& call);
  // The selection's range code (the list's index, plus 8 when Differential
  // is checked) in bytes 0-15 of the block, each bar's range for it, and
  // rows 8-15 only in single-ended mode.
  void ApplyRange();
  // Loads the calibration the combo names, when it shows; 0 or the error.
  uint32_t LoadCalibration();
  // While running, the controls that change the block are disabled; the
  // focus on Go moves to Stop, and back.
  void SetControls(bool running);
  // Channel c's value as its bar position and `text` as its label.
  void ShowValue(int c, double volts, const QString& text);
  // Below Go and Stop in the left column, as wide as the column; a widget
  // whose text may grow wraps it (a word-wrapped label).
  void AddControl(QWidget* w);
  uint32_t Board() const { return uint32_t(deviceIndex_); }

  QComboBox* const calibration_;
  TConfigBlock configBlock_{};

 private:
  QVBoxLayout* controls_;
  int32_t deviceIndex_ = -3;
  bool terminated_ = false;
};

}  // namespace tools
