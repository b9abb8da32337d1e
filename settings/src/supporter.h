// TSetupSupporter: builds the setup guide's support windows (header line,
// help, technical support, optional card list), shows the help window by
// itself shortly after start, and runs the calibration hooks an owner may
// switch on.
#pragma once
#include <QByteArray>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>

#include <cstdint>
#include <functional>
#include <vector>

namespace setup {

using TNotifyEvent = std::function<void(QObject* sender)>;
// The display text of card number cardIndex.
using TPCIEvent = std::function<QString(QObject* sender, int32_t cardIndex)>;
// The status text of one channel; clearing itsAllBad reports the channel works.
using TCalibEvent = std::function<QString(QObject* sender, uint8_t channel, bool& itsAllBad)>;

// A support window: closing hides it, and Escape presses its cancel button.
class TSupportForm : public QDialog {
  Q_OBJECT
 public:
  explicit TSupportForm(QWidget* owner);
  QPushButton* CancelButton = nullptr;

 protected:
  void reject() override;
};

class THelpForm : public TSupportForm {
  Q_OBJECT
 public:
  using TSupportForm::TSupportForm;
  QTextEdit* HelpRich = nullptr;
  QLabel* HelpLabel = nullptr;
  QPushButton* CloseButton = nullptr;  // the help window has none
  QPushButton* StartButton = nullptr;
  // Hides the help and starts the guide on the main window's board image.
  void StartButtonClick();
};

class TTechForm : public TSupportForm {
  Q_OBJECT
 public:
  using TSupportForm::TSupportForm;
  QPlainTextEdit* TechMemo = nullptr;
  QPushButton* CloseButton = nullptr;
};

class TPCIForm : public TSupportForm {
  Q_OBJECT
 public:
  using TSupportForm::TSupportForm;
  QPlainTextEdit* PCIMemo = nullptr;
  QPushButton* CloseButton = nullptr;
};

// What a calibration pass works on for one set of channel controls.
struct TChannelControls {
  QPointer<QListWidget> List;          // line c shows channel c
  QPointer<QPushButton> StartButton;   // handed back by StopCalibration
  QPointer<QWidget> HideControl;       // hidden by every pass
};

// The help document, as rich text.
struct THelpText {
  QString company, cardName, series;
  bool multiPort = false;
  bool cardList = false;
};
QByteArray HelpDocument(const THelpText& t);
// How much the help window grows on a screen of the given size (at least 1).
double HelpScale(QSize screen);

class TSetupSupporter : public QObject {
  Q_OBJECT
 public:
  // owner: the program's main window, which owns the support windows.
  explicit TSetupSupporter(QWidget* owner);
  ~TSetupSupporter() override;

  QString CompanyName, CardNameA, CardNameB, CallHow;
  bool UseCardNameB = false;
  bool MultiPort = false;
  uint8_t Channels = 8;
  bool ChangeButtons = true;
  bool bSeries = true;
  TPCIEvent OnGetCardString;
  TCalibEvent OnGetCalibString;
  TNotifyEvent OnStopButtonClick;  // stored only
  TNotifyEvent OnStartButtonClick;
  void SetOnBeginCalib(TNotifyEvent handler);

  // Builds the support windows; the owner calls it once, when first idle.
  void CreateSupportForms();
  void ShowCardList();
  void CloseButtonClick(QObject* sender);
  void SetCalibrating(bool v);
  bool Calibrating() const { return calibrating_; }
  void StopCalibration();
  void SetChannelText(int channel, const QString& text);
  void AddChannelControls(const TChannelControls& controls) { channelControls_.push_back(controls); }

  QLabel* HeaderLabel() const { return headerLabel_; }
  THelpForm* HelpForm() const { return helpForm_; }
  TTechForm* TechForm() const { return techForm_; }
  TPCIForm* PCIForm() const { return pciForm_; }
  bool HelpPending() const { return helpPending_; }
  // N: the card name the titles use.
  QString CardName() const { return UseCardNameB ? CardNameB : CardNameA; }

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  QWidget* Client() const;
  void CreateHelpForm();
  void CreateTechForm();
  template <class TForm>
  TForm* MemoForm(const char* name, const QString& caption, int closeLeft, QPlainTextEdit* TForm::*memo);
  bool CreateCardList();
  void RearmTimer();
  void TimerTick();
  void CalibrationPass();

  QWidget* owner_;
  TNotifyEvent onBeginCalib_;
  bool helpPending_ = false;
  bool calibrating_ = false;
  int timerId_ = 0;
  QPointer<QLabel> headerLabel_;
  QPointer<THelpForm> helpForm_;
  QPointer<TTechForm> techForm_;
  QPointer<TPCIForm> pciForm_;
  std::vector<TChannelControls> channelControls_;
};

}  // namespace setup
