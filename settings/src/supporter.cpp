/*
 * Builds the support windows of the owner's main window and drives them from one 100 ms Qt timer.
 * CreateSupportForms makes the header label and the help window, whose rich text HelpDocument
 * composes. It also makes the technical support window and, when OnGetCardString is set, the card
 * list with its File menu entry, then marks the help as pending. The timer runs while the help is
 * pending or calibration is on. Its first tick shows the help, and later ticks run calibration
 * passes that fill the channel lists; RearmTimer starts or stops it after each change of those two
 * flags.
 */
#include "supporter.h"

#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QTimerEvent>

#include <cmath>
#include <stdexcept>

#include "formkit.h"
#include "highlight.h"
#include "llkelport.h"
#include "richtext.h"
#include "texts.h"

namespace setup {

// ---- the support windows --------------------------------------------------

TSupportForm::TSupportForm(QWidget* owner) : QDialog(owner) {
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
}

// Escape and closing the window both end here, so they act like the cancel button. On the help
// window that button is Start, so closing it starts the guide too.
void TSupportForm::reject() {
  if (CancelButton != nullptr) CancelButton->click();
  else hide();
}

void THelpForm::StartButtonClick() {
  hide();
  // With no parent, or no TBoardImage in the parent's window, the help is only hidden.
  if (parentWidget() == nullptr) return;
  if (auto* image = parentWidget()->window()->findChild<TBoardImage*>()) {
    QEvent start(kSetupStartEvent);
    QCoreApplication::sendEvent(image, &start);
  }
}

// ---- the help document ----------------------------------------------------

namespace {

// Text for the document: RTF's special characters escaped, the rest in the
// document's code page (Latin-1 here; other characters become '?').
QByteArray Rtf(const QString& text) {
  QByteArray out;
  for (QChar c : text) {
    const char16_t u = c.unicode();
    // Backslash and braces get a backslash in front. Characters from 0x80 become \'hh: é (0xE9)
    // gives \'e9, and anything above 0xFF is sent as '?' (\'3f).
    if (u == '\\' || u == '{' || u == '}') out += '\\', out += static_cast<char>(u);
    else if (u < 0x80) out += static_cast<char>(u);
    else out += "\\'" + QByteArray::number(u < 0x100 ? u : '?', 16).rightJustified(2, '0');
  }
  return out;
}

QByteArray Coloured(int colour, const char* text, bool bold = false) {
  // \cfN picks entry N of the document's colour table: 0 grey, 1 yellow, 2 blue, 3 red. The
  // trailing space ends the control word, so Coloured(2, "features") gives "\cf2 features\cf0 ".
  QByteArray out = "\\cf" + QByteArray::number(colour) + (bold ? "\\b " : " ") + Rtf(text);
  return out + (bold ? "\\b0\\cf0 " : "\\cf0 ");
}

}  // namespace

QByteArray HelpDocument(const THelpText& t) {
  // Two \par leave a blank line between paragraphs; \fs counts half points, so \fs32 is a 16-point
  // title and \fs24 12-point text.
  const QByteArray paragraph = "\\par\\par\n";
  QByteArray d =
      "{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1033"
      "{\\fonttbl{\\f0\\fswiss\\fcharset0 Verdana;}}\n"
      "{\\colortbl\\red64\\green64\\blue64;\\red255\\green255\\blue64;"
      "\\red64\\green64\\blue255;\\red255\\green64\\blue64;}\n"
      "\\pard\\f0\\cf0\\fs32\\b ";
  d += Rtf(t.company + u' ' + t.cardName + t.series + QStringLiteral(" Settings Program"));
  d += "\\b0" + paragraph + "\\fs24 ";
  d += Rtf(texts::kHelpIntro) + paragraph;
  d += Coloured(1, "Yellow circles", true) + Rtf(texts::kHelpYellow) + paragraph;
  d += Coloured(2, "Blue circles", true) + Rtf(texts::kHelpBlue) + paragraph;
  d += Coloured(3, "Red circles", true) + Rtf(texts::kHelpRedLead) +
       Coloured(1, texts::kHelpRedSetup) + Rtf(texts::kHelpRedMiddle) +
       Coloured(3, texts::kHelpRedCalibration) + Rtf(texts::kHelpRedEnd) + paragraph;
  d += Rtf(texts::kHelpPointLead) + Coloured(1, texts::kHelpPointSetup) + ", " +
       Coloured(2, texts::kHelpPointFeatures) + "or " + Coloured(3, texts::kHelpPointCalibration) +
       Rtf(texts::kHelpPointEnd) + paragraph;
  if (t.multiPort)
    d += "\\fs32\\b Note:\\b0\\fs24 " + Rtf(texts::kHelpMultiPort) + paragraph;
  if (t.cardList) {
    // This caption must match the File menu entry that CreateCardList builds from the same card
    // name.
    const QString caption = QStringLiteral("Display ") + t.cardName + QStringLiteral(" Cards Installed");
    d += Rtf(QStringLiteral("To see a list of ") + t.cardName + QStringLiteral(" cards installed") +
             texts::kHelpCardListTail + u'"' + caption + QStringLiteral("\"."));
    d += paragraph;
  }
  return d + "}";
}

double HelpScale(QSize screen) {
  // Scales against 800 by 450 and takes the smaller ratio. A 1920 by 1080 screen gives 2.4, and
  // 1280 by 1024 gives 1.6 (not 2.275). 640 by 480 would give 0.8, which is raised to 1.
  const double s = std::min(screen.width() / 800.0, screen.height() / 450.0);
  return s < 1.0 ? 1.0 : s;
}

// ---- TSetupSupporter ------------------------------------------------------

TSetupSupporter::TSetupSupporter(QWidget* owner) : QObject(owner), owner_(owner) {
  setObjectName(QStringLiteral("SetSup"));
}

TSetupSupporter::~TSetupSupporter() {
  // Both flags are cleared first, so RearmTimer only kills the timer; it neither starts a new one
  // nor throws from the destructor.
  calibrating_ = false;
  helpPending_ = false;
  RearmTimer();
}

QWidget* TSetupSupporter::Client() const {
  auto* main = qobject_cast<QMainWindow*>(owner_);
  // Falls back to the owner itself when it is not a QMainWindow or has no central widget.
  return main != nullptr && main->centralWidget() != nullptr ? main->centralWidget() : owner_;
}

void TSetupSupporter::SetOnBeginCalib(TNotifyEvent handler) {
  onBeginCalib_ = std::move(handler);
  // Restarts the 100 ms interval when a timer is needed.
  RearmTimer();
}

void TSetupSupporter::CreateSupportForms() {
  auto* header = new QLabel(Client());
  header->setObjectName(QStringLiteral("HeaderLabel"));
  header->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  QFont font(QStringLiteral("Tahoma"));
  font.setPointSize(18);
  font.setBold(true);
  header->setFont(font);
  QPalette black = header->palette();
  black.setColor(QPalette::WindowText, Qt::black);
  header->setPalette(black);
  header->show();
  headerLabel_ = header;

  CreateHelpForm();
  CreateTechForm();
  // Runs after the help and technical windows exist, and its result picks the header text. With
  // CardNameA "X" and bSeries set, a found card gives "X Series Settings Program" and none gives
  // "No X Series Card Found".
  const bool found = CreateCardList();
  const QString n = CardName();
  if (found) {
    header->setText(n + (bSeries ? QStringLiteral(" Series") : QString()) +
                    QStringLiteral(" Settings Program"));
  } else {
    // pciForm_ exists here: CreateCardList returns false only after it has built the card list
    // window.
    pciForm_->PCIMemo->setPlainText(QStringLiteral("No Card Found"));
    header->setText(QStringLiteral("No ") + n + (bSeries ? QStringLiteral(" Series Card") : QString()) +
                    QStringLiteral(" Found"));
  }
  AlignTop(header);
  // The help is not shown at once; the first timer tick, about 100 ms later, shows it.
  helpPending_ = true;
  RearmTimer();
}

void TSetupSupporter::CreateHelpForm() {
  auto* form = new THelpForm(owner_);
  form->setObjectName(QStringLiteral("HelpForm"));
  form->setWindowTitle(QStringLiteral("Instructions for Settings utility"));
  form->HelpLabel = new QLabel(QStringLiteral("How to use this program"), form);
  form->HelpLabel->setObjectName(QStringLiteral("HelpLabel"));
  form->HelpLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  QFont labelFont(QStringLiteral("Verdana"));
  labelFont.setPointSize(12);
  labelFont.setBold(true);
  form->HelpLabel->setFont(labelFont);
  AlignTop(form->HelpLabel);

  // Created before the text box, so it comes first in the tab order.
  form->StartButton = new QPushButton(QStringLiteral("Start"), form);
  form->StartButton->setObjectName(QStringLiteral("StartButton"));
  form->StartButton->setGeometry(0, 105, 173, 25);
  form->StartButton->setDefault(true);
  // Start doubles as the cancel button, so reject presses it.
  form->CancelButton = form->StartButton;
  connect(form->StartButton, &QPushButton::clicked, form, &THelpForm::StartButtonClick);

  form->HelpRich = new QTextEdit(form);
  form->HelpRich->setObjectName(QStringLiteral("HelpRich"));
  form->HelpRich->setGeometry(0, 24, 305, 73);
  form->HelpRich->setReadOnly(true);
  form->HelpRich->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QPalette grey = form->HelpRich->palette();
  grey.setColor(QPalette::Base, QColor(221, 221, 221));
  form->HelpRich->setPalette(grey);
  LoadRtf(*form->HelpRich->document(),
          HelpDocument({CompanyName, CardName(), bSeries ? QStringLiteral(" Series") : QString(),
                        MultiPort, static_cast<bool>(OnGetCardString)}));
  form->HelpRich->moveCursor(QTextCursor::Start);  // show the document from its title

  // Sizing runs at the design size first: width from the text box, shrink to the controls, 8 more
  // pixels of height, anchors, then Start centred. Scaling by HelpScale comes only after all of
  // that.
  form->resize(form->HelpRich->width(), form->height());
  LayOut(form);
  ShrinkToControls(form);
  form->resize(form->width(), form->height() + 8);
  SetAnchors(form->HelpRich, kAllAnchors);
  form->StartButton->move((form->width() - form->StartButton->width()) / 2, form->StartButton->y());
  SetAnchors(form->StartButton, akBottom);

  const double s = HelpScale(QGuiApplication::primaryScreen()->size());
  form->resize(static_cast<int>(std::nearbyint(form->width() * s)),
               static_cast<int>(std::nearbyint(form->height() * s)));
  LayOut(form);
  helpForm_ = form;
}

// A support window of a memo and a Close button, both created at their
// design places; the window is then shrunk to them.
template <class TForm>
TForm* TSetupSupporter::MemoForm(const char* name, const QString& caption, int closeLeft,
                                 QPlainTextEdit* TForm::*memo) {
  auto* form = new TForm(owner_);
  form->setObjectName(QString::fromLatin1(name));
  form->setWindowTitle(caption);
  // Created before the memo, so it comes first in the tab order.
  form->CloseButton = new QPushButton(QStringLiteral("Close"), form);
  form->CloseButton->setObjectName(QStringLiteral("CloseButton"));
  form->CloseButton->setGeometry(closeLeft, 105, 73, 25);
  form->CancelButton = form->CloseButton;
  // The lambda keeps the form, so each Close button hides its own window through CloseButtonClick.
  connect(form->CloseButton, &QPushButton::clicked, this, [this, form] { CloseButtonClick(form->CloseButton); });
  // Stores the new memo through the member pointer into the form's own field, such as
  // TTechForm::TechMemo.
  QPlainTextEdit* m = form->*memo = new QPlainTextEdit(form);
  m->setGeometry(8, 8, 305, 89);
  m->setReadOnly(true);
  m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  return form;
}

void TSetupSupporter::CreateTechForm() {
  auto* form = MemoForm<TTechForm>("TechForm", QStringLiteral("Technical Support"), 165, &TTechForm::TechMemo);
  form->TechMemo->setObjectName(QStringLiteral("TechMemo"));
  form->TechMemo->setPlainText(
      texts::kTechLead + CompanyName + QStringLiteral(" stands ready to provide that help. You can call us ") +
      CallHow + QStringLiteral(" for any of your product questions.\n\n") + texts::kTechCallPrefix +
      CompanyName + texts::kTechCallSuffix);
  ShrinkToControls(form);
  SetAnchors(form->TechMemo, kAllAnchors);
  // Recentres Close after ShrinkToControls has changed the width; it was created at x 165.
  form->CloseButton->move((form->width() - form->CloseButton->width()) / 2, form->CloseButton->y());
  SetAnchors(form->CloseButton, akBottom);
  techForm_ = form;
}

// The card list, when the owner supplies card texts. True when cards count as
// found: at least one line, or no card list at all.
bool TSetupSupporter::CreateCardList() {
  // Without a card text handler there is no card list window, so pciForm_ stays null and
  // ShowCardList does nothing.
  if (!OnGetCardString) return true;
  const QString n = CardName();
  if (auto* main = qobject_cast<QMainWindow*>(owner_)) {
    if (auto* bar = qobject_cast<QMenuBar*>(main->menuWidget())) {
      for (QAction* top : bar->actions()) {
        // Only the first top-level entry with the caption "&File" gets the new entry. Nothing is
        // added when the owner is not a QMainWindow with a QMenuBar.
        if (top->menu() == nullptr || top->text() != QStringLiteral("&File")) continue;
        auto* entry = new TMenuEntry(QStringLiteral("Display ") + n + QStringLiteral(" Cards Installed"),
                                     QStringLiteral("DisplayPCI"), top->menu());
        entry->OnClick = [this](QObject*) { ShowCardList(); };
        const QList<QAction*> entries = top->menu()->actions();
        // Puts the entry first in the File menu, or appends it when the menu is empty.
        top->menu()->insertAction(entries.isEmpty() ? nullptr : entries.first(), entry);
        break;
      }
    }
  }
  // The Close button is centred on the window's width at creation (320).
  auto* form = MemoForm<TPCIForm>("PCIForm", n + QStringLiteral(" Cards installed"), (320 - 73) / 2,
                                  &TPCIForm::PCIMemo);
  form->PCIMemo->setObjectName(QStringLiteral("PCIMemo"));
  QFont font(QStringLiteral("Tahoma"));
  font.setPointSize(10);
  font.setBold(true);
  form->PCIMemo->setFont(font);
  ShrinkToControls(form);
  SetAnchors(form->PCIMemo, kAllAnchors);
  SetAnchors(form->CloseButton, akBottom);
  pciForm_ = form;
  // The card list window is shown at once, before it is filled.
  form->show();

  const intptr_t cards = llkelport::CardCount();
  bool found = false;
  if (cards > 0) {
    form->PCIMemo->clear();
    // The INT32_MAX bound keeps each index within the int32_t the handler takes. Empty lines are
    // skipped and do not count as a found card. With no cards the memo is left as it is, and the
    // caller writes "No Card Found".
    for (intptr_t i = 0; i < cards && i <= INT32_MAX; ++i) {
      const QString line = OnGetCardString(this, static_cast<int32_t>(i));
      if (line.isEmpty()) continue;
      form->PCIMemo->appendPlainText(line);
      found = true;
    }
  }
  return found;
}

void TSetupSupporter::ShowCardList() {
  if (pciForm_) pciForm_->show();
}

void TSetupSupporter::CloseButtonClick(QObject* sender) {
  if (auto* button = qobject_cast<QWidget*>(sender)) button->window()->hide();
}

// ---- the timer: help at start, calibration passes -------------------------

void TSetupSupporter::RearmTimer() {
  if (timerId_ != 0) killTimer(timerId_);
  timerId_ = 0;
  // The old timer is always killed. A new one starts only while help is pending or calibration is
  // on; startTimer returns 0 when it cannot make one.
  if (!calibrating_ && !helpPending_) return;
  timerId_ = startTimer(100);
  if (timerId_ == 0) throw std::runtime_error("Not enough timers available");
}

void TSetupSupporter::timerEvent(QTimerEvent* event) {
  // Timers other than this one go to QObject. An exception from a tick, including RearmTimer's,
  // becomes an error box instead of leaving the event loop.
  if (event->timerId() != timerId_) return QObject::timerEvent(event);
  try {
    TimerTick();
  } catch (const std::exception& e) {
    QMessageBox::critical(owner_, QCoreApplication::applicationName(), QString::fromUtf8(e.what()));
  }
}

void TSetupSupporter::TimerTick() {
  if (helpPending_) {
    if (helpForm_) helpForm_->show();
    // Help takes priority: this tick only shows it, and RearmTimer keeps the timer going only when
    // calibration is already on.
    helpPending_ = false;
    RearmTimer();
    return;
  }
  CalibrationPass();
}

namespace {

QMessageBox::StandardButton Warn(QWidget* owner, const QString& title, const QString& text,
                                 QMessageBox::StandardButtons buttons,
                                 QMessageBox::StandardButton byDefault) {
  QMessageBox box(QMessageBox::Warning, title, text, buttons, owner);
  box.setDefaultButton(byDefault);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.raise();
  box.activateWindow();
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

void TSetupSupporter::CalibrationPass() {
  // The begin handler runs on every pass, before the check for OnGetCalibString.
  if (onBeginCalib_) onBeginCalib_(this);
  if (!OnGetCalibString) {
    // Calibration stops before the modal box, because exec runs a nested event loop where further
    // ticks would start more passes and more boxes.
    SetCalibrating(false);
    Warn(owner_, QStringLiteral("OnGetCalibString Not Assigned"),
         QStringLiteral("Error: calibration begun, but OnGetCalibString isn't assigned."),
         QMessageBox::Ok, QMessageBox::Ok);
    StopCalibration();
    return;
  }
  for (const TChannelControls& c : channelControls_)
    if (c.HideControl) c.HideControl->hide();
  bool itsAllBad = true;
  // Every channel is asked, even after one has cleared itsAllBad; the pass fails only when none
  // clears it.
  for (int channel = 0; channel < Channels; ++channel)
    SetChannelText(channel, OnGetCalibString(this, static_cast<uint8_t>(channel), itsAllBad));
  if (!itsAllBad) return;
  SetCalibrating(false);
  const auto answer = Warn(owner_, QStringLiteral("Total A/D failure"),
                           QStringLiteral("Total A/D failure. The card may not be installed, or it may be "
                                          "installed at a different base address."),
                           QMessageBox::Retry | QMessageBox::Cancel, QMessageBox::Cancel);
  // Retry turns the timer on again for another pass; Cancel hands the start buttons back.
  if (answer == QMessageBox::Retry) SetCalibrating(true);
  else StopCalibration();
}

void TSetupSupporter::SetChannelText(int channel, const QString& text) {
  const QString line = QStringLiteral("Channel ") + QString::number(channel) + u'\t' + text;
  for (const TChannelControls& c : channelControls_) {
    if (!c.List) continue;
    while (c.List->count() <= channel) c.List->addItem(QString());
    c.List->item(channel)->setText(line);
  }
}

void TSetupSupporter::StopCalibration() {
  if (ChangeButtons) {
    for (const TChannelControls& c : channelControls_) {
      if (!c.StartButton) continue;
      // The string form drops every receiver of clicked() before the button is wired to
      // OnStartButtonClick, with the button as sender.
      c.StartButton->disconnect(SIGNAL(clicked()));
      connect(c.StartButton, &QPushButton::clicked, this,
              [this, b = c.StartButton] { if (OnStartButtonClick) OnStartButtonClick(b); });
      c.StartButton->setText(QStringLiteral("Start"));
    }
  }
  SetCalibrating(false);
}

void TSetupSupporter::SetCalibrating(bool v) {
  // An unchanged value returns at once, so the running timer is not restarted.
  if (v == calibrating_) return;
  calibrating_ = v;
  RearmTimer();
}

}  // namespace setup
