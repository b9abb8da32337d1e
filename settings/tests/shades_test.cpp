// The highlight ring's blend and the three-pin jumper's drawing, pixel by
// pixel on computed pictures, and the jumper control's states.
#include <QApplication>
#include <QPainter>
#include <QSignalSpy>
#include <QtTest>

#include "jumper.h"
#include "popup.h"
#include "shades.h"

using namespace setup;

namespace {

// Bytes of one 32-bit pixel in memory order: blue, green, red, fourth.
using Bgrx = std::array<int, 4>;

Bgrx PixelBytes(const QImage& img, QPoint at) {
  const uchar* p = img.constScanLine(at.y()) + 4 * at.x();
  return {p[0], p[1], p[2], p[3]};
}

QImage Uniform(QSize size, Bgrx under) {
  QImage img(size, QImage::Format_RGB32);
  for (int y = 0; y < size.height(); ++y)
    for (int x = 0; x < size.width(); ++x)
      std::copy(under.begin(), under.end(), img.scanLine(y) + 4 * x);
  return img;
}

enum TShade { shNormal, shHover, shMedium };

QImage Shade(QSize size, Bgrx under, THighlightType type, TShade shade) {
  QImage img = Uniform(size, under);
  const THighlightStyle& s = StyleOf(type);
  const float strength[] = {s.normal, s.hover, s.medium};
  BlendRing(img, size.width() - 1, size.height() - 1, shade == shHover, s.colour, strength[shade]);
  return img;
}

// A row of a jumper drawing as letters: . background, K black, g base,
// y pin, m cap.
QString RowLetters(const QImage& img, int y, const TJumperLook& look) {
  QString out;
  for (int x = 0; x < img.width(); ++x) {
    const QColor c = img.pixelColor(x, y);
    if (c == look.background) out += u'.';
    else if (c == QColor(Qt::black)) out += u'K';
    else if (c == look.base) out += u'g';
    else if (c == look.pin) out += u'y';
    else if (c == look.jumper) out += u'm';
    else out += u'?';
  }
  return out;
}

TJumperLook Look(TJumperState state) {
  TJumperLook look;
  look.state = state;
  look.background = QColor(1, 2, 3);
  return look;
}

// Counts the paints a widget gets.
struct PaintCount : QObject {
  explicit PaintCount(QWidget* w) { w->installEventFilter(this); }
  int n = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++n;
    return false;
  }
};

}  // namespace

Q_DECLARE_METATYPE(Bgrx)

class ShadesTest : public QObject {
  Q_OBJECT
 private slots:
  void blendPixels_data();
  void blendPixels();
  void blendLeavesOutsideAndThinPicturesAlone();
  void jumperRows_data();
  void jumperRows();
  void jumperPinsAndCorners();
  void jumperTurns_data();
  void jumperTurns();
  void jumperClicks_data();
  void jumperClicks();
  void jumperStateRules();
  void jumperTurnsAfterFirstPaint();
  void jumperBackground();
};

void ShadesTest::blendPixels_data() {
  QTest::addColumn<QSize>("size");
  QTest::addColumn<QPoint>("at");
  QTest::addColumn<int>("type");
  QTest::addColumn<int>("shade");
  QTest::addColumn<Bgrx>("expected");
  const QSize nine(9, 9), seventeen(17, 17), big(33, 33);
  // Background blue 90, green 200, red 10, fourth byte 7 throughout.
  // Inside radius 0.77 the weight is 0.16: strength 0.25 tints 4 %.
  QTest::newRow("centre, options normal") << nine << QPoint(4, 4) << int(htOptions) << int(shNormal)
                                          << Bgrx{97, 192, 10, 7};
  QTest::newRow("centre, options medium") << nine << QPoint(4, 4) << int(htOptions) << int(shMedium)
                                          << Bgrx{103, 184, 9, 7};
  QTest::newRow("centre, calibration hover") << nine << QPoint(4, 4) << int(htCalibration)
                                             << int(shHover) << Bgrx{76, 168, 49, 7};
  // Radius 0.875, weight 1: half the settings yellow; halves go to even
  // (227.5 -> 228, 132.5 -> 132).
  QTest::newRow("peak, settings normal") << seventeen << QPoint(15, 8) << int(htSettings)
                                         << int(shNormal) << Bgrx{45, 228, 132, 7};
  // In the hover shade the peak is pure white, fourth byte 0.
  QTest::newRow("peak, settings hover") << seventeen << QPoint(15, 8) << int(htSettings) << int(shHover)
                                        << Bgrx{255, 255, 255, 0};
  QTest::newRow("peak, options hover") << seventeen << QPoint(8, 1) << int(htOptions) << int(shHover)
                                       << Bgrx{255, 255, 255, 0};
  // The hover band's edge, radius 0.8125: full colour over the picture.
  QTest::newRow("band edge, settings hover") << big << QPoint(29, 16) << int(htSettings)
                                             << int(shHover) << Bgrx{0, 255, 255, 7};
  // Radius 0.75 (just inside 0.77) keeps the flat 0.16.
  QTest::newRow("radius 0.75, settings normal") << big << QPoint(28, 16) << int(htSettings)
                                                << int(shNormal) << Bgrx{83, 204, 30, 7};
  QTest::newRow("corner untouched") << nine << QPoint(0, 0) << int(htSettings) << int(shHover)
                                    << Bgrx{90, 200, 10, 7};
}

void ShadesTest::blendPixels() {
  QFETCH(QSize, size);
  QFETCH(QPoint, at);
  QFETCH(int, type);
  QFETCH(int, shade);
  QFETCH(Bgrx, expected);
  const QImage img = Shade(size, {90, 200, 10, 7}, THighlightType(type), TShade(shade));
  QCOMPARE(PixelBytes(img, at), expected);
}

void ShadesTest::blendLeavesOutsideAndThinPicturesAlone() {
  const Bgrx under{90, 200, 10, 7};
  // Two pixels wide: every pixel lies on the ellipse or outside it.
  for (QSize thin : {QSize(2, 20), QSize(20, 2), QSize(1, 1)}) {
    const QImage img = Shade(thin, under, htSettings, shHover);
    QCOMPARE(img, Uniform(thin, under));
  }
  // A tall highlight gets an ellipse: its middle column is tinted up to the
  // top row, its middle row only well inside the narrow sides.
  const QImage tall = Shade({105, 369}, under, htOptions, shNormal);
  QCOMPARE(PixelBytes(tall, {52, 0}), under);
  QVERIFY(PixelBytes(tall, {52, 1}) != under);
  QCOMPARE(PixelBytes(tall, {0, 184}), under);
  QVERIFY(PixelBytes(tall, {1, 184}) != under);
  QCOMPARE(PixelBytes(tall, {8, 10}), under);
  QCOMPARE(PixelBytes(tall, {52, 184}), (Bgrx{97, 192, 10, 7}));
}

void ShadesTest::jumperRows_data() {
  QTest::addColumn<int>("state");
  QTest::addColumn<int>("border");
  QTest::addColumn<QString>("row9");
  // 43 x 18: pitch 9, pin radius 3, pins centred at 10, 21 and 33; the cap
  // (0,0)-(27,18) on the left pair, (15,0)-(43,18) on the right pair.
  QTest::newRow("open") << int(jsOpen) << int(bsSingle)
                        << ".KgggggyyyyyygggggyyyyyyggggggyyyyyygggggK.";
  QTest::newRow("left") << int(jsLeft) << int(bsSingle)
                        << "KmmmmmmyyyyyymmmmmyyyyyymmKgggyyyyyygggggK.";
  QTest::newRow("right") << int(jsRight) << int(bsSingle)
                         << ".KgggggyyyyyyggKmmyyyyyymmmmmmyyyyyymmmmmmK";
  QTest::newRow("open, no border") << int(jsOpen) << int(bsNone)
                                   << ".ggggggyyyyyygggggyyyyyyggggggyyyyyygggggg.";
}

void ShadesTest::jumperRows() {
  QFETCH(int, state);
  QFETCH(int, border);
  QFETCH(QString, row9);
  TJumperLook look = Look(TJumperState(state));
  look.border = TBorderStyle(border);
  const QImage img = DrawJumper({43, 18}, look);
  QCOMPARE(RowLetters(img, 9, look), row9);
}

void ShadesTest::jumperPinsAndCorners() {
  const TJumperLook look = Look(jsLeft);
  const QImage img = DrawJumper({43, 18}, look);
  // The cap's top edge, black up to column 26; the board starts on row 1.
  QCOMPARE(RowLetters(img, 0, look), QString(27, u'K') + QString(16, u'.'));
  // Pin 3 fills rows 6 to 11 of its centre column.
  QString column;
  for (int y = 0; y < 18; ++y) column += RowLetters(img.copy(33, y, 1, 1), 0, look);
  QCOMPARE(column, QStringLiteral(".KggggyyyyyyggggK."));
  // The board's rounded corner leaves its corner pixel to the background.
  QCOMPARE(img.pixelColor(41, 1), look.background);
  QCOMPARE(img.pixelColor(41, 9), QColor(Qt::black));
  // Height 20: the radius bound round(18 / 4) is 4, half to even; a width of
  // 70 (pitch 15) lets it decide: pin 1 spans columns 12 to 19 of row 10.
  const QImage high = DrawJumper({70, 20}, Look(jsOpen));
  const TJumperLook open = Look(jsOpen);
  QCOMPARE(RowLetters(high, 10, open).mid(10, 12), QStringLiteral("ggyyyyyyyygg"));
}

void ShadesTest::jumperTurns_data() {
  QTest::addColumn<int>("orientation");
  QTest::addColumn<QSize>("size");
  QTest::addColumn<QList<int>>("pixels");
  // The work picture is 3 x 2 with pixel values 1 2 3 / 4 5 6; the expected
  // display pictures are listed row by row.
  QTest::newRow("up") << int(otUp) << QSize(3, 2) << QList<int>{1, 2, 3, 4, 5, 6};
  QTest::newRow("down") << int(otDown) << QSize(3, 2) << QList<int>{6, 5, 4, 3, 2, 1};
  QTest::newRow("left") << int(otLeft) << QSize(2, 3) << QList<int>{3, 6, 2, 5, 1, 4};
  QTest::newRow("right") << int(otRight) << QSize(2, 3) << QList<int>{4, 1, 5, 2, 6, 3};
}

void ShadesTest::jumperTurns() {
  QFETCH(int, orientation);
  QFETCH(QSize, size);
  QFETCH(QList<int>, pixels);
  QImage work(3, 2, QImage::Format_RGB32);
  for (int i = 0; i < 6; ++i) work.setPixel(i % 3, i / 3, qRgb(i + 1, 0, 0));
  const QImage shown = TurnJumper(work, TOrientationType(orientation));
  QCOMPARE(shown.size(), size);
  QList<int> got;
  for (int y = 0; y < size.height(); ++y)
    for (int x = 0; x < size.width(); ++x) got.append(qRed(shown.pixel(x, y)));
  QCOMPARE(got, pixels);
}

void ShadesTest::jumperClicks_data() {
  QTest::addColumn<bool>("allowOpen");
  QTest::addColumn<QList<int>>("states");
  QTest::newRow("open allowed") << true << QList<int>{jsLeft, jsRight, jsOpen, jsLeft};
  QTest::newRow("open refused") << false << QList<int>{jsRight, jsLeft, jsRight, jsLeft};
}

void ShadesTest::jumperClicks() {
  QFETCH(bool, allowOpen);
  QFETCH(QList<int>, states);
  QWidget window;
  auto* jumper = new TThreeJumper(&window);
  jumper->SetAllowOpen(allowOpen);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  // The click is reported after the cap has moved.
  QList<int> seen;
  connect(jumper, &TThreeJumper::Click, this, [&] { seen.append(jumper->JumperState()); });
  for (int i = 0; i < states.size(); ++i) QTest::mouseClick(jumper, Qt::LeftButton, {}, QPoint(20, 9));
  QCOMPARE(seen, states);
}

void ShadesTest::jumperStateRules() {
  QWidget window;
  auto* jumper = new TThreeJumper(&window);
  auto* sentinel = new TThreeJumper(&window);
  sentinel->move(0, 40);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  QCOMPARE(jumper->size(), QSize(43, 18));
  QCOMPARE(jumper->JumperState(), jsOpen);
  jumper->SetAllowOpen(false);  // open is no longer allowed: the cap moves left
  QCOMPARE(jumper->JumperState(), jsLeft);
  jumper->SetJumperState(jsOpen);
  QCOMPARE(jumper->JumperState(), jsLeft);
  // Setting the state it has repaints nothing: once a change of another
  // control in the window has been painted, this one still has no paint.
  PaintCount jumperPaints(jumper), sentinelPaints(sentinel);
  sentinel->SetJumperState(jsLeft);  // flushes the paints still pending
  QTRY_VERIFY(sentinelPaints.n > 0);
  jumperPaints.n = sentinelPaints.n = 0;
  jumper->SetJumperState(jsLeft);
  sentinel->SetJumperState(jsRight);
  QTRY_VERIFY(sentinelPaints.n > 0);
  QCOMPARE(jumperPaints.n, 0);
  jumper->SetJumperState(jsRight);
  QTRY_VERIFY(jumperPaints.n > 0);
  jumper->SetAllowOpen(true);
  jumper->SetJumperState(jsOpen);
  QCOMPARE(jumper->JumperState(), jsOpen);
}

void ShadesTest::jumperTurnsAfterFirstPaint() {
  QWidget window;
  window.resize(100, 100);
  auto* early = new TThreeJumper(&window);
  early->SetOrientation(otLeft);  // as a stored definition sets it: the size already fits
  early->resize(18, 43);
  auto* jumper = new TThreeJumper(&window);
  jumper->move(40, 0);
  jumper->SetJumperState(jsRight);
  PaintCount earlyPaints(early), paints(jumper);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  QTRY_VERIFY(earlyPaints.n > 0 && paints.n > 0);
  QCoreApplication::processEvents();  // a size exchange would be pending now
  QCOMPARE(early->size(), QSize(18, 43));

  const int before = paints.n;
  jumper->SetOrientation(otDown);
  QTRY_VERIFY(paints.n > before);
  QCoreApplication::processEvents();
  QCOMPARE(jumper->size(), QSize(43, 18));
  jumper->SetOrientation(otLeft);
  QTRY_COMPARE(jumper->size(), QSize(18, 43));
  // The drawing turned counter-clockwise: pin 1 at the bottom.
  TJumperLook look = Look(jsRight);
  look.background = QApplication::palette().color(QPalette::Button);
  const QImage expected = TurnJumper(DrawJumper({43, 18}, look), otLeft);
  QTRY_COMPARE(jumper->grab().toImage().convertToFormat(QImage::Format_RGB32), expected);
  QCOMPARE(expected.pixelColor(9, 32), look.pin);
}

void ShadesTest::jumperBackground() {
  // Inside an option panel the background is the panel's colour; elsewhere
  // the button face, whatever colour the parent has.
  QWidget window;
  window.resize(200, 100);
  QPalette red = window.palette();
  red.setColor(QPalette::Window, QColor(200, 0, 0));
  window.setPalette(red);
  auto* panel = new TRadioPanel(&window);
  QPalette teal = panel->palette();
  teal.setColor(QPalette::Window, QColor(10, 120, 130));
  panel->setPalette(teal);
  panel->show();
  auto* inPanel = new TThreeJumper(panel);
  auto* outside = new TThreeJumper(&window);
  outside->move(100, 0);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  QCOMPARE(inPanel->grab().toImage().pixelColor(0, 9), QColor(10, 120, 130));
  QCOMPARE(outside->grab().toImage().pixelColor(0, 9), QApplication::palette().color(QPalette::Button));
}

QTEST_MAIN(ShadesTest)
#include "shades_test.moc"
