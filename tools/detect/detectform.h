// The device-selection dialog of the Kelbus tools (TDetectForm) and the
// start-up device choice that leads to it.
//
// A tool first tries the only attached board (device index -3). When that is
// not a board the tool accepts, the dialog lists slots 0-7 with the board in
// each and lets the user confirm a compatible one with Go; Redetect looks for
// boards again (tools::FindBoardsAgain), so a board unplugged meanwhile
// leaves its row empty and one plugged back shows in the slot it now has. Go on a row that is not compatible, or with no row selected, only
// beeps.
#pragma once
#include <QDialog>

#include <array>
#include <cstdint>
#include <optional>

class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace tools {

// What sets the tools' dialogs apart.
struct TDetectSettings {
  QString Caption;
  bool (*Accepts)(uint32_t PID);
  // Trimset selects the first compatible row at every detection; the two
  // samples select row 0 once, when the dialog opens.
  bool SelectFirstCompatible;
};

// Pollview and Streamview: 0x8040-0x8044, 0x805F, 0x8140-0x8144, 0x815F.
extern const TDetectSettings SampleDetect;
// Trimset: 0x8040-0x805F and 0x8140-0x815F.
extern const TDetectSettings TrimsetDetect;

class TDetectForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int Rows = 8;

  TDetectForm(const TDetectSettings& settings, QWidget* owner);

  // The slot confirmed with Go; read after the dialog closed with OK.
  int32_t ChosenIndex = -1;
  // Whether the last detection found a board the tool accepts in the slot.
  bool RowFlag(int slot) const { return rowFlags_[size_t(slot)]; }

  QListWidget* DeviceList;
  QPlainTextEdit* StatusMemo;
  QWidget* Panel1;
  QPushButton* GoButton;
  QPushButton* DetectButton;

 signals:
  // After the standard system beep of a Go that confirms nothing.
  void Beeped();

 private:
  void Detect();
  void SelectRow(int row);
  void GoButtonClick();
  QString RowName(uint32_t slot, uint32_t mask);

  const TDetectSettings& settings_;
  std::array<bool, Rows> rowFlags_{};
};

// The start-up device choice: -3 when the only attached board is one the
// tool accepts, else the slot confirmed in the dialog; nothing when the user
// closed the dialog, which ends the tool.
std::optional<int32_t> ChooseDevice(const TDetectSettings& settings, QWidget* owner);

}  // namespace tools
