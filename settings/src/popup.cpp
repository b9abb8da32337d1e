/*
 * Implements the option panel, the popup window and the highlight's popup handling. On its first
 * showing a highlight builds its popup: the popup takes in the panel, adds a status bar, the
 * Previous, Next and Done buttons and a read-only memo holding the panel's lines, then is placed
 * near the board and kept on screen. Later showings reuse the same window, because closing only
 * hides it. The popup passes activation changes on to its highlight, and closing it unlights the
 * highlight and its group.
 */
#include "popup.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QMenu>
#include <QScreen>

#include "highlight.h"

namespace setup {

// ---- TRadioPanel ----------------------------------------------------------

TRadioPanel::TRadioPanel(QWidget* parent) : QFrame(parent) {
  setFrameShape(QFrame::NoFrame);
  resize(194, 100);
  // A panel stays hidden until a popup takes it in and shows it.
  hide();
}

// Until the panel is hosted, the anchors are only stored; Host applies them later.
void TRadioPanel::SetFinalAnchors(TAnchors anchors) {
  finalAnchors_ = anchors;
  if (hosted_) SetAnchors(this, anchors);
}

void TRadioPanel::Host(QPlainTextEdit* memo) {
  SetAnchors(this, finalAnchors_);
  hosted_ = true;
  statusMemo_ = memo;
}

// ---- TPopupForm -----------------------------------------------------------

TPopupForm::TPopupForm(TBoardHighlight* owner)
    : QWidget(owner, Qt::Tool | Qt::WindowStaysOnTopHint), owner_(owner) {}

// The owner highlight hears of an activation change first, then the matching handler runs if one
// is set. Returning true keeps QWidget from handling these two events.
bool TPopupForm::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate) {
    const bool active = event->type() == QEvent::WindowActivate;
    owner_->SetPopupActive(active, true);
    if (const auto& handler = active ? OnActivate : OnDeactivate) handler(this);
    return true;
  }
  return QWidget::event(event);
}

void TPopupForm::leaveEvent(QEvent* event) {
  // Qt tells a window the pointer left only when it left the window itself,
  // not for a move onto a child; the test against the outer rectangle keeps
  // a move onto the frame from closing it.
  const QPoint at = QCursor::pos() - pos();
  const QRect outer(QPoint(0, 0), OuterSize(this));
  if (!outer.contains(at) && closeOnLeave_) {
    close();
    return;
  }
  QWidget::leaveEvent(event);
}

void TPopupForm::closeEvent(QCloseEvent* event) {
  if (OnClose) OnClose();
  event->accept();  // closing hides the popup for the next showing
}

// ---- the highlight's popup operations -------------------------------------

namespace {

// Any top-level form with the same caption and tag counts as the group's popup, and while one
// exists ShowPopup builds no second one.
bool GroupPopupExists(const QString& caption, int tag) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (IsForm(w) && w->windowTitle() == caption && Tag(w) == tag) return true;
  return false;
}

QPushButton* AddButton(QWidget* form, const char* caption, const char* name, QRect bounds,
                       TAnchors anchors, std::function<void()> click) {
  auto* button = new QPushButton(QString::fromLatin1(caption), form);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(bounds);
  button->setAutoDefault(false);
  SetAnchors(button, anchors);
  QObject::connect(button, &QPushButton::clicked, form, std::move(click));
  return button;
}

// Keeps a window inside [0, limit) on one axis.
int OnScreen(int start, int length, int limit) {
  if (start < 0) return 0;
  if (start + length > limit) return limit - length;
  return start;
}

}  // namespace

void TBoardHighlight::ShowPopup() {
  if (popup_ != nullptr) {
    // A hidden popup was closed before, so showing it again clears pinned_.
    if (popup_->isHidden()) pinned_ = false;
    popup_->show();
    popup_->raise();
    popup_->activateWindow();
    return;
  }
  if (GroupPopupExists(titleCaption_, type_)) return;

  auto* popup = new TPopupForm(this);
  popup_ = popup;
  pinned_ = false;
  TRadioPanel* panel = radioPanel_;
  // Without a panel, the memo keeps the default height of 58 and the popup keeps an outer size of
  // 194 x 141.
  int l0 = 0, t0 = 0, memoHeight = 58;
  if (panel != nullptr) {
    l0 = panel->x();
    t0 = panel->y();
    memoHeight = panel->MemoHeight;
    // The panel's activation handlers move to the popup, which calls them from its event handler.
    popup->OnActivate = panel->OnActivate;
    popup->OnDeactivate = panel->OnDeactivate;
    panel->setParent(popup);
    panel->move(0, 0);
    panel->show();
    // The client height adds the memo and 51 pixels for the buttons and status bar. PowerPanel's
    // height of 113 with a memo of 58 gives 113 + 58 + 51 = 222.
    popup->resize(panel->width(), panel->height() + memoHeight + 51);
  } else {
    SetOuterSize(popup, QSize(194, 141));
  }
  popup->setWindowTitle(titleCaption_);
  const QSize outer = OuterSize(popup);
  // The outer size is at least 194 x 122, and the minimum client size is that outer size less the
  // frame, so the user cannot shrink the popup below it.
  const QSize least(std::max(194, outer.width()), std::max(122, outer.height()));
  SetOuterSize(popup, least);
  popup->setMinimumSize(least.shrunkBy(FrameMargins(popup)));
  SetTag(popup, type_);

  int ox = 0, oy = 0;
  TBoardImage* image = Image();
  // Without a panel, the popup starts 38 pixels below the bottom of the highlight's parent. With a
  // panel and an image, the start is the parent's position plus the panel's design position, minus
  // the image's first paint position.
  if (panel == nullptr) {
    oy = -(parentWidget()->height() + 38);
  } else if (image != nullptr) {
    ox = image->FirstPaintPos().x() - l0;
    oy = image->FirstPaintPos().y() - t0;
  }
  QPoint at(parentWidget()->x() - ox, parentWidget()->y() - oy);
  // PopupClosed runs from the popup's closeEvent, on every close, Done included.
  popup->OnClose = [this] { PopupClosed(); };

  // Everything below is placed from this client size: the status bar fills the bottom 19 pixels,
  // and the buttons sit 44 pixels above the bottom, which is y 178 when ch is 222.
  const int cw = popup->width(), ch = popup->height();
  popup->PopupStatus = new QStatusBar(popup);
  popup->PopupStatus->setObjectName("PopupStatus");
  popup->PopupStatus->setSizeGripEnabled(false);
  popup->PopupStatus->setGeometry(0, ch - 19, cw, 19);
  SetAnchors(popup->PopupStatus, akLeft | akRight | akBottom);
  AddButton(popup, "Previous", "PreviousButton", {6, ch - 44, 58, 25}, akLeft | akBottom,
            [this] { PreviousClick(); });
  AddButton(popup, "Next", "NextButton", {(cw - 58) / 2, ch - 44, 58, 25}, akBottom,
            [this] { NextClick(); });
  QPushButton* done = AddButton(popup, "Done", "DoneButton", {cw - 64, ch - 44, 58, 25},
                                akRight | akBottom, [this] { DoneClick(); });
  auto* memo = new QPlainTextEdit(popup);
  memo->setObjectName("StatusMemo");
  // The memo sits 6 pixels above the buttons with 6-pixel side margins; kAllAnchors lets it grow
  // with the window.
  memo->setGeometry(6, done->y() - 6 - memoHeight, cw - 12, memoHeight);
  memo->setReadOnly(true);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  SetAnchors(memo, kAllAnchors);
  if (panel != nullptr) {
    memo->setPlainText(panel->Lines().join(u'\n'));
    // The panel is hosted only after the memo exists, because it keeps that memo as its status
    // memo.
    panel->Host(memo);
  }

  // The popup is clamped to the primary screen's size using its outer size, so the frame stays on
  // screen as well.
  const QSize screen = QGuiApplication::primaryScreen()->size();
  const QSize size = OuterSize(popup);
  popup->move(OnScreen(at.x(), size.width(), screen.width()),
              OnScreen(at.y(), size.height(), screen.height()));
  popup->show();
  popup->activateWindow();
  if (panel != nullptr) panel->setFocus();
  else done->setFocus();
}

// Unchecks the menu entry, turns off close-on-leave, and unlights this highlight and, when it sits
// on a board image, each highlight of its group.
void TBoardHighlight::PopupClosed() {
  CheckMenuEntry(false);
  if (popup_ != nullptr) popup_->SetCloseOnLeave(false);
  Unlight();
  if (Image() != nullptr)
    for (TBoardHighlight* g : Group()) g->Unlight();
}

void TBoardHighlight::Unlight() {
  lit_ = false;
  update();
}

void TBoardHighlight::DoneClick() {
  if (popup_ != nullptr) popup_->close();
}

void TBoardHighlight::PreviousClick() { Step(-1); }

void TBoardHighlight::NextClick() { Step(+1); }

// Moves to the neighbouring entry of this group's menu, wrapping around.
void TBoardHighlight::Step(int direction) {
  if (!highlightMenu_) return;
  for (QAction* top : highlightMenu_->actions()) {
    // Only the top entry whose caption matches this type's menu caption is searched, and inside it
    // the sub-entry for this title.
    if (top->menu() == nullptr || top->text() != StyleOf(type_).menuCaption) continue;
    const QList<QAction*> subs = top->menu()->actions();
    const qsizetype i = subs.indexOf(SubEntryOf(top, title_));
    if (i < 0) continue;
    // The current popup closes before the neighbouring entry's click can open another popup.
    if (popup_ != nullptr) popup_->close();
    const qsizetype n = subs.size();
    // Adding n before the modulo makes the index wrap: stepping back from index 0 of 4 entries
    // gives (0 - 1 + 4) % 4 = 3, the last entry.
    auto* target = qobject_cast<TMenuEntry*>(subs[(i + direction + n) % n]);
    if (target != nullptr) target->Click(this);
    return;
  }
}

}  // namespace setup
