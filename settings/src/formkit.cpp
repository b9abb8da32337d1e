/*
 * Keeps child controls in place when their container is resized, through a hidden keeper object
 * that a container gets on the first SetAnchors or AlignTop call for one of its children and that
 * watches the container's resize events. Each anchored child is stored with its geometry and the
 * container's size at the moment of anchoring, and every layout recomputes it from that record
 * rather than from where it sits now, so repeated resizes do not pile up rounding. Top-aligned
 * children are restacked from y 0 in the order they were registered. Window tags, frame margins,
 * outer sizing and shrinking to controls call LayOut after resizing, because a hidden window gets
 * no resize event for the keeper to act on.
 */
#include "formkit.h"

#include <QDialog>
#include <QEvent>
#include <QMainWindow>
#include <QPointer>
#include <QWindow>

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace setup {
namespace {

// Keeps a container's anchored and top-aligned children in place as the
// container is resized. It lives as a child object of the container.
class TLayoutKeeper : public QObject {
 public:
  explicit TLayoutKeeper(QWidget* container) : QObject(container), container_(container) {
    setObjectName(QStringLiteral("_layoutKeeper"));
    container->installEventFilter(this);
  }

  // Only direct children with the fixed object name are searched, so one keeper serves every
  // control of a container. The first call creates it, and as the container's QObject child it is
  // destroyed with the container.
  static TLayoutKeeper* Of(QWidget* container) {
    auto* keeper = container->findChild<TLayoutKeeper*>(QStringLiteral("_layoutKeeper"),
                                                        Qt::FindDirectChildrenOnly);
    return keeper != nullptr ? keeper : new TLayoutKeeper(container);
  }

  void Anchor(QWidget* w, TAnchors anchors) {
    // Forget runs first, so anchoring a control again replaces its record, and a control that was
    // top-aligned leaves the stack instead of being in both lists. The current geometry and
    // container size become the reference that Place scales from.
    Forget(w);
    anchored_.push_back({w, anchors, w->geometry(), container_->size()});
  }

  void AlignTop(QWidget* w) {
    Forget(w);
    // The property lets ShrinkToControls tell stacked controls apart without reaching the keeper.
    w->setProperty("_alignTop", true);
    aligned_.push_back(w);
    // The stack is rebuilt at once, so the new control takes its place without waiting for a
    // resize.
    LayOutAligned();
  }

  void LayOut() {
    // Stacked controls are placed first, then anchored ones; the QPointer test skips anchored
    // controls that have been destroyed.
    LayOutAligned();
    for (const Anchored& a : anchored_)
      if (a.widget) a.widget->setGeometry(Place(a));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == container_ && event->type() == QEvent::Resize) LayOut();
    // Returning false lets the resize reach the container as usual: the keeper only watches.
    return false;
  }

 private:
  struct Anchored {
    QPointer<QWidget> widget;
    TAnchors anchors;
    QRect origin;
    QSize parentOrigin;
  };

  void Forget(QWidget* w) {
    // Entries whose widget has been destroyed are dropped here too, so the lists do not fill with
    // dead pointers.
    std::erase_if(anchored_, [w](const Anchored& a) { return a.widget == w || !a.widget; });
    std::erase_if(aligned_, [w](const QPointer<QWidget>& a) { return a == w || !a; });
    w->setProperty("_alignTop", QVariant());
  }

  // One axis: start and length from the origin, the parent's growth and the
  // two anchors of that axis.
  static std::pair<int, int> Axis(int start, int length, int parentOrigin, int parentNow,
                                  bool nearEdge, bool farEdge) {
    // Example with the container grown from 200 to 300 wide and a control at x 50, width 20: both
    // anchors give x 50, width 120; near only keeps 50, 20; far only gives 150, 20; neither scales
    // the centre, so 60 becomes 90 and x becomes 80.
    const int grow = parentNow - parentOrigin;
    if (nearEdge && farEdge) return {start, length + grow};
    if (nearEdge) return {start, length};
    if (farEdge) return {start + grow, length};
    // A container that had no size when the control was anchored gives no proportion to scale by,
    // so the control keeps its place.
    if (parentOrigin <= 0) return {start, length};
    const double centre = (start + length / 2.0) * parentNow / parentOrigin;
    return {static_cast<int>(std::nearbyint(centre - length / 2.0)), length};
  }

  QRect Place(const Anchored& a) const {
    const QSize now = container_->size();
    auto [x, w] = Axis(a.origin.x(), a.origin.width(), a.parentOrigin.width(), now.width(),
                       (a.anchors & akLeft) != 0, (a.anchors & akRight) != 0);
    auto [y, h] = Axis(a.origin.y(), a.origin.height(), a.parentOrigin.height(), now.height(),
                       (a.anchors & akTop) != 0, (a.anchors & akBottom) != 0);
    return QRect(x, y, w, h);
  }

  void LayOutAligned() {
    int top = 0;
    for (const QPointer<QWidget>& w : aligned_) {
      if (!w) continue;
      // A control without a valid size hint keeps its own height; its width always follows the
      // container.
      const int height = w->sizeHint().isValid() ? w->sizeHint().height() : w->height();
      w->setGeometry(0, top, container_->width(), height);
      top += height;
    }
  }

  QWidget* container_;
  std::vector<Anchored> anchored_;
  std::vector<QPointer<QWidget>> aligned_;
};

}  // namespace

void SetAnchors(QWidget* w, TAnchors anchors) {
  if (w->parentWidget() != nullptr) TLayoutKeeper::Of(w->parentWidget())->Anchor(w, anchors);
}

void AlignTop(QWidget* w) {
  if (w->parentWidget() != nullptr) TLayoutKeeper::Of(w->parentWidget())->AlignTop(w);
}

// A window that never got a Tag property gives an invalid variant, which converts to 0.
int Tag(const QWidget* window) { return window->property("Tag").toInt(); }

void SetTag(QWidget* window, int tag) { window->setProperty("Tag", tag); }

// A plain widget counts as a form once SetTag has given it a Tag property, even a Tag of 0.
bool IsForm(const QWidget* window) {
  return window->isWindow() &&
         (qobject_cast<const QMainWindow*>(window) != nullptr ||
          qobject_cast<const QDialog*>(window) != nullptr || window->property("Tag").isValid());
}

QMargins FrameMargins(QWidget* window) {
  window->winId();  // the native window knows its frame
  // Without a window handle the frame counts as zero.
  return window->windowHandle() != nullptr ? window->windowHandle()->frameMargins() : QMargins();
}

QSize OuterSize(QWidget* window) {
  const QMargins m = FrameMargins(window);
  return window->size().grownBy(m);
}

void SetOuterSize(QWidget* window, QSize outer) {
  // LayOut follows because a hidden window gets no resize event for the keeper to catch.
  window->resize(outer.shrunkBy(FrameMargins(window)));
  LayOut(window);
}

void LayOut(QWidget* container) {
  auto* keeper = container->findChild<TLayoutKeeper*>(QStringLiteral("_layoutKeeper"),
                                                      Qt::FindDirectChildrenOnly);
  if (keeper != nullptr) keeper->LayOut();
}

void ShrinkToControls(QWidget* window) {
  int left = INT_MAX, top = INT_MAX, right = 0, bottom = 0;
  const QList<QWidget*> controls = window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (const QWidget* c : controls) {
    if (c->isWindow()) continue;
    const QRect g = c->geometry();
    top = std::min(top, g.top());
    // The +1 turns QRect's inclusive bottom and right edges into exclusive ones. Example: controls
    // spanning x 10 to 60 and y 8 to 40 give a shift of (-10, -8) and a client area of 50 x 32.
    bottom = std::max(bottom, g.bottom() + 1);
    if (c->property("_alignTop").toBool()) continue;
    left = std::min(left, g.left());
    right = std::max(right, g.right() + 1);
  }
  // With no child controls there is nothing to enclose, and the window keeps its size.
  if (top == INT_MAX) return;
  // With only top-aligned controls, left is taken as 0, so there is no horizontal shift.
  if (left == INT_MAX) left = 0;
  // A control already past the left or top edge is not pulled right or down: the shift only
  // removes an empty margin.
  const QPoint shift(-std::max(0, left), -std::max(0, top));
  for (QWidget* c : controls)
    if (!c->isWindow() && !c->property("_alignTop").toBool()) c->move(c->pos() + shift);
  window->resize(right + shift.x(), bottom + shift.y());
  LayOut(window);
}

TMenuEntry::TMenuEntry(const QString& caption, const QString& name, QObject* owner)
    : QAction(caption, owner) {
  setObjectName(name);
  connect(this, &QAction::triggered, this, [this](bool checked) {
    // A checkable action flips its mark before it reports the click; the
    // handler must see the mark as the user saw it.
    if (isCheckable()) setChecked(!checked);
    // The click goes through the same Click that other code can call, with this entry as the
    // sender.
    Click(this);
  });
}

void TMenuEntry::Click(QObject* sender) {
  // With no handler set, a click does nothing.
  if (OnClick) OnClick(sender);
}

}  // namespace setup
