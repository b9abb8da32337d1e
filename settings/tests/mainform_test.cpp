// The main window as the program shows it: the help at start, the Start
// button, the menus, the power jumper and its radio buttons, Previous and
// Next through the options; the committed board picture; window grabs.
#include <dlfcn.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include "boarddrawing.h"
#include "jpeg.h"
#include "layout.h"
#include "llkelport.h"
#include "mainform.h"

using namespace setup;

namespace {

QStringList Captions(const QList<QAction*>& actions) {
  QStringList out;
  for (QAction* a : actions) out << a->text();
  return out;
}

QAction* Entry(QMenuBar* bar, const QString& top, const QString& sub) {
  for (QAction* a : bar->actions())
    if (a->text() == top && a->menu() != nullptr)
      for (QAction* s : a->menu()->actions())
        if (s->text() == sub) return s;
  return nullptr;
}

void Grab(QWidget* w, const QString& name) {
  const QString dir = qEnvironmentVariable("KEL_GRAB_DIR");
  if (!dir.isEmpty()) QVERIFY(w->grab().save(QDir(dir).filePath(name)));
}

QByteArray CommittedPicture() {
  QFile file(QStringLiteral(SETTINGS_PICTURE));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The first frame marker after the start of image: 0xC0 is baseline.
int FrameMarker(const QByteArray& jpeg) {
  for (qsizetype i = 2; i + 3 < jpeg.size();) {
    if (uchar(jpeg[i]) != 0xFF) return -1;
    const int marker = uchar(jpeg[i + 1]);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
      return marker;
    i += 2 + (uchar(jpeg[i + 2]) << 8 | uchar(jpeg[i + 3]));
  }
  return -1;
}

}  // namespace

class MainFormTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void cleanupTestCase();
  void startsWithTheHelp();
  void startPinsThePowerJumper();
  void theSupportTextsReadAsTheProducts();
  void menus();
  void powerJumperAndRadios();
  void previousAndNextThroughTheOptions();
  void thePictureIsTheGeneratorsDrawing();
  void damagedPicturesAreRefused();

 private:
  TMainForm* form_ = nullptr;
};

void MainFormTest::initTestCase() {
  QApplication::setFont(FormFont());  // as the program starts
  form_ = new TMainForm;
  form_->showMaximized();
  QVERIFY(QTest::qWaitForWindowExposed(form_));
  QTRY_VERIFY(form_->SetSup->HelpForm() != nullptr && form_->SetSup->HelpForm()->isVisible());
  QTRY_VERIFY(form_->MainConnHighlight->Prepared());
}

void MainFormTest::cleanupTestCase() { delete form_; }

void MainFormTest::startsWithTheHelp() {
  THelpForm* help = form_->SetSup->HelpForm();
  QCOMPARE(form_->windowTitle(), QStringLiteral("Setup"));
  QCOMPARE(form_->SetSup->HeaderLabel()->text(), QStringLiteral("Quorvel USB Series Settings Program"));
  // The sub-heading sits under the header, both along the top edge.
  QCOMPARE(form_->SubHeadLabel->y(), form_->SetSup->HeaderLabel()->height());
  QCOMPARE(form_->SubHeadLabel->width(), form_->Client->width());
  // The board image is centred on the window, frame included.
  const QSize outer = OuterSize(form_);
  QTRY_COMPARE(form_->BoardImage1->pos(),
               QPoint((outer.width() - 600) / 2, (outer.height() - 510) / 2));
  Grab(form_, QStringLiteral("settings_main_with_help.png"));
  Grab(help, QStringLiteral("settings_help.png"));
  const QString text = help->HelpRich->toPlainText();
  QVERIFY(text.startsWith("Veltrane Quorvel USB Series Settings Program"));
  QTest::mouseClick(help, Qt::LeftButton);  // nothing but Start or close hides it
  help->close();
  QVERIFY(help->isHidden());
  // Opened once by itself; the menu shows it again with the same text.
  QVERIFY(!form_->SetSup->HelpPending());  // the timer shows it only while pending
  QVERIFY(!form_->SetSup->Calibrating());
  form_->Howtousethisprogram1->trigger();
  QVERIFY(help->isVisible());
  QCOMPARE(help->HelpRich->toPlainText(), text);
  form_->TechnicalSupport1->trigger();
  QVERIFY(form_->SetSup->TechForm()->isVisible());
  form_->SetSup->TechForm()->hide();
}

void MainFormTest::startPinsThePowerJumper() {
  THelpForm* help = form_->SetSup->HelpForm();
  if (help->isHidden()) form_->Howtousethisprogram1->trigger();
  QCursor::setPos(0, 0);
  QTest::mouseClick(help->StartButton, Qt::LeftButton);
  QVERIFY(help->isHidden());
  TPopupForm* popup = form_->PowerHighlight->Popup();
  QVERIFY(popup != nullptr && popup->isVisible());
  QVERIFY(form_->PowerHighlight->Pinned());
  QVERIFY(Entry(form_->MainMenu1, "&Settings", "&External Power")->isChecked());
  QCOMPARE(popup->windowTitle(), QStringLiteral("External Power"));
  QCOMPARE(form_->PowerPanel->parentWidget(), popup);
  // 336 wide; 113 + 58 + 51 high, at the panel's designed place.
  QCOMPARE(popup->size(), QSize(336, 222));
  QCOMPARE(popup->pos(), QPoint(289, 480) + form_->BoardImage1->pos() - form_->BoardImage1->FirstPaintPos());
  QTRY_VERIFY(form_->PowerHighlight->PopupActive());
  Grab(form_, QStringLiteral("settings_main.png"));
  Grab(popup, QStringLiteral("settings_power_popup.png"));
  popup->close();
  QVERIFY(!Entry(form_->MainMenu1, "&Settings", "&External Power")->isChecked());
}

// What the header, the help and the support window tell a user names the
// product and a support line; nothing in them is a stand-in to be filled in
// later, and the number is one kept for fiction.
void MainFormTest::theSupportTextsReadAsTheProducts() {
  form_->TechnicalSupport1->trigger();
  TTechForm* tech = form_->SetSup->TechForm();
  QVERIFY(tech->isVisible());
  const QString support = tech->TechMemo->toPlainText();
  const QStringList texts{form_->SetSup->HeaderLabel()->text(),
                          form_->SetSup->HelpForm()->HelpRich->toPlainText(), support};
  const QRegularExpression unfinished(QStringLiteral(R"(placeholder|example)"),
                                      QRegularExpression::CaseInsensitiveOption);
  for (const QString& text : texts)
    QVERIFY2(!unfinished.match(text).hasMatch(), qPrintable(text));
  const QRegularExpression call(
      QStringLiteral(R"(You can call us .+ 555-01\d\d for any of your product questions\.)"));
  QVERIFY2(call.match(support).hasMatch(), qPrintable(support));
  Grab(tech, QStringLiteral("settings_support.png"));
  tech->hide();
}

void MainFormTest::menus() {
  QCOMPARE(Captions(form_->MainMenu1->actions()),
           (QStringList{"&File", "&Settings", "&Options", "&Help"}));
  QCOMPARE(Captions(form_->File1->actions()), QStringList{"&Exit"});  // no card list
  QCOMPARE(Captions(form_->MainMenu1->actions()[1]->menu()->actions()), QStringList{"&External Power"});
  QCOMPARE(Captions(form_->MainMenu1->actions()[2]->menu()->actions()),
           (QStringList{"&USB Connector", "&DC Power", "&LED Light", "&Sub USB Connector",
                        "&68-pin Connector"}));
  QCOMPARE(Captions(form_->Help1->actions()),
           (QStringList{"H&ow to use this program", "&Technical Support"}));
  // The program never loads the port-I/O library.
  QVERIFY(!llkelport::Ready());
  QVERIFY(form_->SetSup->PCIForm() == nullptr);
  const QString library = QCoreApplication::applicationDirPath() + "/libkelport.so";
  QVERIFY(dlopen(library.toLocal8Bit().constData(), RTLD_NOW | RTLD_NOLOAD) == nullptr);
}

void MainFormTest::powerJumperAndRadios() {
  TThreeJumper* jumper = form_->BusPowerJumper;
  QCOMPARE(jumper->JumperState(), jsRight);
  QVERIFY(form_->BusPowerRadio->isChecked());
  Entry(form_->MainMenu1, "&Settings", "&External Power")->trigger();
  QVERIFY(jumper->isVisible());
  QTest::mouseClick(form_->ExtPowerRadio, Qt::LeftButton);
  QCOMPARE(jumper->JumperState(), jsLeft);
  QTest::mouseClick(form_->BusPowerRadio, Qt::LeftButton);
  QCOMPARE(jumper->JumperState(), jsRight);
  // From the right pair a click opens the cap, and the radio buttons move it
  // to the left pair at once; the next click takes it back to the right.
  QTest::mouseClick(jumper, Qt::LeftButton, {}, QPoint(20, 9));
  QCOMPARE(jumper->JumperState(), jsLeft);
  QVERIFY(form_->ExtPowerRadio->isChecked());
  QTest::mouseClick(jumper, Qt::LeftButton, {}, QPoint(20, 9));
  QCOMPARE(jumper->JumperState(), jsRight);
  QVERIFY(form_->BusPowerRadio->isChecked());
  form_->PowerHighlight->Popup()->close();
}

void MainFormTest::previousAndNextThroughTheOptions() {
  Entry(form_->MainMenu1, "&Options", "&68-pin Connector")->trigger();
  QVERIFY(form_->MainConnHighlight->Popup()->isVisible());
  form_->MainConnHighlight->NextClick();
  QVERIFY(!form_->MainConnHighlight->Popup()->isVisible());
  QVERIFY(form_->USBHighlight->Popup()->isVisible() && form_->USBHighlight->Pinned());
  QVERIFY(Entry(form_->MainMenu1, "&Options", "&USB Connector")->isChecked());
  form_->USBHighlight->PreviousClick();
  QVERIFY(form_->MainConnHighlight->Popup()->isVisible());
  QVERIFY(!form_->USBHighlight->Popup()->isVisible());
  // A panel designed left of the window opens its popup at the screen's edge.
  form_->MainConnHighlight->PreviousClick();
  QVERIFY(form_->SubUSBHighlight->Popup()->isVisible());
  form_->SubUSBHighlight->PreviousClick();
  form_->LedHighlight->PreviousClick();
  QVERIFY(form_->DCINHighlight->Popup()->isVisible());
  form_->DCINHighlight->PreviousClick();
  QCOMPARE(form_->USBHighlight->Popup()->x(), 0);
  form_->USBHighlight->DoneClick();
  // Alone under "&Settings": Next reopens the same popup, pinned.
  Entry(form_->MainMenu1, "&Settings", "&External Power")->trigger();
  form_->PowerHighlight->NextClick();
  QVERIFY(form_->PowerHighlight->Popup()->isVisible());
  QVERIFY(form_->PowerHighlight->Pinned());
  form_->PowerHighlight->DoneClick();
}

void MainFormTest::thePictureIsTheGeneratorsDrawing() {
  const QByteArray jpeg = CommittedPicture();
  QCOMPARE(FrameMarker(jpeg), 0xC0);
  QCOMPARE(uchar(jpeg[jpeg.indexOf("\xFF\xC0") + 9]), uchar(3));  // three components
  const QImage picture = DecodeJpeg(jpeg);
  QCOMPARE(picture.size(), QSize(600, 510));
  QCOMPARE(BoardPicture(), picture);  // what the program carries
  // The committed file is the generator's current drawing, up to the loss of
  // the compression.
  const QImage drawn = DrawBoard().convertToFormat(QImage::Format_RGB888);
  double total = 0;
  for (int y = 0; y < 510; ++y) {
    const uchar* a = picture.constScanLine(y);
    const uchar* b = drawn.constScanLine(y);
    for (int x = 0; x < 600 * 3; ++x) total += std::abs(int(a[x]) - int(b[x]));
  }
  QVERIFY2(total / (600 * 510 * 3) < 2.0, qPrintable(QString::number(total / (600 * 510 * 3))));
  // A part lies under each highlight: its centre is not bare board.
  const QColor mask(24, 104, 62);
  for (const layout::TSpot& s : {layout::kPowerJumper, layout::kUSB, layout::kDCIn, layout::kLed,
                                 layout::kSubUSB, layout::kMainConn}) {
    const QColor c = drawn.pixelColor(s.left + s.width / 2, s.top + s.height / 2);
    QVERIFY2(std::abs(c.red() - mask.red()) + std::abs(c.green() - mask.green()) +
                     std::abs(c.blue() - mask.blue()) > 60,
             qPrintable(QStringLiteral("spot at %1,%2").arg(s.left).arg(s.top)));
  }
}

void MainFormTest::damagedPicturesAreRefused() {
  const QByteArray jpeg = CommittedPicture();
  QVERIFY(DecodeJpeg(jpeg.left(jpeg.size() / 2)).isNull());
  QVERIFY(DecodeJpeg(jpeg.left(100)).isNull());
  QVERIFY(DecodeJpeg(QByteArray("not a picture")).isNull());
  QVERIFY(DecodeJpeg(QByteArray()).isNull());
  // A header claiming a picture larger than allowed is refused before any
  // pixel is decoded.
  QByteArray huge = jpeg;
  const qsizetype sof = huge.indexOf("\xFF\xC0");
  huge[sof + 5] = char(0x7F);  // height 0x7Fxx
  huge[sof + 7] = char(0x7F);  // width 0x7Fxx
  QVERIFY(DecodeJpeg(huge).isNull());
}

QTEST_MAIN(MainFormTest)
#include "mainform_test.moc"
