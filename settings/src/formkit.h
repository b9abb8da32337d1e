// The form model the setup guide's windows are built on, over Qt Widgets:
// a window's Tag, its outer size (frame included), child controls anchored to
// their parent's edges or stacked along its top edge, shrinking a window to
// its controls, and menu entries whose click handler other code can call with
// a sender of its own.
#pragma once
#include <QAction>
#include <QWidget>

#include <functional>

namespace setup {

// Which edges of its parent a control keeps its distance to. A control with
// neither left nor right (or neither top nor bottom) keeps its centre at the
// same proportion of the parent's width (height).
enum TAnchorKind : unsigned { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
using TAnchors = unsigned;
inline constexpr TAnchors kAllAnchors = akLeft | akTop | akRight | akBottom;

// Anchors w to its current parent as it stands now.
void SetAnchors(QWidget* w, TAnchors anchors);
// Stacks w along its parent's top edge, below the controls aligned before it,
// as wide as the parent and as high as its text needs.
void AlignTop(QWidget* w);

// The Tag every window carries; 0 unless set.
int Tag(const QWidget* window);
void SetTag(QWidget* window, int tag);
// Top-level windows that stand for forms (main window, dialogs, popups).
bool IsForm(const QWidget* window);

// A window's size with its frame, and setting it.
QSize OuterSize(QWidget* window);
void SetOuterSize(QWidget* window, QSize outer);
QMargins FrameMargins(QWidget* window);

// Puts a container's anchored and top-aligned children in place for its
// current size. Resizing a shown container does this by itself; a hidden one
// is told its size only when shown, so code that sizes it before calls this.
void LayOut(QWidget* container);

// Makes the client area exactly enclose the child controls, moving them up and
// left by the empty margin before the first one. Top-aligned controls count
// for the height only: they take the width they are given.
void ShrinkToControls(QWidget* window);

// A menu entry with a click handler. A user's click runs it with the entry as
// the sender; other code may run it with a sender of its own. A user's click
// leaves the check mark as it was: only code sets it.
class TMenuEntry : public QAction {
  Q_OBJECT
 public:
  TMenuEntry(const QString& caption, const QString& name, QObject* owner);
  std::function<void(QObject* sender)> OnClick;
  // Runs the click handler, if any, with the given sender.
  void Click(QObject* sender);
};

}  // namespace setup
