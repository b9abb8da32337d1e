// TThreeJumper: a three-pin header with a jumper cap, drawn as printed on a
// board, in any of four orientations. A click moves the cap on.
#pragma once
#include <QColor>
#include <QImage>
#include <QWidget>

namespace setup {

enum TJumperState { jsOpen, jsLeft, jsRight };
// The side the unrotated drawing's top edge faces.
enum TOrientationType { otUp, otDown, otLeft, otRight };
enum TBorderStyle { bsNone, bsSingle };

struct TJumperLook {
  TJumperState state = jsOpen;
  QColor background;
  QColor base = QColor(128, 128, 128);
  QColor pin = QColor(255, 255, 0);
  QColor jumper = QColor(128, 0, 0);
  TBorderStyle border = bsSingle;
};

// The unrotated drawing, Ww x Hw pixels (pin 1 at the left).
QImage DrawJumper(QSize work, const TJumperLook& look);
// The drawing turned to face the given side.
QImage TurnJumper(const QImage& work, TOrientationType orientation);

class TThreeJumper : public QWidget {
  Q_OBJECT
 public:
  explicit TThreeJumper(QWidget* parent = nullptr);

  TJumperState JumperState() const { return look_.state; }
  void SetJumperState(TJumperState state);
  bool AllowOpen() const { return allowOpen_; }
  void SetAllowOpen(bool allow);
  TOrientationType Orientation() const { return orientation_; }
  void SetOrientation(TOrientationType orientation);
  QColor BaseColor() const { return look_.base; }
  void SetBaseColor(QColor c);
  QColor PinColor() const { return look_.pin; }
  void SetPinColor(QColor c);
  QColor JumperColor() const { return look_.jumper; }
  void SetJumperColor(QColor c);
  TBorderStyle BorderStyle() const { return look_.border; }
  void SetBorderStyle(TBorderStyle style);

 signals:
  // After a click has moved the cap on.
  void Click();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QColor Background() const;

  TJumperLook look_;
  bool allowOpen_ = true;
  TOrientationType orientation_ = otUp;
  QImage work_;
  QImage display_;
  bool swapPending_ = false;
  bool paintedOnce_ = false;
};

}  // namespace setup
