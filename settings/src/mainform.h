// The setup guide's main window: the board picture with its six highlight
// circles, an option panel per circle, the menu and the setup supporter.
// Its content is fixed; the code wires the events and keeps the power jumper
// drawing and the power radio buttons in step.
#pragma once
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QRadioButton>

#include "formkit.h"
#include "highlight.h"
#include "jumper.h"
#include "popup.h"
#include "supporter.h"

namespace setup {

// The font of the program's windows, its popups included.
QFont FormFont();

// The board picture the main window shows, decoded from the program's
// resources.
QImage BoardPicture();

class TMainForm : public QMainWindow {
  Q_OBJECT
 public:
  explicit TMainForm(QWidget* parent = nullptr);

  QWidget* Client = nullptr;
  QLabel* SubHeadLabel = nullptr;
  TBoardImage* BoardImage1 = nullptr;
  TBoardHighlight* PowerHighlight = nullptr;
  TBoardHighlight* USBHighlight = nullptr;
  TBoardHighlight* DCINHighlight = nullptr;
  TBoardHighlight* LedHighlight = nullptr;
  TBoardHighlight* SubUSBHighlight = nullptr;
  TBoardHighlight* MainConnHighlight = nullptr;
  TRadioPanel* PowerPanel = nullptr;
  TRadioPanel* USBPanel = nullptr;
  TRadioPanel* LEDPanel = nullptr;
  TRadioPanel* DCINPanel = nullptr;
  TRadioPanel* SubUSBPanel = nullptr;
  TRadioPanel* MainConnPanel = nullptr;
  QLabel* Image1 = nullptr;
  TThreeJumper* BusPowerJumper = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QRadioButton* ExtPowerRadio = nullptr;
  QRadioButton* BusPowerRadio = nullptr;
  QMenuBar* MainMenu1 = nullptr;
  QMenu* File1 = nullptr;
  QMenu* Help1 = nullptr;
  TMenuEntry* Exit2 = nullptr;
  TMenuEntry* Howtousethisprogram1 = nullptr;
  TMenuEntry* TechnicalSupport1 = nullptr;
  TSetupSupporter* SetSup = nullptr;

  void FirstIdle();
  void Exit2Click();
  void Howtousethisprogram1Click();
  void TechnicalSupport1Click();
  void Closehelpdialog1Click();
  void DisplayClick();
  void BusPowerJumperClick();
  void BusPowerRadioClick();

 private:
  void FormCreate();
  void CreateMenu();
  void CreateBoard();
  void CreatePanels();
  void CreatePowerPanel();
  TBoardHighlight* AddHighlight(const char* name, QRect bounds, THighlightType type,
                                TRadioPanel* panel, const char* title);
  TRadioPanel* AddPanel(const char* name, QRect bounds, const char* lines);
  template <class W>
  W* Control(QWidget* parent, const char* name, QRect bounds);
};

}  // namespace setup
