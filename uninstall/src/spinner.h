// The busy spinner shown during the driver sweep: a disc on the button-face
// colour whose bright bow tie turns by one 1024th of a turn per step. Every
// step repaints it at once, and a step that crosses a multiple of the pump
// interval lets the application handle its pending events, so the window
// stays alive during a long scan.
//
// The picture is computed pixel by pixel into a 32-bit bitmap and copied to
// the screen in one piece. The bitmap holds 0xffRRGGBB, as the image format
// wants its unused byte set; the colours are those of a 0x00RRGGBB pixel.
#pragma once
#include <QImage>
#include <QWidget>
#include <cstdint>
#include <vector>

namespace uninstall {

class TSpinner : public QWidget {
  Q_OBJECT

 public:
  explicit TSpinner(QWidget* owner);

  // Renders the current angle and shows it now.
  void Paint();
  // Moves the angle by n steps (a truncating remainder of 1024, so a
  // negative sum stays negative), lets pending events run when the step
  // crosses a multiple of the pump interval, then paints.
  void Advance(int32_t n);

  int32_t Angle() const { return angle_; }
  int32_t PumpInterval() const { return pumpInterval_; }
  const QImage& Bitmap() const { return bitmap_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void render();

  int32_t angle_ = 0;
  QImage bitmap_;
  std::vector<uint32_t*> rows_;
  int32_t pumpInterval_ = 64;
};

// Advances `spinner` by n; no spinner, no work.
void Advance(TSpinner* spinner, int32_t n);

}  // namespace uninstall
