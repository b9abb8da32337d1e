/*
 * Tests the start-up behaviour that both sample windows share. Each test builds its form through
 * newForm_ with one board plugged. It checks that the form starts on the only board (-3), the
 * default texts, the calibration list and the display-only bars. It also checks that Go and Stop
 * pass the keyboard focus to each other.
 */
#include "samplestart.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

namespace toolstest {

namespace {

// The calibration choice: the list that is not the range list.
QComboBox* Calibration(const tools::TSampleForm& form) {
  // The calibration combo is protected, so it is found among the children as the first combo that
  // is not RangeCombo; a third combo box on the form could be returned instead.
  for (QComboBox* list : form.findChildren<QComboBox*>())
    if (list != form.RangeCombo) return list;
  return nullptr;
}

}  // namespace

void TSampleStartTest::cleanup() { Unplugged(); }

void TSampleStartTest::startsOnTheOnlyBoard() {
  BoardPtr board = Plug(0x8040);
  Rescan();
  board->ClearLog();
  TBoxCloser boxes;
  const std::unique_ptr<tools::TSampleForm> form = newForm_();
  QVERIFY(!form->Terminated());
  QCOMPARE(form->DeviceIndex(), -3);
  QCOMPARE(form->Label1->text(), QStringLiteral("Analog Range"));
  QCOMPARE(form->DiffCheck->text(), QStringLiteral("Differential"));
  QCOMPARE(form->CalLabel->text(), QStringLiteral("Calib. File"));
  QCOMPARE(form->GoButton->text(), QStringLiteral("Go"));
  QCOMPARE(form->StopButton->text(), QStringLiteral("Stop"));
  // Neither button has been disabled yet, so both are enabled.
  QVERIFY(form->GoButton->isEnabled() && form->StopButton->isEnabled());
  QComboBox* calibration = Calibration(*form);
  QVERIFY(calibration != nullptr);
  QVERIFY(calibration->isEditable() && !calibration->isHidden());
  QCOMPARE(calibration->currentText(), QStringLiteral(":AUTO:"));
  QCOMPARE(calibration->itemText(0), QStringLiteral(":AUTO:"));
  QCOMPARE(calibration->itemText(1), QStringLiteral(":NONE:"));
  QCOMPARE(calibration->toolTip(),
           QStringLiteral("Enter the path to a calibration file, or :AUTO: to autocalibrate."));
  // CountBar disables each bar because it only displays values, and sets ticks every 1000 on both
  // sides.
  QVERIFY(!form->CountTrack[3]->isEnabled());
  QCOMPARE(form->CountTrack[3]->tickInterval(), 1000);
  QCOMPARE(form->CountTrack[3]->tickPosition(), QSlider::TicksBothSides);
  OwnStart(*form, board);
  QCOMPARE(boxes.boxes.size(), 0);
}

// A mouse press on Go leaves the focus on Stop, one on Stop leaves it on Go,
// so that Space (or Return) goes on from there: Go, then Stop.
void TSampleStartTest::goAndStopHandOnTheFocus() {
  Plug(0x8040);
  Rescan();
  TBoxCloser boxes;
  const std::unique_ptr<tools::TSampleForm> form = newForm_();
  form->show();
  form->activateWindow();
  // The window must be active so that the clicks and the Space key below reach its buttons.
  QVERIFY(QTest::qWaitForWindowActive(form.get()));
  const auto running = [&] { return !form->GoButton->isEnabled() && form->StopButton->isEnabled(); };
  QTest::mouseClick(form->GoButton, Qt::LeftButton);
  QVERIFY(running());
  // The click gave Go the focus, so SetControls(true) moves the focus to Stop.
  QCOMPARE(QApplication::focusWidget(), form->StopButton);
  QTest::mouseClick(form->StopButton, Qt::LeftButton);
  QVERIFY(!running());
  QCOMPARE(QApplication::focusWidget(), form->GoButton);

  // Space clicks whichever button has the focus, so the Go, Stop order continues from the
  // keyboard.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  QVERIFY(running());
  QCOMPARE(QApplication::focusWidget(), form->StopButton);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  QVERIFY(!running());
  QCOMPARE(QApplication::focusWidget(), form->GoButton);
  QCOMPARE(boxes.boxes.size(), 0);
}

}  // namespace toolstest
