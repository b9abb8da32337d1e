// TBoardImage draws the board picture and hosts the highlight circles;
// TBoardHighlight is one circle over one spot of the picture. Highlights with
// the same Title and HighlightType on one image form a group that acts as one
// item: one popup, one menu entry, one lit state.
#pragma once
#include <QEvent>
#include <QImage>
#include <QList>
#include <QMenuBar>
#include <QPointer>
#include <QWidget>

#include "popup.h"
#include "shades.h"

namespace setup {

class TBoardHighlight;
class TPopupForm;

// The message that starts the guide at the image's First highlight.
inline constexpr int WM_SETUPSTART = 0x4A2;
inline const QEvent::Type kSetupStartEvent = static_cast<QEvent::Type>(QEvent::User + WM_SETUPSTART);

class TBoardImage : public QWidget {
  Q_OBJECT
 public:
  explicit TBoardImage(QWidget* parent = nullptr);

  const QImage& Picture() const { return picture_; }
  void SetPicture(const QImage& picture);
  TBoardHighlight* First = nullptr;
  QMenuBar* Menu = nullptr;
  bool CenterOnForm = true;
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool v);
  bool Stretch() const { return stretch_; }
  void SetStretch(bool v);
  bool Center() const { return center_; }
  void SetCenter(bool v);
  bool Scale() const { return scale_; }
  void SetScale(bool v);
  bool Transparent() const { return transparent_; }
  void SetTransparent(bool v);

  double AspectRatio() const { return ratio_; }
  QRect PictureRect() const;
  // Left and top as they were at the first paint, once taken.
  bool FirstPaintTaken() const { return firstPaintTaken_; }
  QPoint FirstPaintPos() const { return firstPaintPos_; }
  // What the image shows under r (its own coordinates): the picture and the
  // highlights that have painted so far.
  QImage SurfaceUnder(const QRect& r) const;
  QList<TBoardHighlight*> Highlights() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void PictureModified();
  void SetupStart();

  QImage picture_;
  bool autoSize_ = true, center_ = false, stretch_ = false, scale_ = true, transparent_ = false;
  double ratio_ = 1.0;
  bool drawing_ = false;
  bool firstPaintTaken_ = false;
  QPoint firstPaintPos_;
};

class TBoardHighlight : public QWidget {
  Q_OBJECT
 public:
  explicit TBoardHighlight(QWidget* parent = nullptr);

  const QString& Title() const { return title_; }
  void SetTitle(const QString& title);
  THighlightType HighlightType() const { return type_; }
  void SetHighlightType(THighlightType type);
  TRadioPanel* RadioPanel() const { return radioPanel_; }
  // Refuses (silently) a panel that a highlight of another group holds.
  void SetRadioPanel(TRadioPanel* panel);
  bool CreatePopup = true;

  QString TitleCaption() const { return titleCaption_; }
  QString TitleIdent() const { return titleIdent_; }

  bool Lit() const { return lit_; }
  bool Pinned() const { return pinned_; }
  bool PopupActive() const { return popupActive_; }
  TPopupForm* Popup() const { return popup_; }
  // The shade the highlight shows now: normal, hover or medium.
  const QImage& CurrentShade() const;
  bool Prepared() const { return prepared_; }

  void PointerEnter(bool propagate);
  void PointerLeave(bool propagate);
  void PinGroup();
  void PinPopup();
  void SetPopupActive(bool active, bool propagate);
  void MenuEntryClick(QObject* sender);
  void CheckMenuEntry(bool checked);

  // The popup operations.
  void ShowPopup();
  void PopupClosed();
  void Unlight();
  void PreviousClick();
  void NextClick();
  void DoneClick();

  // The members of this highlight's group on its image, itself included, in
  // child order; just itself when its parent is not a board image.
  QList<TBoardHighlight*> Group() const;

 signals:
  void Clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  TBoardImage* Image() const;
  void PrepareHighlight();
  void BuildShades();
  void AddMenuEntries();
  QAction* TopEntry(const QString& caption) const;
  QAction* SubEntry(const QString& caption) const;
  void CloseOwnPopup();
  void Step(int direction);

  QString title_, titleCaption_, titleIdent_;
  THighlightType type_ = htSettings;
  QPointer<TRadioPanel> radioPanel_;
  QImage normal_, hover_, medium_;
  QPointer<QMenuBar> highlightMenu_;
  TPopupForm* popup_ = nullptr;
  bool lit_ = false, pinned_ = false, popupActive_ = false, prepared_ = false;
};

// The sub-entry of a top-level menu entry captioned exactly caption, if any.
QAction* SubEntryOf(const QAction* top, const QString& caption);

// Title reduced to an identifier ("&68-pin Connector" -> pinConnector).
QString IdentFromTitle(const QString& title);

}  // namespace setup
