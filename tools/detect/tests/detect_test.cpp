// The device-selection dialog against simulated boards: its rows, status
// sentence and selection for several boards, none, and boards past slot 7;
// Go and Redetect, also after an unplug and a replug; the start-up choice that skips it for the one accepted
// board; the shared texts of the tools.
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>

#include "detectform.h"
#include "toolkit.h"
#include "toolstest.h"

using namespace tools;
using namespace toolstest;

namespace {

const QString Choose = QStringLiteral("Select the device you want to work with and click Go.");
const QString None = QStringLiteral(
    "No compatible devices found; your device may not be installed, or may not be installed "
    "properly. Click Redetect to check again.");
const QString Empty = QStringLiteral("<no device at this index>");

QStringList Rows(const TDetectForm& form) {
  QStringList rows;
  for (int i = 0; i < form.DeviceList->count(); ++i) rows << form.DeviceList->item(i)->text();
  return rows;
}

QStringList EmptyRows(int from) {
  QStringList rows;
  for (int i = from; i < TDetectForm::Rows; ++i) rows << QString::number(i) + ": " + Empty;
  return rows;
}

int Selected(const TDetectForm& form) {
  const auto items = form.DeviceList->selectedItems();
  return items.isEmpty() ? -1 : form.DeviceList->row(items.front());
}

}  // namespace

class DetectTest : public QObject {
  Q_OBJECT
 private slots:
  void cleanup() { Unplugged(); }
  void rowsForSeveralBoards();
  void noBoard();
  void onlySlotsZeroToSevenAreListed();
  void trimsetSelectsTheFirstCompatibleRow();
  void theOneAcceptedBoardSkipsTheDialog();
  void theDialogChoosesOrEndsTheChoice();
  void redetectFollowsAnUnplugAndAReplug();
  void sharedTexts();
};

void DetectTest::rowsForSeveralBoards() {
  Plug(0x8040, {}, "Caf\u00e9 \u20ac 8040");  // Latin-1 passes, the euro sign does not
  Plug(0x8050);
  Plug(0x8141);
  Rescan();
  TDetectForm form(SampleDetect, nullptr);
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  QCOMPARE(form.windowTitle(), QStringLiteral("USB Device Selection"));
  QCOMPARE(form.GoButton->text(), QStringLiteral("Go"));
  QCOMPARE(form.DetectButton->text(), QStringLiteral("Redetect"));
  const QStringList want = QStringList{QStringLiteral("0: Caf\u00e9 ? 8040"),
                                       QStringLiteral("1: Board 8050 <not for this sample>"),
                                       QStringLiteral("2: Board 8141")} +
                           EmptyRows(3);
  QCOMPARE(Rows(form), want);
  QCOMPARE(form.StatusMemo->toPlainText(), Choose);
  QVERIFY(form.RowFlag(0) && !form.RowFlag(1) && form.RowFlag(2) && !form.RowFlag(3));
  QCOMPARE(Selected(form), 0);
  Grab(&form, QStringLiteral("detect_several.png"));

  QSignalSpy beeps(&form, &TDetectForm::Beeped);
  form.DeviceList->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
  QTest::mouseClick(form.GoButton, Qt::LeftButton);
  QCOMPARE(beeps.count(), 1);
  QVERIFY(form.isVisible());

  // After Redetect no row is selected, so Go beeps until one is.
  QTest::mouseClick(form.DetectButton, Qt::LeftButton);
  QCOMPARE(Rows(form), want);
  QCOMPARE(Selected(form), -1);
  QTest::mouseClick(form.GoButton, Qt::LeftButton);
  QCOMPARE(beeps.count(), 2);

  QTest::mouseClick(form.DeviceList->viewport(), Qt::LeftButton, {},
                    form.DeviceList->visualItemRect(form.DeviceList->item(2)).center());
  QCOMPARE(Selected(form), 2);
  QTest::mouseClick(form.GoButton, Qt::LeftButton);
  QCOMPARE(beeps.count(), 2);
  QCOMPARE(form.result(), int(QDialog::Accepted));
  QCOMPARE(form.ChosenIndex, 2);
}

void DetectTest::noBoard() {
  TDetectForm form(SampleDetect, nullptr);
  QCOMPARE(Rows(form), EmptyRows(0));
  QCOMPARE(form.StatusMemo->toPlainText(), None);
  QCOMPARE(Selected(form), 0);  // row 0, though nothing is there
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  Grab(&form, QStringLiteral("detect_none.png"));
  QSignalSpy beeps(&form, &TDetectForm::Beeped);
  QTest::mouseClick(form.GoButton, Qt::LeftButton);
  QCOMPARE(beeps.count(), 1);
  QVERIFY(form.isVisible());
}

// Eight boards the samples refuse fill slots 0-7; the accepted one in slot 8
// is never offered.
void DetectTest::onlySlotsZeroToSevenAreListed() {
  for (int i = 0; i < 8; ++i) Plug(0x8050);
  Plug(0x8040);
  Rescan();
  TDetectForm form(SampleDetect, nullptr);
  QCOMPARE(form.DeviceList->count(), 8);
  QCOMPARE(form.DeviceList->item(7)->text(), QStringLiteral("7: Board 8050 <not for this sample>"));
  QCOMPARE(form.StatusMemo->toPlainText(), None);
}

void DetectTest::trimsetSelectsTheFirstCompatibleRow() {
  Plug(0x8001);
  Plug(0x8050);
  Plug(0x8040);
  Rescan();
  TDetectForm form(TrimsetDetect, nullptr);
  QCOMPARE(form.windowTitle(), QStringLiteral("Device Selection"));
  QCOMPARE(form.DeviceList->item(0)->text(), QStringLiteral("0: Board 8001 <not for this sample>"));
  QCOMPARE(form.DeviceList->item(1)->text(), QStringLiteral("1: Board 8050"));
  QCOMPARE(Selected(form), 1);
  form.DeviceList->setCurrentRow(2, QItemSelectionModel::ClearAndSelect);
  QTest::mouseClick(form.DetectButton, Qt::LeftButton);
  QCOMPARE(Selected(form), 1);  // again at every detection
}

void DetectTest::theOneAcceptedBoardSkipsTheDialog() {
  Plug(0x815F);
  Rescan();
  TModalWatcher watcher([](QWidget* w) { w->close(); });
  QCOMPARE(ChooseDevice(SampleDetect, nullptr), std::optional<int32_t>(-3));
  QCOMPARE(watcher.Seen(), 0);
}

// Several boards, or one the tool refuses: the dialog. Go on a compatible
// row gives its slot; closing the dialog gives nothing.
void DetectTest::theDialogChoosesOrEndsTheChoice() {
  Plug(0x8050);
  Rescan();
  QStringList shown;
  {
    TModalWatcher watcher([&](QWidget* w) {
      auto* form = qobject_cast<TDetectForm*>(w);
      QVERIFY(form != nullptr);
      shown = Rows(*form);
      form->close();
    });
    QCOMPARE(ChooseDevice(SampleDetect, nullptr), std::nullopt);
    QCOMPARE(watcher.Seen(), 1);
  }
  QCOMPARE(shown.front(), QStringLiteral("0: Board 8050 <not for this sample>"));

  Plug(0x8044);
  Plug(0x8040);
  Rescan();
  TModalWatcher watcher([&](QWidget* w) {
    auto* form = qobject_cast<TDetectForm*>(w);
    QVERIFY(form != nullptr);
    form->DeviceList->setCurrentRow(2, QItemSelectionModel::ClearAndSelect);
    form->GoButton->click();
  });
  QCOMPARE(ChooseDevice(SampleDetect, nullptr), std::optional<int32_t>(2));
  QCOMPARE(watcher.Seen(), 1);
}

// Redetect after an unplug empties the board's row; after the replug the
// board shows again, in a slot whose calls reach it. Unplugged and plugged
// back between two detections, it shows in the next free slot, as its old
// one is let go only then.
void DetectTest::redetectFollowsAnUnplugAndAReplug() {
  Plug(0x8040);
  BoardPtr board = Plug(0x8041);
  Rescan();
  TDetectForm form(SampleDetect, nullptr);
  const QString first = QStringLiteral("0: Board 8040");
  QCOMPARE(Rows(form).mid(0, 2), (QStringList{first, QStringLiteral("1: Board 8041")}));
  auto& bus = kelsim::Bus::Instance();
  const auto redetectShows = [&](int slot) {
    QTest::mouseClick(form.DetectButton, Qt::LeftButton);
    QStringList want = QStringList{first} + EmptyRows(1);
    if (slot > 0) want[slot] = QString::number(slot) + QStringLiteral(": Board 8041");
    QCOMPARE(Rows(form), want);
    if (slot == 0) return;
    QVERIFY(form.RowFlag(slot));
    uint32_t size = 1;
    uint8_t byte0 = 0;
    QCOMPARE(GenericVendorRead(uint32_t(slot), 0xA2, 0, 0, &size, &byte0), 0u);
  };
  bus.Unplug(board);
  redetectShows(0);
  QVERIFY(!QTest::currentTestFailed() && bus.Replug(board));
  redetectShows(1);
  bus.Unplug(board);
  QVERIFY(!QTest::currentTestFailed() && bus.Replug(board));
  redetectShows(2);
  QVERIFY(!QTest::currentTestFailed());
  form.DeviceList->setCurrentRow(2, QItemSelectionModel::ClearAndSelect);
  form.GoButton->click();
  QCOMPARE(form.ChosenIndex, 2);
}

void DetectTest::sharedTexts() {
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  QCOMPARE(ErrorText(1617), QStringLiteral("Error 1617"));
  // Exact halves go to the even digit; the point stays a point.
  QCOMPARE(Fixed(0.03125, 4), QStringLiteral("0.0312"));
  QCOMPARE(Fixed(0.09375, 4), QStringLiteral("0.0938"));
  QCOMPARE(Fixed(-10.0, 3), QStringLiteral("-10.000"));
  QCOMPARE(Fixed(65535.0 / 65536 * 10, 3), QStringLiteral("10.000"));
  QCOMPARE(Fixed(2.5, 4), QStringLiteral("2.5000"));
  struct Case {
    double volts;
    int position;
  };
  for (const Case& c : {Case{0.0005, 0}, Case{0.0015, 2}, Case{-0.0015, -2}, Case{-10.0, -10000},
                        Case{9.99984741210937500, 10000}, Case{1e300, 1000000}}) {
    QCOMPARE(MilliVolts(c.volts), c.position);
  }
  QLocale::setDefault(QLocale::c());
}

QTEST_MAIN(DetectTest)
#include "detect_test.moc"
