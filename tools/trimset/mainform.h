// Trimset's main window (TMainForm): a six-page wizard that calibrates
// channel 0 of one USB analog-input board, with its sensor and wiring.
//
// The user picks a range, applies a voltage near the bottom of it and types
// what it should read (Offset), then one near the top (Gain). The wizard
// shows the live reading every 100 ms, computes the straight line raw ×
// gain + offset, lets the user check it on live readings and a listing of
// the table (Confirm), and on Finish saves the 65536-entry table file, or on
// a board without tables only shows the line as a formula (Save).
//
// Pages change only through the buttons. Every change runs the leave step
// of the page left, then the enter step of the page shown; the enter step of
// Gain sends the user back to Offset while the offset is unset, and Confirm
// back to Gain while the gain is unset. An expected value counts only once
// the user typed it, so Next (or Return) through pages nobody filled in
// never reaches Finish. Each page shown gives its first input the focus.
#pragma once
#include <QMainWindow>

#include <array>
#include <cstdint>

#include "calibration.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPaintEvent;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QTabWidget;
class QTimer;

namespace trimset {

class TMainForm : public QMainWindow {
  Q_OBJECT
 public:
  enum TPage { OverviewPage, RangePage, OffsetPage, GainPage, ConfirmPage, SavePage };

  TMainForm();

  // The user closed the device selection: the program ends, nothing was set up.
  bool Terminated() const { return terminated_; }
  // -3 (the only board) or the slot chosen at start.
  int32_t DeviceIndex() const { return deviceIndex_; }
  // Whether the board keeps calibration tables (the table file is written).
  bool TableFile() const { return tableFile_; }
  double Offset() const { return offset_; }
  double Gain() const { return gain_; }

  QTabWidget* MainPages;
  QWidget* OverviewSheet;
  QWidget* RangeSheet;
  QWidget* OffsetSheet;
  QWidget* GainSheet;
  QWidget* ConfirmSheet;
  QWidget* SaveSheet;
  QPlainTextEdit* OverviewInstructionsMemo;
  QListWidget* RangeList;
  QRadioButton* SERadio;
  QRadioButton* DifRadio;
  QPlainTextEdit* RangeInstructionsMemo;
  QLabel* OffsetInstructionsLabel;
  QLineEdit* OffsetExpectedEdit;
  QLineEdit* OffsetObservedEdit;
  QPlainTextEdit* OffsetInstructionsMemo;
  QLabel* GainInstructionsLabel;
  QLineEdit* GainExpectedEdit;
  QLineEdit* GainObservedEdit;
  QPlainTextEdit* GainInstructionsMemo;
  QLineEdit* ConfirmObservedEdit;
  QScrollArea* ScrollBox1;
  QWidget* CalPaint;
  QPlainTextEdit* FuncMemo;
  QLineEdit* CalFileEdit;
  QPushButton* BrowseButton;
  QPlainTextEdit* SaveInstructionsMemo;
  QPushButton* PrevButton;
  QPushButton* NextButton;
  QPushButton* CancelBtn;
  QTimer* AcqTime;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Enter that no focused button took: the default button, Next.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void BuildPages();
  void FormCreate();
  void FillMemos();
  void PrevButtonClick();
  void NextButtonClick();
  void CancelBtnClick();
  void MainPagesChanging(int page);
  void MainPagesChange(int page);
  void EnterStep(int page);
  void SendBack(int page);
  void FocusFirstInput(int page);
  void RangeListClick();
  void SEDifRadioClick();
  void AcqTimeTimer();
  void StartReadings(QLineEdit* field);
  uint32_t ReadChannel0(uint16_t& count);
  bool WriteTableFile();
  void BrowseButtonClick();
  void CalPaintPaint(QPaintEvent* event);
  uint32_t Board() const { return uint32_t(deviceIndex_); }

  int32_t deviceIndex_ = -3;
  bool terminated_ = false;
  bool tableFile_ = false;
  double offset_ = Unset();
  double gain_ = Unset();
  TRange range_;
  QLineEdit* currentField_ = nullptr;
  int shownPage_ = OverviewPage;
  bool skipLeave_ = false;
  // ConfigBlock: the range code of channel group 0 (+8 differential), the
  // other groups' codes, calibration mode, start mode, scan limits,
  // oversampling and the high scan-limit nibbles.
  std::array<uint8_t, 21> configBlock_{};
};

}  // namespace trimset
