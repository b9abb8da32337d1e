/*
 * Draws the board picture and manages the highlight circles placed on it as its child widgets. On
 * its first paint each highlight builds three shaded images of what lies beneath it, then shows
 * one of them according to its lit and popup-active flags. Pointer enter, leave, clicks and menu
 * clicks spread to every highlight with the same title and type, which are found by scanning the
 * image's children. When it is first prepared, a highlight also adds a checkable entry for its
 * group to the image's menu bar, creating that type's top-level menu in a fixed order if it is
 * absent. The setup-start event replays a hover and click on the image's First highlight.
 */
#include "highlight.h"

#include <QCursor>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include "formkit.h"
#include "popup.h"

namespace setup {

// ---- TBoardImage ----------------------------------------------------------

TBoardImage::TBoardImage(QWidget* parent) : QWidget(parent) { resize(105, 105); }

void TBoardImage::SetPicture(const QImage& picture) {
  // copy gives the image a deep copy of the picture, so it does not share pixels with the caller's
  // image.
  picture_ = picture.copy();
  PictureModified();
}

void TBoardImage::SetAutoSize(bool v) {
  autoSize_ = v;
  // Turning auto-size off leaves the current size as it is; only turning it on resizes the image
  // to the picture.
  if (v) PictureModified();
}

void TBoardImage::SetStretch(bool v) {
  if (v != stretch_) { stretch_ = v; PictureModified(); }
}
void TBoardImage::SetCenter(bool v) {
  if (v != center_) { center_ = v; PictureModified(); }
}
void TBoardImage::SetScale(bool v) {
  if (v != scale_) { scale_ = v; PictureModified(); }
}
void TBoardImage::SetTransparent(bool v) {
  if (v != transparent_) { transparent_ = v; PictureModified(); }
}

void TBoardImage::PictureModified() {
  const QSize ps = picture_.size();
  // An empty picture keeps the previous ratio instead of dividing by zero.
  if (ps.width() > 0 && ps.height() > 0)
    ratio_ = static_cast<double>(ps.height()) / static_cast<double>(ps.width());
  if (autoSize_ && !picture_.isNull()) resize(ps);
  // A 24-bit picture has no palette to realise and no transparent colour.
  const bool opaque = !picture_.isNull() && !transparent_ &&
                      (stretch_ || (ps.width() >= width() && ps.height() >= height()));
  // The image is marked opaque only when the picture is present and covers every pixel, either
  // stretched over the widget or at least as large as it. Qt can then skip clearing the background
  // before painting.
  setAttribute(Qt::WA_OpaquePaintEvent, opaque);
  // drawing_ is set only during paintEvent, so a change made while painting does not schedule
  // another paint.
  if (!drawing_) update();
}

QRect TBoardImage::PictureRect() const {
  if (stretch_) return rect();
  const QSize ps = picture_.size();
  // Example: a 200 x 100 picture in a 300 x 300 image lands at (50, 100); a picture larger than
  // the image gets a negative offset and is cropped evenly on both sides.
  if (center_) return QRect((width() - ps.width()) / 2, (height() - ps.height()) / 2, ps.width(), ps.height());
  return QRect(QPoint(0, 0), ps);
}

QList<TBoardHighlight*> TBoardImage::Highlights() const {
  QList<TBoardHighlight*> out;
  // Only direct children that are highlights are returned, in child order, which raise() changes.
  for (QObject* child : children())
    if (auto* h = qobject_cast<TBoardHighlight*>(child)) out.append(h);
  return out;
}

QImage TBoardImage::SurfaceUnder(const QRect& r) const {
  // The surface starts as the background colour, then takes the picture and then the shades of
  // highlights already prepared, so a highlight built later sees the earlier ones beneath it. The
  // translation maps r's top-left corner to the surface origin.
  QImage surface(r.size(), QImage::Format_RGB32);
  surface.fill(palette().color(backgroundRole()));
  QPainter painter(&surface);
  painter.translate(-r.topLeft());
  if (!picture_.isNull()) painter.drawImage(PictureRect(), picture_);
  for (TBoardHighlight* h : Highlights())
    if (h->Prepared() && !h->isHidden()) painter.drawImage(h->pos(), h->CurrentShade());
  return surface;
}

void TBoardImage::paintEvent(QPaintEvent*) {
  // The first paint records the position and starts watching the window, so a window resize
  // repaints the image and runs the centring below again.
  if (!firstPaintTaken_) {
    firstPaintPos_ = pos();
    firstPaintTaken_ = true;
    window()->installEventFilter(this);
  }
  if (CenterOnForm && parentWidget() != nullptr) {
    // Centred on the whole window, frame included, as the form measures it.
    const QSize outer = OuterSize(window());
    const QPoint centred((outer.width() - width()) / 2, (outer.height() - height()) / 2);
    // The move is queued to the event loop rather than made inside this paint; the next paint
    // finds the image centred and queues nothing. Example: an outer window of 420 x 300 and an
    // image of 400 x 200 give (10, 50).
    if (centred != pos()) QTimer::singleShot(0, this, [this, centred] { move(centred); });
  }
  drawing_ = true;
  // Done clears drawing_ when the paint returns, on every path out.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{drawing_};
  QPainter painter(this);
  if (!picture_.isNull()) painter.drawImage(PictureRect(), picture_);
}

bool TBoardImage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window() && event->type() == QEvent::Resize) update();
  // Returning false lets the window handle its own resize as usual.
  return false;
}

bool TBoardImage::event(QEvent* event) {
  if (event->type() == kSetupStartEvent) {
    SetupStart();
    // Returning true marks the setup-start event as handled.
    return true;
  }
  return QWidget::event(event);
}

void TBoardImage::SetupStart() {
  // The steps replay what a user's hover and click would do, in the same order: light the group,
  // emit Clicked, pin the popups, then run the leave logic.
  if (First == nullptr) return;
  First->PointerEnter(true);
  emit First->Clicked();
  First->PinGroup();
  First->PointerLeave(true);
}

// ---- TBoardHighlight ------------------------------------------------------

QString IdentFromTitle(const QString& title) {
  // Example: "&68-pin Connector" is not an identifier; the &, the digits and the hyphen before the
  // first letter are dropped, then the space, which gives pinConnector.
  const auto letter = [](QChar c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
  };
  const auto identChar = [&](QChar c) { return letter(c) || (c >= u'0' && c <= u'9'); };
  const bool valid = !title.isEmpty() && letter(title.front()) &&
                     std::all_of(title.begin(), title.end(), identChar);
  // A title that is already an identifier, or is empty, comes back unchanged; a title with no
  // letter at all comes back empty.
  if (valid || title.isEmpty()) return title;
  QString out;
  for (QChar c : title)
    if (out.isEmpty() ? letter(c) : identChar(c)) out.append(c);
  return out;
}

TBoardHighlight::TBoardHighlight(QWidget* parent) : QWidget(parent) { resize(65, 65); }

TBoardImage* TBoardHighlight::Image() const { return qobject_cast<TBoardImage*>(parentWidget()); }

void TBoardHighlight::SetTitle(const QString& title) {
  if (title == title_) return;
  title_ = title;
  // The caption drops every &, while title_ keeps them: menu entries are captioned and found by
  // the raw title.
  titleCaption_ = QString(title).remove(u'&');
  titleIdent_ = IdentFromTitle(title);
}

void TBoardHighlight::SetHighlightType(THighlightType type) {
  if (type == type_) return;
  type_ = type;
  update();
}

void TBoardHighlight::SetRadioPanel(TRadioPanel* panel) {
  if (panel == radioPanel_) return;
  // A panel that another highlight already holds is taken only if that holder has the same title
  // and type; otherwise the call returns without change. A null panel is always taken.
  if (panel != nullptr && parentWidget() != nullptr) {
    for (QObject* child : parentWidget()->children()) {
      auto* other = qobject_cast<TBoardHighlight*>(child);
      if (other == nullptr || other == this || other->radioPanel_ != panel) continue;
      if (other->title_ != title_ || other->type_ != type_) return;
    }
  }
  radioPanel_ = panel;
}

QList<TBoardHighlight*> TBoardHighlight::Group() const {
  TBoardImage* image = Image();
  // Without a board image as its parent, the group is the highlight alone.
  if (image == nullptr) return {const_cast<TBoardHighlight*>(this)};
  QList<TBoardHighlight*> out;
  for (TBoardHighlight* h : image->Highlights())
    if (h->title_ == title_ && h->type_ == type_) out.append(h);
  return out;
}

const QImage& TBoardHighlight::CurrentShade() const {
  // The hover shade shows when the highlight is both lit and popup-active, the medium shade when
  // it is only one of them, and the normal shade otherwise.
  if (popupActive_ && lit_) return hover_;
  if (popupActive_ || lit_) return medium_;
  return normal_;
}

void TBoardHighlight::paintEvent(QPaintEvent*) {
  // Shades are built on the first paint, when the picture and the highlights painted earlier are
  // in place beneath.
  if (!prepared_) PrepareHighlight();
  QPainter painter(this);
  painter.drawImage(QPoint(0, 0), CurrentShade());
}

void TBoardHighlight::PrepareHighlight() {
  BuildShades();  // from what lies under it, itself not yet painted
  prepared_ = true;
  TBoardImage* image = Image();
  // The menu bar is read only here, so setting the image's Menu afterwards does not reach a
  // highlight that is already prepared.
  highlightMenu_ = image != nullptr ? image->Menu : nullptr;
  AddMenuEntries();
}

void TBoardHighlight::BuildShades() {
  const THighlightStyle& style = StyleOf(type_);
  const TBoardImage* image = Image();
  struct Shade {
    QImage& picture;
    bool hover;
    float strength;
  } shades[] = {{normal_, false, style.normal}, {hover_, true, style.hover}, {medium_, false, style.medium}};
  // All three shades start from the same surface under the highlight's geometry, in the image's
  // coordinates, and each gets its own ring strength; only the hover shade passes true for hover.
  for (Shade& s : shades) {
    if (image != nullptr) {
      s.picture = image->SurfaceUnder(geometry());
    } else {
      s.picture = QImage(size(), QImage::Format_RGB32);
      s.picture.fill(parentWidget() != nullptr ? parentWidget()->palette().color(QPalette::Window)
                                               : palette().color(QPalette::Window));
    }
    BlendRing(s.picture, width() - 1, height() - 1, s.hover, style.colour, s.strength);
    // The ring leaves the fourth byte of its white pixels 0; Qt draws a
    // 32-bit RGB picture correctly only with 0xFF there.
    for (int y = 0; y < s.picture.height(); ++y) {
      auto* row = reinterpret_cast<QRgb*>(s.picture.scanLine(y));
      for (int x = 0; x < s.picture.width(); ++x) row[x] |= 0xFF000000u;
    }
  }
}

void TBoardHighlight::enterEvent(QEnterEvent*) { PointerEnter(true); }

void TBoardHighlight::leaveEvent(QEvent*) { PointerLeave(true); }

void TBoardHighlight::mouseReleaseEvent(QMouseEvent* event) {
  // A release outside the highlight's rectangle counts as cancelled.
  if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
  emit Clicked();
  PinGroup();
}

void TBoardHighlight::PointerEnter(bool propagate) {
  // An already lit highlight returns at once, which also ends the spread when it reaches a member
  // that was lit first.
  if (lit_) return;
  lit_ = true;
  update();
  if (CreatePopup) ShowPopup();
  // Members are called with propagate false, so each call visits the group only once.
  if (propagate && Image() != nullptr)
    for (TBoardHighlight* g : Group()) g->PointerEnter(false);
}

void TBoardHighlight::PointerLeave(bool propagate) {
  if (!lit_) return;
  // If the pointer left onto the popup itself, the popup is pinned and set to close when the
  // pointer leaves it; leaving anywhere else closes an unpinned popup. A pinned popup stays open.
  if (popup_ != nullptr && !pinned_) {
    const QRect popupRect(popup_->pos(), OuterSize(popup_));
    if (popupRect.contains(QCursor::pos())) {
      popup_->SetCloseOnLeave(true);
      PinGroup();
    } else {
      popup_->close();
    }
  }
  if (propagate && Image() != nullptr)
    for (TBoardHighlight* g : Group()) g->PointerLeave(false);
}

// The member that owns a popup marks itself pinned and checks its menu entry; then every member
// with a popup, this one included, is pinned and its popup activated.
void TBoardHighlight::PinGroup() {
  if (popup_ != nullptr) {
    pinned_ = true;
    CheckMenuEntry(true);
  }
  if (Image() != nullptr)
    for (TBoardHighlight* g : Group()) g->PinPopup();
}

void TBoardHighlight::PinPopup() {
  if (popup_ == nullptr) return;
  pinned_ = true;
  CheckMenuEntry(true);
  popup_->activateWindow();
}

void TBoardHighlight::SetPopupActive(bool active, bool propagate) {
  // Raising moves a member to the end of the child list: walk a copy.
  const QList<TBoardHighlight*> group = Group();
  popupActive_ = active;
  // Raising puts this highlight above its siblings, so its shade is drawn on top.
  raise();
  update();
  if (propagate && Image() != nullptr)
    for (TBoardHighlight* g : group)
      if (g != this) g->SetPopupActive(active, false);
}

// ---- menu entries ---------------------------------------------------------

namespace {

QString UniqueName(const QObject* owner, const QString& stem) {
  for (int n = 1;; ++n) {
    const QString name = stem + QString::number(n);
    // Example: stem pinConnector tries pinConnector1, pinConnector2 and so on, until neither the
    // owner nor any of its descendants has that name.
    if (owner->objectName() != name && owner->findChild<QObject*>(name) == nullptr) return name;
  }
}

// The top-level entries a new one of each kind goes before: File, Settings,
// Calibration, Options, Help.
QStringList EntriesAfter(THighlightType type) {
  switch (type) {
    case htSettings: return {"&Calibration", "&Options", "&Help"};
    case htCalibration: return {"&Options", "&Help"};
    case htOptions: return {"&Help"};
  }
  // Types not listed return an empty list, so their menu is added after every existing one.
  return {};
}

}  // namespace

QAction* SubEntryOf(const QAction* top, const QString& caption) {
  // top must have a submenu; every caller here passes only entries whose menu() is not null.
  for (QAction* sub : top->menu()->actions())
    if (sub->text() == caption) return sub;
  return nullptr;
}

QAction* TBoardHighlight::TopEntry(const QString& caption) const {
  for (QAction* top : highlightMenu_->actions())
    if (top->menu() != nullptr && top->text() == caption) return top;
  return nullptr;
}

// The sub-entry for this group under the first top-level entry of its kind
// that holds one.
QAction* TBoardHighlight::SubEntry(const QString& caption) const {
  if (!highlightMenu_) return nullptr;
  for (QAction* top : highlightMenu_->actions()) {
    if (top->menu() == nullptr || top->text() != caption) continue;
    if (QAction* sub = SubEntryOf(top, title_)) return sub;
  }
  return nullptr;
}

void TBoardHighlight::AddMenuEntries() {
  if (!highlightMenu_) return;
  const THighlightStyle& style = StyleOf(type_);
  // Entries and menus are created under the menu bar's parent when it has one, and their names are
  // made unique among that owner's descendants.
  QObject* owner = highlightMenu_->parent() != nullptr ? highlightMenu_->parent() : highlightMenu_.data();
  const auto addSub = [&](QMenu* menu) {
    auto* entry = new TMenuEntry(title_, UniqueName(owner, titleIdent_), owner);
    entry->setCheckable(true);
    // The handler holds a QPointer, so clicking an entry that outlives its highlight does nothing.
    entry->OnClick = [self = QPointer<TBoardHighlight>(this)](QObject* sender) {
      if (self) self->MenuEntryClick(sender);
    };
    menu->addAction(entry);
  };
  if (QAction* top = TopEntry(style.menuCaption)) {
    // There is one entry per group: a later member finds the entry by its title and adds none, and
    // a highlight with an empty title adds none.
    if (SubEntryOf(top, title_) == nullptr && !title_.isEmpty()) addSub(top->menu());
    return;
  }
  auto* menu = new QMenu(style.menuCaption, highlightMenu_);
  menu->setObjectName(UniqueName(owner, style.menuName));
  QAction* before = nullptr;
  // The new menu goes before the first existing top-level menu whose caption should follow its
  // type.
  for (QAction* top : highlightMenu_->actions()) {
    if (top->menu() != nullptr && EntriesAfter(type_).contains(top->text())) {
      before = top;
      break;
    }
  }
  highlightMenu_->insertMenu(before, menu);
  if (!title_.isEmpty()) addSub(menu);
}

void TBoardHighlight::CheckMenuEntry(bool checked) {
  // The entry is found through the top-level menu captioned for this highlight's type.
  if (QAction* sub = SubEntry(StyleOf(type_).menuCaption)) sub->setChecked(checked);
}

void TBoardHighlight::MenuEntryClick(QObject* sender) {
  auto* entry = qobject_cast<QAction*>(sender);
  // TMenuEntry restores the check mark before calling, so isChecked is the state the user saw. A
  // checked entry means the group's popup is open: it is closed, through the member that owns it.
  if (entry != nullptr && entry->isChecked()) {
    if (popup_ != nullptr) {
      popup_->close();
    } else {
      for (TBoardHighlight* g : Group())
        if (g->popup_ != nullptr) g->MenuEntryClick(sender);
    }
    return;
  }
  // An unchecked entry opens the popup the way a hover and click would; the leave that follows
  // finds the popup pinned and keeps it open.
  PointerEnter(true);
  PinGroup();
  PointerLeave(true);
}

}  // namespace setup
