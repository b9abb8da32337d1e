// Highlight circles on a board image: their shades, pointer enter and leave
// with injected pointer positions, groups, menu entries, popups and their
// layout, Previous and Next.
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

#include "highlight.h"
#include "popup.h"

using namespace setup;

namespace {

const QColor kPictureColour(40, 90, 160);

QImage Uniform(QSize size, QColor c) {
  QImage img(size, QImage::Format_RGB32);
  img.fill(c);
  return img;
}

// A main window with a menu (File, Help) and a board image with a plain
// picture, not centred, at (10, 10) of the client area.
struct Board {
  QMainWindow window;
  QMenuBar* bar = new QMenuBar(&window);
  TBoardImage* image = nullptr;

  Board() {
    window.setWindowTitle(QStringLiteral("Fixture"));
    window.setMenuBar(bar);
    bar->addMenu(QStringLiteral("&File"))->setObjectName("File1");
    bar->addMenu(QStringLiteral("&Help"))->setObjectName("Help1");
    auto* client = new QWidget;
    window.setCentralWidget(client);
    image = new TBoardImage(client);
    image->CenterOnForm = false;
    image->SetPicture(Uniform({300, 200}, kPictureColour));
    image->move(10, 10);
    image->Menu = bar;
    window.resize(500, 400);
  }

  TBoardHighlight* Add(QRect bounds, THighlightType type, const QString& title,
                       TRadioPanel* panel = nullptr) {
    auto* h = new TBoardHighlight(image);
    h->setGeometry(bounds);
    h->SetHighlightType(type);
    h->SetTitle(title);
    h->SetRadioPanel(panel);
    return h;
  }

  TRadioPanel* Panel(QRect bounds, const QString& line) {
    auto* p = new TRadioPanel(window.centralWidget());
    p->setGeometry(bounds);
    p->SetLines({line});
    return p;
  }

  // Shows the window and waits until every highlight has painted once.
  bool Show() {
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return false;
    return QTest::qWaitFor([&] {
      for (TBoardHighlight* h : image->Highlights())
        if (!h->Prepared()) return false;
      return true;
    });
  }

  QStringList TopCaptions() const {
    QStringList out;
    for (QAction* a : bar->actions()) out << a->text();
    return out;
  }

  QAction* Entry(const QString& top, const QString& sub) const {
    for (QAction* a : bar->actions())
      if (a->text() == top && a->menu() != nullptr)
        for (QAction* s : a->menu()->actions())
          if (s->text() == sub) return s;
    return nullptr;
  }
};

void Enter(TBoardHighlight* h) {
  const QPoint local(h->width() / 2, h->height() / 2);
  QCursor::setPos(h->mapToGlobal(local));
  QEnterEvent e(local, local, h->mapToGlobal(local));
  QCoreApplication::sendEvent(h, &e);
}

// The pointer leaves w for the given screen position.
void LeaveTo(QWidget* w, QPoint global) {
  QCursor::setPos(global);
  QEvent e(QEvent::Leave);
  QCoreApplication::sendEvent(w, &e);
}

QList<TPopupForm*> ShownPopups() {
  QList<TPopupForm*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* p = qobject_cast<TPopupForm*>(w); p != nullptr && p->isVisible()) out << p;
  return out;
}

// The shade's colours as drawn (the fourth byte does not show).
QImage Rgb(const QImage& img) {
  QImage out = img.convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < out.height(); ++y)
    for (int x = 0; x < out.width(); ++x) out.setPixel(x, y, out.pixel(x, y) | 0xFF000000u);
  return out;
}

QImage Expected(QSize size, THighlightType type, bool hover, float strength) {
  QImage img = Uniform(size, kPictureColour);
  BlendRing(img, size.width() - 1, size.height() - 1, hover, StyleOf(type).colour, strength);
  return Rgb(img);
}

}  // namespace

class HighlightTest : public QObject {
  Q_OBJECT
 private slots:
  void cleanup();
  void shadesFollowTheState();
  void enterAndLeaveWithThePointer();
  void clickPinsAndLeavingKeepsThePopup();
  void groupsShareOnePopup();
  void menuEntries();
  void menuNamesAndEmptyTitle();
  void menuEntryOpensAndCloses();
  void previousAndNext();
  void popupLayoutWithPanel();
  void popupWithoutPanelAndOnScreen();
  void setupStart();
  void radioPanelOfAnotherGroupIsRefused();
  void titleIdent_data();
  void titleIdent();
  void windowOfTheSameCaptionStopsThePopup();
};

void HighlightTest::cleanup() {
  // Popups are windows of their own; none may outlive its test.
  QTRY_VERIFY(ShownPopups().isEmpty());
}

void HighlightTest::shadesFollowTheState() {
  Board b;
  auto* h = b.Add({20, 20, 40, 30}, htSettings, "&Jumper");
  QVERIFY(b.Show());
  const THighlightStyle& s = StyleOf(htSettings);
  QCOMPARE(Rgb(h->CurrentShade()), Expected({40, 30}, htSettings, false, s.normal));
  QCOMPARE(Rgb(h->grab().toImage()), Expected({40, 30}, htSettings, false, s.normal));
  Enter(h);  // lit, and its popup shown and active
  QTRY_VERIFY(h->Lit() && h->PopupActive());
  QCOMPARE(Rgb(h->CurrentShade()), Expected({40, 30}, htSettings, true, s.hover));
  QTRY_COMPARE(Rgb(h->grab().toImage()), Expected({40, 30}, htSettings, true, s.hover));
  b.window.activateWindow();  // the popup is no longer the active window
  QTRY_VERIFY(!h->PopupActive());
  QCOMPARE(Rgb(h->CurrentShade()), Expected({40, 30}, htSettings, false, s.medium));
  h->Popup()->close();
  QVERIFY(!h->Lit());
}

void HighlightTest::enterAndLeaveWithThePointer() {
  Board b;
  auto* h = b.Add({20, 20, 40, 30}, htOptions, "&Plug", b.Panel({200, 300, 150, 40}, "a plug"));
  QVERIFY(b.Show());
  const QPoint outside = b.window.mapToGlobal(QPoint(450, 350));

  Enter(h);
  QVERIFY(h->Lit());
  QVERIFY(h->Popup() != nullptr && h->Popup()->isVisible());
  QVERIFY(!h->Pinned());
  // Leaving for elsewhere closes the popup and unlights the highlight.
  LeaveTo(h, outside);
  QVERIFY(!h->Popup()->isVisible());
  QVERIFY(!h->Lit());

  // Leaving into the popup pins the group and checks its menu entry...
  Enter(h);
  TPopupForm* popup = h->Popup();
  QVERIFY(popup->isVisible());
  LeaveTo(h, popup->pos() + QPoint(20, 20));
  QVERIFY(popup->isVisible());
  QVERIFY(h->Pinned());
  QVERIFY(popup->CloseOnLeave());
  QVERIFY(b.Entry("&Options", "&Plug")->isChecked());
  // ...and leaving the popup then closes it and unchecks the entry.
  LeaveTo(popup, outside);
  QVERIFY(!popup->isVisible());
  QVERIFY(!b.Entry("&Options", "&Plug")->isChecked());
  QVERIFY(!h->Lit());
  QVERIFY(!popup->CloseOnLeave());
}

void HighlightTest::clickPinsAndLeavingKeepsThePopup() {
  Board b;
  auto* h = b.Add({20, 20, 40, 30}, htSettings, "&Jumper");
  QVERIFY(b.Show());
  QSignalSpy clicked(h, &TBoardHighlight::Clicked);
  Enter(h);
  QTest::mouseClick(h, Qt::LeftButton, {}, QPoint(20, 15));
  QCOMPARE(clicked.count(), 1);
  QVERIFY(h->Pinned());
  QVERIFY(b.Entry("&Settings", "&Jumper")->isChecked());
  // Through the popup and out of it: it stays, as it is pinned and not
  // marked to close on leaving.
  LeaveTo(h, h->Popup()->pos() + QPoint(10, 10));
  LeaveTo(h->Popup(), b.window.mapToGlobal(QPoint(450, 350)));
  QVERIFY(h->Popup()->isVisible());
  QVERIFY(h->Lit());
  h->DoneClick();
  QVERIFY(!h->Popup()->isVisible());
  QVERIFY(!b.Entry("&Settings", "&Jumper")->isChecked());
}

void HighlightTest::groupsShareOnePopup() {
  Board b;
  auto* a1 = b.Add({20, 20, 30, 30}, htSettings, "&Pair");
  auto* a2 = b.Add({100, 20, 30, 30}, htSettings, "&Pair");
  auto* other = b.Add({180, 20, 30, 30}, htOptions, "&Pair");
  QVERIFY(b.Show());
  Enter(a2);
  QVERIFY(a1->Lit() && a2->Lit());
  QVERIFY(!other->Lit());
  QCOMPARE(ShownPopups().size(), 1);
  QVERIFY(a2->Popup() != nullptr);
  QVERIFY(a1->Popup() == nullptr);  // the member told in turn found the group's popup
  Enter(a1);                        // lit already: nothing, not even a second popup
  QCOMPARE(ShownPopups().size(), 1);
  // The same title of another kind is another group: its own popup and entry.
  Enter(other);
  QCOMPARE(ShownPopups().size(), 2);
  QVERIFY(b.Entry("&Settings", "&Pair") != nullptr);
  QVERIFY(b.Entry("&Options", "&Pair") != nullptr);
  int pairs = 0;
  for (QAction* top : b.bar->actions())
    if (top->menu() != nullptr)
      for (QAction* s : top->menu()->actions()) pairs += s->text() == "&Pair";
  QCOMPARE(pairs, 2);
  // The group's popup closing unlights every member.
  a2->Popup()->close();
  QVERIFY(!a1->Lit() && !a2->Lit());
  QVERIFY(other->Lit());
  other->Popup()->close();
}

void HighlightTest::menuEntries() {
  Board b;
  b.Add({10, 10, 20, 20}, htOptions, "&LED Light");
  b.Add({40, 10, 20, 20}, htCalibration, "&Offset");
  b.Add({70, 10, 20, 20}, htSettings, "&External Power");
  b.Add({100, 10, 20, 20}, htOptions, "&USB Connector");
  b.Add({130, 10, 20, 20}, htOptions, "&LED Light");  // same group: no second entry
  QVERIFY(b.Show());
  QCOMPARE(b.TopCaptions(),
           (QStringList{"&File", "&Settings", "&Calibration", "&Options", "&Help"}));
  QStringList options;
  for (QAction* a : b.bar->actions()[3]->menu()->actions()) options << a->text();
  QCOMPARE(options, (QStringList{"&LED Light", "&USB Connector"}));
  QCOMPARE(b.bar->actions()[1]->menu()->objectName(), QStringLiteral("Settings1"));
  QCOMPARE(b.bar->actions()[2]->menu()->objectName(), QStringLiteral("Calibration1"));
  QCOMPARE(b.bar->actions()[3]->menu()->objectName(), QStringLiteral("Options1"));
  QCOMPARE(b.Entry("&Settings", "&External Power")->objectName(), QStringLiteral("ExternalPower1"));
  QCOMPARE(b.Entry("&Options", "&LED Light")->objectName(), QStringLiteral("LEDLight1"));
}

void HighlightTest::menuNamesAndEmptyTitle() {
  Board b;
  QObject taken(&b.window);
  taken.setObjectName(QStringLiteral("ExternalPower1"));
  QObject takenTop(&b.window);
  takenTop.setObjectName(QStringLiteral("Options1"));
  b.Add({10, 10, 20, 20}, htSettings, "&External Power");
  b.Add({40, 10, 20, 20}, htOptions, QString());
  b.Add({70, 10, 20, 20}, htCalibration, "&68-pin Connector");
  QVERIFY(b.Show());
  QCOMPARE(b.Entry("&Settings", "&External Power")->objectName(), QStringLiteral("ExternalPower2"));
  QCOMPARE(b.Entry("&Calibration", "&68-pin Connector")->objectName(), QStringLiteral("pinConnector1"));
  // An empty title makes its kind's top-level entry, without a sub-entry.
  QCOMPARE(b.TopCaptions(), (QStringList{"&File", "&Settings", "&Calibration", "&Options", "&Help"}));
  QCOMPARE(b.bar->actions()[3]->menu()->objectName(), QStringLiteral("Options2"));
  QVERIFY(b.bar->actions()[3]->menu()->actions().isEmpty());
}

void HighlightTest::menuEntryOpensAndCloses() {
  Board b;
  auto* h = b.Add({20, 20, 40, 30}, htOptions, "&Plug");
  QVERIFY(b.Show());
  QAction* entry = b.Entry("&Options", "&Plug");
  entry->trigger();  // unchecked: open and pin
  QVERIFY(h->Popup() != nullptr && h->Popup()->isVisible());
  QVERIFY(h->Pinned());
  QVERIFY(entry->isChecked());
  QVERIFY(h->Lit());
  entry->trigger();  // checked: close
  QVERIFY(!h->Popup()->isVisible());
  QVERIFY(!entry->isChecked());
  QVERIFY(!h->Lit());
}

void HighlightTest::previousAndNext() {
  Board b;
  auto* a = b.Add({10, 10, 20, 20}, htOptions, "&A");
  auto* bb = b.Add({40, 10, 20, 20}, htOptions, "&B");
  auto* c = b.Add({70, 10, 20, 20}, htOptions, "&C");
  auto* single = b.Add({100, 10, 20, 20}, htSettings, "&Only");
  QVERIFY(b.Show());
  b.Entry("&Options", "&A")->trigger();
  QTest::mouseClick(a->Popup()->findChild<QPushButton*>("NextButton"), Qt::LeftButton);
  QVERIFY(!a->Popup()->isVisible());
  QVERIFY(bb->Popup()->isVisible() && bb->Pinned());
  QVERIFY(b.Entry("&Options", "&B")->isChecked());
  QVERIFY(!b.Entry("&Options", "&A")->isChecked());
  QTest::mouseClick(bb->Popup()->findChild<QPushButton*>("PreviousButton"), Qt::LeftButton);
  QTest::mouseClick(a->Popup()->findChild<QPushButton*>("PreviousButton"), Qt::LeftButton);
  QVERIFY(c->Popup()->isVisible() && c->Pinned());  // wrapped from the first to the last
  QTest::mouseClick(c->Popup()->findChild<QPushButton*>("NextButton"), Qt::LeftButton);
  QVERIFY(a->Popup()->isVisible() && !c->Popup()->isVisible());
  a->DoneClick();
  // Alone under its entry, Next closes the popup and opens it again, pinned.
  b.Entry("&Settings", "&Only")->trigger();
  single->NextClick();
  QVERIFY(single->Popup()->isVisible());
  QVERIFY(single->Pinned());
  QVERIFY(b.Entry("&Settings", "&Only")->isChecked());
  single->DoneClick();
}

void HighlightTest::popupLayoutWithPanel() {
  Board b;
  TRadioPanel* panel = b.Panel({-88, 136, 145, 9}, "LED indicates Power and Activity");
  QObjectList activated;
  panel->OnActivate = [&](QObject* sender) { activated << sender; };
  auto* h = b.Add({20, 20, 40, 30}, htOptions, "&LED Light", panel);
  QVERIFY(b.Show());
  Enter(h);
  TPopupForm* popup = h->Popup();
  QVERIFY(popup != nullptr);
  QTRY_COMPARE(activated, QObjectList{popup});  // the panel's handler, for the popup window
  QCOMPARE(popup->windowTitle(), QStringLiteral("LED Light"));
  QCOMPARE(Tag(popup), int(htOptions));
  // 145 x (9 + 58 + 51) at first, then widened to the least outer width.
  const QMargins frame = FrameMargins(popup);
  QCOMPARE(OuterSize(popup), QSize(194, std::max(122, 118 + frame.top() + frame.bottom())));
  const int cw = popup->width(), ch = popup->height();
  QCOMPARE(popup->findChild<QPushButton*>("PreviousButton")->geometry(), QRect(6, ch - 44, 58, 25));
  QCOMPARE(popup->findChild<QPushButton*>("NextButton")->geometry(), QRect((cw - 58) / 2, ch - 44, 58, 25));
  QCOMPARE(popup->findChild<QPushButton*>("DoneButton")->geometry(), QRect(cw - 64, ch - 44, 58, 25));
  auto* memo = popup->findChild<QPlainTextEdit*>("StatusMemo");
  QCOMPARE(memo->geometry(), QRect(6, ch - 44 - 6 - 58, cw - 12, 58));
  QCOMPARE(memo->toPlainText(), QStringLiteral("LED indicates Power and Activity"));
  QCOMPARE(popup->PopupStatus->geometry(), QRect(0, ch - 19, cw, 19));
  QCOMPARE(panel->parentWidget(), popup);
  QCOMPARE(panel->pos(), QPoint(0, 0));
  QVERIFY(panel->Hosted() && panel->isVisible());
  QCOMPARE(panel->StatusMemo(), memo);
  // Designed left of the window: the popup opens at the screen's left edge,
  // at the panel's designed top.
  QCOMPARE(popup->pos(), QPoint(0, 136));
  // Larger by the user: the buttons keep to their edges, the memo grows.
  popup->resize(cw + 40, ch + 30);
  QTRY_COMPARE(popup->findChild<QPushButton*>("DoneButton")->geometry(),
               QRect(cw + 40 - 64, ch + 30 - 44, 58, 25));
  QCOMPARE(memo->size(), QSize(cw + 40 - 12, 58 + 30));
  // Closed and shown again, it keeps the place and size the user gave it.
  popup->move(30, 40);
  const QRect kept = popup->geometry();
  popup->close();
  Enter(h);
  QCOMPARE(popup->geometry(), kept);
  QVERIFY(!h->Pinned());
  popup->close();
}

void HighlightTest::popupWithoutPanelAndOnScreen() {
  Board b;
  auto* bare = b.Add({20, 20, 40, 30}, htSettings, "&Bare");
  auto* right = b.Add({80, 20, 40, 30}, htOptions, "&Right", b.Panel({700, 700, 200, 30}, "far"));
  QVERIFY(b.Show());
  Enter(bare);
  TPopupForm* popup = bare->Popup();
  QCOMPARE(OuterSize(popup), QSize(194, 141));
  auto* memo = popup->findChild<QPlainTextEdit*>("StatusMemo");
  QCOMPARE(memo->height(), 58);
  QVERIFY(memo->toPlainText().isEmpty());
  // 38 pixels below the image, aligned with its left edge.
  QCOMPARE(popup->pos(), QPoint(b.image->x(), b.image->y() + b.image->height() + 38));
  popup->close();
  // Past the screen's right and bottom edges: moved back to end at them.
  Enter(right);
  const QSize screen = QGuiApplication::primaryScreen()->size();
  const QSize outer = OuterSize(right->Popup());
  QCOMPARE(right->Popup()->pos(), QPoint(screen.width() - outer.width(), screen.height() - outer.height()));
  right->Popup()->close();
}

void HighlightTest::setupStart() {
  Board b;
  auto* h = b.Add({20, 20, 40, 30}, htSettings, "&External Power");
  QVERIFY(b.Show());
  QEvent start(kSetupStartEvent);
  QCoreApplication::sendEvent(b.image, &start);  // no First: nothing happens
  QVERIFY(!h->Lit());
  QVERIFY(h->Popup() == nullptr);

  b.image->First = h;
  QSignalSpy clicked(h, &TBoardHighlight::Clicked);
  QCursor::setPos(b.window.mapToGlobal(QPoint(450, 350)));
  QCoreApplication::sendEvent(b.image, &start);
  QCOMPARE(clicked.count(), 1);
  QVERIFY(h->Popup() != nullptr && h->Popup()->isVisible());
  QVERIFY(h->Pinned());
  QVERIFY(b.Entry("&Settings", "&External Power")->isChecked());
  h->DoneClick();
}

void HighlightTest::radioPanelOfAnotherGroupIsRefused() {
  Board b;
  TRadioPanel* panel = b.Panel({0, 0, 100, 20}, "x");
  auto* holder = b.Add({10, 10, 20, 20}, htSettings, "&A", panel);
  auto* otherTitle = b.Add({40, 10, 20, 20}, htSettings, "&B", panel);
  auto* otherType = b.Add({70, 10, 20, 20}, htOptions, "&A", panel);
  auto* member = b.Add({100, 10, 20, 20}, htSettings, "&A", panel);
  QCOMPARE(holder->RadioPanel(), panel);
  QCOMPARE(otherTitle->RadioPanel(), nullptr);
  QCOMPARE(otherType->RadioPanel(), nullptr);
  QCOMPARE(member->RadioPanel(), panel);
  holder->SetRadioPanel(nullptr);
  QCOMPARE(holder->RadioPanel(), nullptr);
}

void HighlightTest::titleIdent_data() {
  QTest::addColumn<QString>("title");
  QTest::addColumn<QString>("ident");
  QTest::newRow("connector") << "&68-pin Connector" << "pinConnector";
  QTest::newRow("blank") << "&External Power" << "ExternalPower";
  QTest::newRow("identifier") << "Power_2" << "Power_2";
  QTest::newRow("underscore") << "_x y" << "_xy";
  QTest::newRow("empty") << "" << "";
  QTest::newRow("no letter") << "&12-3" << "";
}

void HighlightTest::titleIdent() {
  QFETCH(QString, title);
  QFETCH(QString, ident);
  QCOMPARE(IdentFromTitle(title), ident);
  TBoardHighlight h;
  h.SetTitle(title);
  QCOMPARE(h.TitleIdent(), ident);
  QCOMPARE(h.TitleCaption(), QString(title).remove(u'&'));
}

void HighlightTest::windowOfTheSameCaptionStopsThePopup() {
  // The main window's caption and Tag (0, the options kind): such a group
  // takes that window for its popup and makes none.
  Board b;
  auto* h = b.Add({20, 20, 40, 30}, htOptions, "&Fixture");
  auto* settings = b.Add({80, 20, 40, 30}, htSettings, "&Fixture");
  QVERIFY(b.Show());
  Enter(h);
  QVERIFY(h->Lit());
  QVERIFY(h->Popup() == nullptr);
  Enter(settings);
  QVERIFY(settings->Popup() != nullptr);
  settings->Popup()->close();
}

QTEST_MAIN(HighlightTest)
#include "highlight_test.moc"
