// The setup supporter: the help document and window, the support window, the
// card list over the port-I/O library and three simulated cards, the help
// timer and the calibration hooks.
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>
#include <QtTest>

#include <cmath>

#include "highlight.h"
#include "kelsim/portio.h"
#include "llkelport.h"
#include "richtext.h"
#include "supporter.h"

using namespace setup;

namespace {

// A main window with a File menu and a board image whose First highlight
// the help window's Start button opens.
struct Owner {
  QMainWindow window;
  QMenuBar* bar = new QMenuBar(&window);
  QMenu* file = nullptr;
  TBoardImage* image = nullptr;
  TBoardHighlight* first = nullptr;
  TSetupSupporter* sup = nullptr;

  // Builds the fixture the supporter attaches to: a File menu holding only "&Exit", a 200 × 100
  // board image placed at (0, 60) with one 40 × 30 highlight set as First, and a supporter with
  // fixed names. With the default settings, CardNameA and the Series suffix give the header
  // "Example Series Settings Program", which later tests compare.
  Owner() {
    window.setMenuBar(bar);
    file = bar->addMenu(QStringLiteral("&File"));
    file->addAction(QStringLiteral("&Exit"));
    window.setCentralWidget(new QWidget);
    image = new TBoardImage(window.centralWidget());
    image->CenterOnForm = false;
    QImage picture(200, 100, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    image->SetPicture(picture);
    image->move(0, 60);
    image->Menu = bar;
    first = new TBoardHighlight(image);
    first->setGeometry(10, 10, 40, 30);
    first->SetTitle(QStringLiteral("&External Power"));
    image->First = first;
    window.resize(400, 300);
    sup = new TSetupSupporter(&window);
    sup->CompanyName = QStringLiteral("Veltrane");
    sup->CardNameA = QStringLiteral("Example");
    sup->CardNameB = QStringLiteral("Other");
    sup->CallHow = QStringLiteral("at any hour");
  }

  // Returns whether the window was exposed, so tests that need real focus, timers or visibility
  // can fail early with QVERIFY.
  bool Show() {
    window.show();
    return QTest::qWaitForWindowExposed(&window);
  }

  // Lists the File menu's action texts in order, so a test can see whether the supporter put its
  // own entry before "&Exit".
  QStringList FileEntries() const {
    QStringList out;
    for (QAction* a : file->actions()) out << a->text();
    return out;
  }
};

// Walks every block's fragments and returns the format of the first fragment whose whole text
// equals `text`. A fragment ends wherever the format changes, so the words must form exactly one
// run. When nothing matches, it returns a default format, and the comparisons that follow fail
// instead of crashing.
QTextCharFormat FormatOf(const QTextDocument& doc, const QString& text) {
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
    for (auto it = b.begin(); !it.atEnd(); ++it)
      if (it.fragment().text() == text) return it.fragment().charFormat();
  return {};
}

// Answers the next message box with the given button, keeping its title and
// text; gives up after a deadline.
struct BoxAnswer : QObject {
  QString title, text;
  // Polls every 10 ms for a modal QMessageBox. A box's exec runs a nested event loop in which this
  // timer still fires, so the box can be answered while the code under test waits on it. After 20
  // s without a box, the polling stops. The timer is a child of this object, so it goes away when
  // the BoxAnswer leaves scope.
  BoxAnswer(QMessageBox::StandardButton button) {
    auto* timer = new QTimer(this);
    timer->start(10);
    deadline.start();
    connect(timer, &QTimer::timeout, this, [this, timer, button] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        title = box->windowTitle();
        text = box->text();
        box->button(button)->click();
        timer->stop();
      } else if (deadline.hasExpired(20000)) {
        timer->stop();
      }
    });
  }
  QElapsedTimer deadline;
};

}  // namespace

class SupporterTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void helpDocument_data();
  void helpDocument();
  void helpDocumentEscapesItsText();
  void helpScale_data();
  void helpScale();
  void supportWindows();
  void headerNames_data();
  void headerNames();
  void helpStartByEnterAndEscape();
  void cardList_data();
  void cardList();
  void calibrationPass();
  void calibrationFailures();

 private:
  // Holds the registry file the code under test is pointed at; QTemporaryDir deletes it when the
  // test object is destroyed.
  QTemporaryDir dir_;
};

// Runs once before all tests. The three simulated cards are what give cardList its indexes 0, 1
// and 2.
void SupporterTest::initTestCase() {
  // Three simulated cards for the port-I/O library, which lists them when it
  // is loaded; no registry of the machine's.
  for (uint16_t base : {0x300, 0x320, 0x340}) kelsim::portio::AddCard(0x0E50, base);
  qputenv("KEL_REGISTRY", dir_.filePath("registry.reg").toLocal8Bit());
  // Cleared so a value from the environment running the tests cannot change their outcome.
  unsetenv("KEL_POWER_ACTIONS");
}

void SupporterTest::helpDocument_data() {
  QTest::addColumn<bool>("multiPort");
  QTest::addColumn<bool>("cardList");
  QTest::newRow("plain") << false << false;
  QTest::newRow("multi-port") << true << false;
  QTest::newRow("card list") << false << true;
}

void SupporterTest::helpDocument() {
  QFETCH(bool, multiPort);
  QFETCH(bool, cardList);
  // The fields are company, card name, suffix, multi-port and card list. The title the document
  // should start with is their concatenation plus " Settings Program": "Veltrane" + " " +
  // "Example" + " Series" gives "Veltrane Example Series Settings Program".
  const QByteArray rtf = HelpDocument({"Veltrane", "Example", " Series", multiPort, cardList});
  QVERIFY(rtf.startsWith("{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1033"
                         "{\\fonttbl{\\f0\\fswiss\\fcharset0 Verdana;}}"));
  // The colour table has no empty first entry, so its four colours are the grey title, then
  // yellow, blue and red, in the order the circles below expect.
  QVERIFY(rtf.contains("{\\colortbl\\red64\\green64\\blue64;\\red255\\green255\\blue64;"
                       "\\red64\\green64\\blue255;\\red255\\green64\\blue64;}"));
  QVERIFY(rtf.endsWith('}'));
  QTextDocument doc;
  LoadRtf(doc, rtf);
  const QString text = doc.toPlainText();
  QVERIFY(text.startsWith("Veltrane Example Series Settings Program\n\n"));

  const QTextCharFormat title = FormatOf(doc, "Veltrane Example Series Settings Program");
  QCOMPARE(title.fontWeight(), int(QFont::Bold));
  QCOMPARE(title.fontPointSize(), 16.0);
  QCOMPARE(title.foreground().color(), QColor(64, 64, 64));
  QCOMPARE(title.fontFamilies().toStringList(), QStringList{"Verdana"});
  const struct {
    const char* words;
    QColor colour;
  } circles[] = {{"Yellow circles", QColor(255, 255, 64)},
                 {"Blue circles", QColor(64, 64, 255)},
                 {"Red circles", QColor(255, 64, 64)}};
  for (const auto& c : circles) {
    const QTextCharFormat f = FormatOf(doc, c.words);
    QCOMPARE(f.fontWeight(), int(QFont::Bold));
    QCOMPARE(f.fontPointSize(), 12.0);
    QCOMPARE(f.foreground().color(), c.colour);
  }
  // Each key word in the body takes the colour of its matching circle heading: setup is yellow,
  // features is blue, calibration is red.
  QCOMPARE(FormatOf(doc, "setup").foreground().color(), QColor(255, 255, 64));
  QCOMPARE(FormatOf(doc, "features").foreground().color(), QColor(64, 64, 255));
  QCOMPARE(FormatOf(doc, "calibration").foreground().color(), QColor(255, 64, 64));

  QCOMPARE(text.contains("Note:"), multiPort);
  if (multiPort) QCOMPARE(FormatOf(doc, "Note:").fontPointSize(), 16.0);
  QCOMPARE(text.contains("To see a list of Example cards installed"), cardList);
  QCOMPARE(text.contains("\"Display Example Cards Installed\""), cardList);
}

void SupporterTest::helpDocumentEscapesItsText() {
  // The braces and the backslash must come back literally, so the generator has to escape them.
  // The é exists in code page 1252 and survives, while the CJK character does not and is expected
  // as '?'. An empty suffix leaves "N Settings Program" with no Series.
  const QString company = QString::fromUtf8("Br{a}ce\\ Caf\u00e9 \u4e2d");
  QTextDocument doc;
  LoadRtf(doc, HelpDocument({company, "N", QString(), false, false}));
  QVERIFY(doc.toPlainText().startsWith(QString::fromUtf8("Br{a}ce\\ Caf\u00e9 ? N Settings Program\n")));
}

void SupporterTest::helpScale_data() {
  QTest::addColumn<QSize>("screen");
  QTest::addColumn<QSize>("client");
  // The expected sizes equal 305 × 138 scaled by screen width over 800, never below 1. For 1024,
  // 1.28 × 305 = 390.4 rounds to 390 and 1.28 × 138 = 176.64 rounds to 177. At 640 the factor
  // stays 1.
  QTest::newRow("1024 x 768") << QSize(1024, 768) << QSize(390, 177);
  QTest::newRow("800 x 600") << QSize(800, 600) << QSize(305, 138);
  QTest::newRow("1600 x 900") << QSize(1600, 900) << QSize(610, 276);
  QTest::newRow("640 x 480") << QSize(640, 480) << QSize(305, 138);
}

void SupporterTest::helpScale() {
  QFETCH(QSize, screen);
  QFETCH(QSize, client);
  const double s = HelpScale(screen);
  QCOMPARE(QSize(int(std::nearbyint(305 * s)), int(std::nearbyint(138 * s))), client);
}

void SupporterTest::supportWindows() {
  Owner o;
  QVERIFY(o.Show());
  o.sup->CreateSupportForms();
  // No card texts: no card list, no File entry.
  QVERIFY(o.sup->PCIForm() == nullptr);
  QCOMPARE(o.FileEntries(), QStringList{"&Exit"});
  QCOMPARE(o.sup->HeaderLabel()->text(), QStringLiteral("Example Series Settings Program"));
  QCOMPARE(o.sup->HeaderLabel()->font().pointSize(), 18);
  QVERIFY(o.sup->HeaderLabel()->font().bold());

  THelpForm* help = o.sup->HelpForm();
  QCOMPARE(help->windowTitle(), QStringLiteral("Instructions for Settings utility"));
  QCOMPARE(help->HelpLabel->text(), QStringLiteral("How to use this program"));
  QVERIFY(help->CloseButton == nullptr);
  // The offscreen screen (800 x 800) does not scale it.
  QCOMPARE(help->size(), QSize(305, 138));
  QCOMPARE(help->HelpRich->geometry(), QRect(0, 24, 305, 73));
  // The button is centred: (305 − 173) / 2 = 66. The rich text runs from y 24 down to 97, 8 pixels
  // above the button.
  QCOMPARE(help->StartButton->geometry(), QRect(66, 105, 173, 25));
  QVERIFY(help->HelpRich->isReadOnly());
  QCOMPARE(help->HelpRich->textCursor().position(), 0);
  QVERIFY(help->HelpRich->toPlainText().startsWith("Veltrane Example Series Settings Program"));
  QVERIFY(help->windowFlags() & Qt::WindowStaysOnTopHint);
  // The help window opens by itself a tick later.
  QVERIFY(!help->isVisible());
  // HelpPending is true until the delayed show happens; QTRY_VERIFY spins the event loop until it
  // does.
  QVERIFY(o.sup->HelpPending());
  QTRY_VERIFY(help->isVisible());
  QVERIFY(!o.sup->HelpPending());

  TTechForm* tech = o.sup->TechForm();
  QCOMPARE(tech->windowTitle(), QStringLiteral("Technical Support"));
  QCOMPARE(tech->size(), QSize(305, 122));
  QCOMPARE(tech->TechMemo->geometry(), QRect(0, 0, 305, 89));
  // The button is centred as well: (305 − 73) / 2 = 116, and it sits 25 + 8 pixels above the
  // bottom edge, under the 89-pixel memo.
  QCOMPARE(tech->CloseButton->geometry(), QRect(116, 97, 73, 25));
  // CompanyName and CallHow are placed in the first paragraph; the second names the company's
  // manual.
  const QStringList paragraphs = tech->TechMemo->toPlainText().split("\n\n");
  QCOMPARE(paragraphs.size(), 2);
  QVERIFY(paragraphs[0].endsWith("Veltrane stands ready to provide that help. You can call us at any "
                                 "hour for any of your product questions."));
  QVERIFY(paragraphs[1].contains("Veltrane product manual"));
  // Close hides it for the next showing; the window grows with its memo.
  tech->show();
  QVERIFY(QTest::qWaitForWindowExposed(tech));
  tech->resize(405, 222);
  // The layout follows the resize event, hence the QTRY. At 405 × 222 the memo is 222 − 33 = 189
  // high, and the button moves to x (405 − 73) / 2 = 166, y 197.
  QTRY_COMPARE(tech->TechMemo->size(), QSize(405, 189));
  QCOMPARE(tech->CloseButton->geometry(), QRect(166, 197, 73, 25));
  QTest::mouseClick(tech->CloseButton, Qt::LeftButton);
  QVERIFY(tech->isHidden());
  help->hide();
}

void SupporterTest::headerNames_data() {
  QTest::addColumn<bool>("useB");
  QTest::addColumn<bool>("series");
  QTest::addColumn<QString>("header");
  QTest::newRow("A, series") << false << true << "Example Series Settings Program";
  QTest::newRow("B, series") << true << true << "Other Series Settings Program";
  QTest::newRow("A, no series") << false << false << "Example Settings Program";
}

// UseCardNameB switches to CardNameB, and bSeries false drops " Series". The help text starts with
// the company followed by the same header.
void SupporterTest::headerNames() {
  QFETCH(bool, useB);
  QFETCH(bool, series);
  QFETCH(QString, header);
  Owner o;
  o.sup->UseCardNameB = useB;
  o.sup->bSeries = series;
  o.sup->CreateSupportForms();
  QCOMPARE(o.sup->HeaderLabel()->text(), header);
  QVERIFY(o.sup->HelpForm()->HelpRich->toPlainText().startsWith("Veltrane " + header));
}

void SupporterTest::helpStartByEnterAndEscape() {
  Owner o;
  QVERIFY(o.Show());
  o.sup->CreateSupportForms();
  THelpForm* help = o.sup->HelpForm();
  QTRY_VERIFY(help->isVisible());
  QSignalSpy clicked(o.first, &TBoardHighlight::Clicked);
  // Puts the pointer in the window's far corner, away from the board image and its highlight.
  QCursor::setPos(o.window.mapToGlobal(QPoint(390, 290)));
  // Both keys hide the help window and start the guide. The window is shown and activated again
  // before each press because the previous press hid it.
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
    help->show();
    help->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(help));
    QTest::keyClick(help, key);
    QVERIFY(help->isHidden());
  }
  // Each press started the guide: First's popup open and pinned.
  QCOMPARE(clicked.count(), 2);
  QVERIFY(o.first->Popup() != nullptr && o.first->Popup()->isVisible());
  QVERIFY(o.first->Pinned());
  o.first->DoneClick();
}

void SupporterTest::cardList_data() {
  QTest::addColumn<QStringList>("texts");
  QTest::addColumn<bool>("series");
  QTest::addColumn<QString>("memo");
  QTest::addColumn<QString>("header");
  // Empty card texts are left out of the memo ("A\nC"). When every text is empty, the memo and the
  // header both say that no card was found, with " Series" only when bSeries is set.
  QTest::newRow("one empty") << QStringList{"A", "", "C"} << true << "A\nC"
                             << "Example Series Settings Program";
  QTest::newRow("all empty") << QStringList{"", "", ""} << true << "No Card Found"
                             << "No Example Series Card Found";
  QTest::newRow("all empty, no series") << QStringList{"", "", ""} << false << "No Card Found"
                                        << "No Example Found";
}

void SupporterTest::cardList() {
  QFETCH(QStringList, texts);
  QFETCH(bool, series);
  QFETCH(QString, memo);
  QFETCH(QString, header);
  Owner o;
  QVERIFY(o.Show());
  o.sup->bSeries = series;
  QList<int> asked;
  // Records each index asked for and answers with that row's text; indexes past the list get an
  // empty string.
  o.sup->OnGetCardString = [&](QObject* sender, int32_t card) {
    // QCOMPARE returns from its enclosing function on failure, and this callback must return a
    // QString, so the check runs inside a void lambda called on the spot.
    [&] { QCOMPARE(sender, o.sup); }();
    asked << card;
    return card < texts.size() ? texts[card] : QString();
  };
  o.sup->CreateSupportForms();
  // The library found the three simulated cards.
  QVERIFY(llkelport::Ready());
  // Each of the three simulated cards is asked for exactly once, in index order.
  QCOMPARE(asked, (QList<int>{0, 1, 2}));
  TPCIForm* cards = o.sup->PCIForm();
  QVERIFY(cards != nullptr && cards->isVisible());
  QCOMPARE(cards->windowTitle(), QStringLiteral("Example Cards installed"));
  QCOMPARE(cards->PCIMemo->toPlainText(), memo);
  QCOMPARE(cards->size(), QSize(305, 122));
  QCOMPARE(cards->CloseButton->geometry(), QRect(115, 97, 73, 25));
  QCOMPARE(o.sup->HeaderLabel()->text(), header);
  QVERIFY(o.sup->HelpForm()->HelpRich->toPlainText().contains(
      "\"Display Example Cards Installed\""));
  // The File menu's new first entry shows the list again once closed.
  QCOMPARE(o.FileEntries(), (QStringList{"Display Example Cards Installed", "&Exit"}));
  // Activating this first entry reopens the closed list, as the trigger below checks.
  QCOMPARE(o.file->actions().first()->objectName(), QStringLiteral("DisplayPCI"));
  QTest::mouseClick(cards->CloseButton, Qt::LeftButton);
  QVERIFY(cards->isHidden());
  o.file->actions().first()->trigger();
  QVERIFY(cards->isVisible());
  cards->hide();
  // The help window still opens on its own tick when the card list is shown.
  QTRY_VERIFY(o.sup->HelpForm()->isVisible());
  o.sup->HelpForm()->hide();
}

void SupporterTest::calibrationPass() {
  Owner o;
  QListWidget list;
  QPushButton start(QStringLiteral("Stop"));
  QWidget hidden;
  hidden.show();
  // The third control is a widget the supporter hides while calibrating, as the check below
  // confirms.
  o.sup->AddChannelControls({&list, &start, &hidden});
  // Three channels give three list rows of the form "Channel n\treading n".
  o.sup->Channels = 3;
  int begun = 0;
  o.sup->SetOnBeginCalib([&](QObject*) { ++begun; });
  // itsAllBad is passed by reference; clearing it for channel 1 is what keeps the Total A/D
  // failure box from appearing.
  o.sup->OnGetCalibString = [](QObject*, uint8_t channel, bool& itsAllBad) {
    if (channel == 1) itsAllBad = false;  // one working channel is enough
    return QStringLiteral("reading %1").arg(channel);
  };
  o.sup->SetCalibrating(true);
  // The list is filled from the event loop after SetCalibrating returns, so the test waits for it.
  QTRY_VERIFY(begun > 0 && list.count() == 3);
  QCOMPARE(list.item(0)->text(), QStringLiteral("Channel 0\treading 0"));
  QCOMPARE(list.item(2)->text(), QStringLiteral("Channel 2\treading 2"));
  QVERIFY(hidden.isHidden());
  QVERIFY(o.sup->Calibrating());
  o.sup->SetCalibrating(false);
}

void SupporterTest::calibrationFailures() {
  Owner o;
  QListWidget list;
  QPushButton start(QStringLiteral("Stop"));
  // A null third control is accepted.
  o.sup->AddChannelControls({&list, &start, nullptr});
  int startClicks = 0;
  // Counts only clicks coming from the start button, so a handler wired to another sender would
  // leave the count at 0.
  o.sup->OnStartButtonClick = [&](QObject* sender) { startClicks += sender == &start; };
  // Every channel bad: Retry goes on calibrating, Cancel stops and hands the
  // Start button back.
  o.sup->OnGetCalibString = [](QObject*, uint8_t, bool&) { return QStringLiteral("no signal"); };
  {
    // Scoped so this answerer's timer stops before the next one starts; otherwise both could
    // answer the same box.
    BoxAnswer retry(QMessageBox::Retry);
    o.sup->SetCalibrating(true);
    QTRY_COMPARE(retry.title, QStringLiteral("Total A/D failure"));
    QVERIFY(retry.text.startsWith("Total A/D failure. The card may not be installed"));
    QVERIFY(o.sup->Calibrating());
  }
  {
    BoxAnswer cancel(QMessageBox::Cancel);
    // Waits for the box repeated after Retry; Cancel then ends calibration.
    QTRY_VERIFY(!cancel.title.isEmpty());
    QTRY_VERIFY(!o.sup->Calibrating());
  }
  // Cancel hands the button back: its "Stop" label becomes "Start", and its click reaches
  // OnStartButtonClick exactly once.
  QCOMPARE(start.text(), QStringLiteral("Start"));
  start.click();
  QCOMPARE(startClicks, 1);
  // No channel texts at all: told so, and stopped.
  o.sup->OnGetCalibString = nullptr;
  BoxAnswer ok(QMessageBox::Ok);
  o.sup->SetCalibrating(true);
  QTRY_COMPARE(ok.title, QStringLiteral("OnGetCalibString Not Assigned"));
  QCOMPARE(ok.text, QStringLiteral("Error: calibration begun, but OnGetCalibString isn't assigned."));
  QVERIFY(!o.sup->Calibrating());
}

QTEST_MAIN(SupporterTest)
#include "supporter_test.moc"
