// The popup window a highlight group shows, and the option panel it hosts.
#pragma once
#include <QFrame>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QStringList>
#include <QWidget>

#include <functional>

#include "formkit.h"

namespace setup {

class TBoardHighlight;

// A group's options: the main window defines one per group; the popup takes
// it in on its first showing and keeps it.
class TRadioPanel : public QFrame {
  Q_OBJECT
 public:
  explicit TRadioPanel(QWidget* parent = nullptr);

  const QStringList& Lines() const { return lines_; }
  void SetLines(const QStringList& lines) { lines_ = lines; }
  int MemoHeight = 58;
  TAnchors FinalAnchors() const { return finalAnchors_; }
  void SetFinalAnchors(TAnchors anchors);
  bool RadioEnabled = false;                       // stored only
  std::function<void(QObject*)> OnRadioChange;     // stored only
  std::function<void(QObject*)> OnActivate;        // handed to the popup
  std::function<void(QObject*)> OnDeactivate;      // handed to the popup

  bool Hosted() const { return hosted_; }
  QPlainTextEdit* StatusMemo() const { return statusMemo_; }
  // Takes the panel into a popup whose status memo is memo.
  void Host(QPlainTextEdit* memo);

 private:
  QStringList lines_;
  TAnchors finalAnchors_ = akLeft | akTop;
  QPointer<QPlainTextEdit> statusMemo_;
  bool hosted_ = false;
};

class TPopupForm : public QWidget {
  Q_OBJECT
 public:
  explicit TPopupForm(TBoardHighlight* owner);

  QStatusBar* PopupStatus = nullptr;
  TBoardHighlight* OwnerHighlight() const { return owner_; }
  bool CloseOnLeave() const { return closeOnLeave_; }
  void SetCloseOnLeave(bool v) { closeOnLeave_ = v; }
  std::function<void(QObject*)> OnActivate;
  std::function<void(QObject*)> OnDeactivate;
  std::function<void()> OnClose;

 protected:
  bool event(QEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  TBoardHighlight* owner_;
  bool closeOnLeave_ = false;
};

}  // namespace setup
