// The uninstaller's window as a user meets it, on the offscreen platform:
// message boxes are answered as they appear, and grabs of the window go to
// KEL_GRAB_DIR.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <sys/stat.h>

#include "deinstform.h"
#include "sandbox.h"
#include "spinner.h"

using uninstall::TDeInstForm;
using uninstall::TSpinner;
using uninstall::test::Sandbox;

namespace {

const std::string kPackages = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Installed Packages";
const std::string kInf = "HKEY_LOCAL_MACHINE\\Software\\Veltrane\\INF";
const std::string kProduct =
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Veltrane Data "
    "Acquisition";

// Snapshot of one message box taken just before it is answered; formVisible records whether the
// window was still showing at that moment, which the tests use to check that the window outlives
// the completion box.
struct SeenBox {
  QString title, text;
  QMessageBox::Icon icon;
  QMessageBox::StandardButtons buttons;
  bool formVisible;
};

// Answers each message box as it appears, in order, and records it. A box
// with no answer left is closed with Escape, so a test never hangs on one.
class BoxAnswerer : public QObject {
 public:
  // The timer polls every 5 ms and keeps firing while a modal box runs its own event loop, so a
  // box is found and answered while the form's call that raised it is still blocked.
  BoxAnswerer(QWidget* form, std::vector<QMessageBox::StandardButton> answers)
      : form_(form), answers_(std::move(answers)) {
    connect(&timer_, &QTimer::timeout, this, &BoxAnswerer::poll);
    timer_.start(5);
  }
  // Boxes are added in the order they appeared. onAnswer is called after each box has been
  // answered, from inside the poll, so a test can react at an exact point in a run.
  std::vector<SeenBox> seen;
  std::function<void(const SeenBox&)> onAnswer;

 private:
  // The "answered" property stops a box that is still the active modal widget on a later tick from
  // being recorded or answered twice. Answers are used in the order given, and any box past the
  // last answer gets Escape.
  void poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || box->property("answered").toBool()) return;
    box->setProperty("answered", true);
    seen.push_back(
        {box->windowTitle(), box->text(), box->icon(), box->standardButtons(), form_->isVisible()});
    if (next_ < answers_.size())
      box->button(answers_[next_++])->click();
    else
      QTest::keyClick(box, Qt::Key_Escape);
    if (onAnswer) onAnswer(seen.back());
  }

  QWidget* form_;
  std::vector<QMessageBox::StandardButton> answers_;
  // Index of the next unused entry in answers_.
  size_t next_ = 0;
  QTimer timer_;
};

// Gives an empty path when KEL_GRAB_DIR is unset or empty. grab then does nothing, so screenshots
// are optional; when a folder is set, a failed save fails the test.
QString grabPath(const QString& name) {
  QByteArray folder = qgetenv("KEL_GRAB_DIR");
  return folder.isEmpty() ? QString() : QString::fromLocal8Bit(folder) + "/" + name;
}

void grab(QWidget* widget, const QString& name) {
  QString path = grabPath(name);
  if (!path.isEmpty()) QVERIFY(widget->grab().save(path));
}

// Row texts of CardList in display order, which is the sorted order the form builds.
QStringList rowsOf(TDeInstForm& form) {
  QStringList rows;
  auto* list = form.findChild<QListWidget*>("CardList");
  for (int i = 0; i < list->count(); ++i) rows << list->item(i)->text();
  return rows;
}

// Check states parallel to rowsOf, true only for Qt::Checked.
QList<bool> checksOf(TDeInstForm& form) {
  QList<bool> checks;
  auto* list = form.findChild<QListWidget*>("CardList");
  for (int i = 0; i < list->count(); ++i) checks << (list->item(i)->checkState() == Qt::Checked);
  return checks;
}

// Sets the check state directly rather than by clicking, so it works before the window is shown.
void check(TDeInstForm& form, int row) {
  form.findChild<QListWidget*>("CardList")->item(row)->setCheckState(Qt::Checked);
}

QPushButton* button(TDeInstForm& form, const char* name) {
  return form.findChild<QPushButton*>(name);
}

// Text of the driver question. The tests show it when every row is checked, including when the
// list holds a single row.
const QString kQuestion =
    "After uninstalling all packages, do you want to search for and remove all driver files?";

}  // namespace

// Qt Test calls init before each private slot and cleanup after it, so each test function gets a
// fresh Sandbox. The helpers below must only run inside a test function, after init.
class WindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<Sandbox> box_;

  // Packages Gamma, alpha and Beta in folders of their own, each with a log
  // that lists one file of its own.
  void threePackages() {
    // Records are numbered 1 to 3 in the order Gamma, alpha, Beta, so the list starts unsorted and
    // mixed in case. Each log names its one DLL with ",1".
    std::string records = "[" + kPackages + "]\r\n";
    int n = 0;
    for (const char* name : {"Gamma", "alpha", "Beta"}) {
      std::string folder = box_->Folder(std::string("apps/") + name);
      box_->Make("apps/" + std::string(name) + "/" + name + ".dll");
      box_->Log(folder, "Veltrane", name, {folder + "/" + name + ".dll,1"});
      records += Sandbox::Record(std::to_string(++n), std::string(name) + "," + folder);
    }
    box_->Registry(records);
  }

  // Removes the one package with the driver sweep, which fails: `message`
  // is the error shown. The window stays, with its controls back.
  void runFailingSweep(QString& message) {
    // With a single row, checking it checks every row, so the driver question comes first: Yes
    // starts the sweep, and Ok answers the error box that follows. The rest checks that the window
    // and its controls are restored and that the spinner is gone.
    TDeInstForm form({"uninstall"});
    form.show();
    check(form, 0);
    BoxAnswerer boxes(&form, {QMessageBox::Yes, QMessageBox::Ok});
    button(form, "btnOK")->click();
    QCOMPARE(boxes.seen.size(), size_t{2});
    QCOMPARE(boxes.seen[1].icon, QMessageBox::Critical);
    message = boxes.seen[1].text;
    QVERIFY(form.isVisible());
    QVERIFY(button(form, "btnOK")->isEnabled());
    QVERIFY(button(form, "btnCancel")->isEnabled());
    QVERIFY(form.findChild<TSpinner*>() == nullptr);
  }

  // One package, and a Windows folder with the family's drivers, one INF
  // record and a file that stays.
  std::string driverRecords() {
    // Returns the records instead of writing them, so a caller can change the environment or add
    // files before calling Registry. oem3.inf's first line names KELUSB.INF, the INF record maps
    // drv/usb/kelusb.sys to oem3.inf, and notepad.exe must survive the sweep.
    std::string folder = box_->Folder("apps/only");
    box_->Log(folder, "Veltrane", "only", {});
    std::string package = "[" + kPackages + "]\r\n" + Sandbox::Record("1", "only," + folder);
    box_->SetWindir("win");
    box_->Make("win/System32/drivers/KELUSB.SYS");
    box_->Make("win/System32/drivers/FTDIBUS.SYS");
    box_->Make("win/INF/oem3.inf", "; KELUSB.INF\r\n");
    box_->Make("win/INF/oem3.pnf");
    box_->Make("win/notepad.exe");
    box_->Make("drv/usb/kelusb.sys");
    return package + "[" + kInf + "]\r\n" +
           Sandbox::Record(box_->Path("drv/usb/kelusb.sys"), "oem3.inf");
  }

 private slots:
  // Each test starts with a new sandbox and drops it afterwards.
  void init() { box_ = std::make_unique<Sandbox>(); }
  void cleanup() { box_.reset(); }

  void startShowsThePackagesSortedWithTheirTexts() {
    threePackages();
    // A second record for alpha with the same folder, appended straight to registry.reg. The list
    // still shows three rows, so the duplicate does not add a row.
    std::string records =
        "[" + kPackages + "]\r\n" + Sandbox::Record("x", "alpha," + box_->Path("apps/alpha"));
    std::ofstream(box_->root / "registry.reg", std::ios::app) << records;
    // The program name in the first argument sets the title: a plain name gives "Veltrane
    // Uninstaller", while a "DAQ" prefix gives "DAQ Uninstaller" and a registry view in which none
    // of these packages appear.
    TDeInstForm form({"/opt/kel/bin/uninstall"});
    QCOMPARE(form.windowTitle(), QString("Veltrane Uninstaller"));
    // Rows read "name, folder" and sort without regard to case: alpha, Beta, Gamma, although the
    // records were written as Gamma, alpha, Beta.
    QCOMPARE(rowsOf(form),
             (QStringList{"alpha, " + QString::fromStdString(box_->Path("apps/alpha")),
                          "Beta, " + QString::fromStdString(box_->Path("apps/Beta")),
                          "Gamma, " + QString::fromStdString(box_->Path("apps/Gamma"))}));
    QCOMPARE(checksOf(form), (QList<bool>{false, false, false}));
    QCOMPARE(form.findChild<QLabel*>("Label1")->text(), QString("Currently Installed Software:"));
    QCOMPARE(form.findChild<QLabel*>("lblNote")->text(),
             QString("Note \nSelect the device(s) associated software to be deleted by clicking "
                     "the check box corresponding to the device name.\n\nClick \"OK\" button to "
                     "intiate the removal of selected software."));
    QCOMPARE(button(form, "btnOK")->text(), QString("&OK"));
    QVERIFY(button(form, "btnOK")->isDefault());
    QVERIFY(button(form, "btnOK")->isEnabled());
    QCOMPARE(button(form, "btnCancel")->text(), QString("&Close"));
    QVERIFY(button(form, "btnCancel")->font().bold());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The progress bar stays hidden until a run starts.
    QVERIFY(!form.findChild<QProgressBar*>("ProgressBar")->isVisible());
    check(form, 1);
    // Beta is checked first, so the screenshot shows one checked row.
    grab(&form, "uninstall_main.png");

    TDeInstForm prefixed({"/opt/kel/bin/DAQuninstall"});
    QCOMPARE(prefixed.windowTitle(), QString("DAQ Uninstaller"));
    QCOMPARE(rowsOf(prefixed), QStringList());  // DAQ has packages of its own
  }

  // With no packages the OK button is disabled. Building the form also removes DisplayName,
  // UninstallString and ModifyPath from the product's uninstall key, while other values such as
  // Publisher stay.
  void noPackagesDisablesOkAndDropsTheProductEntry() {
    box_->Registry("[" + kProduct + "]\r\n" + Sandbox::Record("DisplayName", "x") +
                   Sandbox::Record("UninstallString", "y") + Sandbox::Record("ModifyPath", "z") +
                   Sandbox::Record("Publisher", "kept"));
    TDeInstForm form({"uninstall"});
    QCOMPARE(rowsOf(form), QStringList());
    QVERIFY(!button(form, "btnOK")->isEnabled());
    // substr(19) drops "HKEY_LOCAL_MACHINE\" (18 letters and a backslash), since TRegistryKey is
    // given the path below the hive.
    uninstall::TRegistryKey product(kProduct.substr(19));
    QCOMPARE(product.ValueNames(), std::vector<std::string>{"Publisher"});
  }

  // Checking one row of three skips the driver question and goes straight to "Complete". Row 0 is
  // alpha after sorting, so alpha's folder goes and Beta's files stay. A real mouse click is used
  // so the button's input path is exercised too.
  void someRowsCheckedRemovesThemWithoutTheQuestion() {
    threePackages();
    TDeInstForm form({"uninstall"});
    form.show();
    check(form, 0);
    BoxAnswerer boxes(&form, {QMessageBox::Ok});
    QTest::mouseClick(button(form, "btnOK"), Qt::LeftButton);
    QCOMPARE(boxes.seen.size(), size_t{1});
    QCOMPARE(boxes.seen[0].title, QString("Complete"));
    QCOMPARE(boxes.seen[0].text, QString("Uninstall process complete."));
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Information);
    QVERIFY(!Sandbox::Exists(box_->Path("apps/alpha")));
    QVERIFY(Sandbox::Exists(box_->Path("apps/Beta/Beta.dll")));
    QCOMPARE(rowsOf(form).size(), 2);
    QVERIFY(form.isVisible());
    QVERIFY(button(form, "btnOK")->isEnabled());
    QVERIFY(button(form, "btnCancel")->isEnabled());
    QVERIFY(form.findChild<QListWidget*>("CardList")->isEnabled());
    QVERIFY(form.findChild<QProgressBar*>("ProgressBar")->isHidden());
  }

  // With every row checked the question offers Yes, No and Cancel. Cancel ends the run before
  // anything is removed, leaving all rows and files in place.
  void cancellingTheQuestionRemovesNothing() {
    threePackages();
    TDeInstForm form({"uninstall"});
    form.show();
    for (int row = 0; row < 3; ++row) check(form, row);
    BoxAnswerer boxes(&form, {QMessageBox::Cancel});
    button(form, "btnOK")->click();
    QCOMPARE(boxes.seen.size(), size_t{1});
    QCOMPARE(boxes.seen[0].title, QString("Remove Driver Files"));
    QCOMPARE(boxes.seen[0].text, kQuestion);
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Question);
    QVERIFY(boxes.seen[0].buttons == (QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel));
    QCOMPARE(rowsOf(form).size(), 3);
    QVERIFY(Sandbox::Exists(box_->Path("apps/alpha/alpha.dll")));
    QVERIFY(button(form, "btnOK")->isEnabled());
    QVERIFY(form.isVisible());
  }

  // Return with nothing checked presses OK, which removes nothing; the list
  // keeps the focus, so Space checks its row and the next Return removes it.
  void returnWithNothingCheckedLeavesTheFocusOnTheList() {
    threePackages();
    TDeInstForm form({"uninstall"});
    auto* list = form.findChild<QListWidget*>("CardList");
    form.show();
    // The window must be active before the list can take the keyboard focus. On the offscreen
    // platform focus arrives through events, hence the QTRY wait.
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    list->setCurrentRow(0);
    list->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), list);
    BoxAnswerer boxes(&form, {QMessageBox::Ok});
    // Return reaches btnOK as the default button. With nothing checked the run shows no box at
    // all.
    QTest::keyClick(list, Qt::Key_Return);
    QVERIFY(boxes.seen.empty());
    QCOMPARE(rowsOf(form).size(), 3);
    QCOMPARE(QApplication::focusWidget(), list);
    // Space toggles the current row, row 0 (alpha), which the next Return then removes.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QCOMPARE(checksOf(form), (QList<bool>{true, false, false}));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(boxes.seen.size(), size_t{1});
    QCOMPARE(boxes.seen[0].title, QString("Complete"));
    QVERIFY(!Sandbox::Exists(box_->Path("apps/alpha")));
    QCOMPARE(rowsOf(form).size(), 2);
  }

  // "/REM=*" checks every row, and once the window shows the removal runs
  // by itself, asking the driver question first.
  void commandLineStarRemovesEverythingOnceShown() {
    threePackages();
    // The arguments "stray" and "/other=1" are ignored. "/REM=*" checks every row while the form
    // is being built, before it is shown.
    TDeInstForm form({"uninstall", "stray", "/other=1", "/REM=*"});
    QCOMPARE(checksOf(form), (QList<bool>{true, true, true}));
    // No declines the sweep, and Ok answers the completion box.
    BoxAnswerer boxes(&form, {QMessageBox::No, QMessageBox::Ok});
    form.show();
    // The run starts only after the window is shown and goes through the event loop, so the test
    // waits up to 30 s for both boxes.
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), size_t{2}, 30000);
    QCOMPARE(boxes.seen[0].text, kQuestion);
    QCOMPARE(boxes.seen[1].text, QString("Uninstall process complete."));
    QTRY_VERIFY_WITH_TIMEOUT(button(form, "btnOK")->isEnabled(), 30000);
    QCOMPARE(rowsOf(form), QStringList());
    for (const char* name : {"alpha", "Beta", "Gamma"})
      QVERIFY(!Sandbox::Exists(box_->Path(std::string("apps/") + name)));
    QVERIFY2(form.isVisible(), "no sweep, so the window stays");
  }

  void commandLineNameIsPercentDecoded() {
    std::string folder = box_->Folder("apps/logger");
    box_->Make("apps/logger/log.dll");
    box_->Log(folder, "Veltrane", "Data Logger", {folder + "/log.dll,1"});
    // Records 2 and 3 differ from "Data Logger" only by a shorter name or by case. They show that
    // the match is exact and case-sensitive, while the switch name itself ("/rem") matches in any
    // case.
    box_->Registry("[" + kPackages + "]\r\n" + Sandbox::Record("1", "Data Logger," + folder) +
                   Sandbox::Record("2", "Data,/opt/data") +
                   Sandbox::Record("3", "data logger,/zzz/other"));
    // %20 in the value decodes to a space, so only the row named "Data Logger" is checked.
    TDeInstForm form({"uninstall", "/rem=Data%20Logger"});
    QCOMPARE(rowsOf(form), (QStringList{"Data Logger, " + QString::fromStdString(folder),
                                        "data logger, /zzz/other", "Data, /opt/data"}));
    QCOMPARE(checksOf(form), (QList<bool>{true, false, false}));
    BoxAnswerer boxes(&form, {QMessageBox::Ok});
    form.show();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), size_t{1}, 30000);
    QCOMPARE(boxes.seen[0].title, QString("Complete"));  // not every row: no question
    QVERIFY(!Sandbox::Exists(folder));
    QCOMPARE(rowsOf(form).size(), 2);

    // This form reads the registry after the first run removed Data Logger, so two rows remain. No
    // name matches "Nobody", and processEvents gives any automatic run a chance to start; none
    // does.
    TDeInstForm none({"uninstall", "/REM=Nobody"});
    QCOMPARE(checksOf(none), (QList<bool>{false, false}));
    BoxAnswerer quiet(&none, {});
    none.show();
    QVERIFY(QTest::qWaitForWindowExposed(&none));
    QCoreApplication::processEvents();
    QVERIFY2(quiet.seen.empty(), "nothing checked, nothing runs");
  }

  // A registry file the run cannot write (its lock cannot be taken) stops
  // the run before it deletes anything, with a message that names the file;
  // no completion is reported, and the window stays with its controls back.
  void aRegistryThatCannotBeWrittenStopsTheRun() {
    threePackages();
    // A FIFO sits where the registry lock file goes, so the lock cannot be taken and the run fails
    // before it removes anything.
    QCOMPARE(mkfifo(box_->Path("registry.reg.lock").c_str(), 0600), 0);
    TDeInstForm form({"uninstall"});
    form.show();
    check(form, 0);
    BoxAnswerer boxes(&form, {QMessageBox::Ok});
    button(form, "btnOK")->click();
    QCOMPARE(boxes.seen.size(), size_t{1});
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes.seen[0].text,
             "The registry file \"" + QString::fromStdString(box_->Path("registry.reg")) +
                 "\" cannot be written (error 167: its lock cannot be taken). Nothing was "
                 "removed.");
    QVERIFY(Sandbox::Exists(box_->Path("apps/alpha/alpha.dll")));
    QCOMPARE(rowsOf(form).size(), 3);
    QVERIFY(form.isVisible());
    QVERIFY(button(form, "btnOK")->isEnabled());
  }

  // A registry file that cannot be read is reported as such once the window
  // shows, naming the file, and is not taken for an empty list.
  void anUnreadableRegistryIsReportedNotListedEmpty() {
    // A directory at registry.reg's path makes reading fail. The error box appears only once the
    // window is shown; the list stays empty and OK is disabled, even with "/REM=*".
    std::filesystem::create_directory(box_->Path("registry.reg"));
    TDeInstForm form({"uninstall", "/REM=*"});
    BoxAnswerer boxes(&form, {QMessageBox::Ok});
    form.show();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), size_t{1}, 30000);
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes.seen[0].text, "The registry file \"" +
                                     QString::fromStdString(box_->Path("registry.reg")) +
                                     "\" cannot be read (error 5).");
    QCOMPARE(rowsOf(form), QStringList());
    QVERIFY(!button(form, "btnOK")->isEnabled());
  }

  // After the last package is gone, OK asks the driver question; Yes runs
  // only the sweep, with the spinner in the progress bar's place, and then
  // the window closes. A close asked for during the sweep waits for its end.
  void sweepAfterTheLastPackageClosesTheWindow() {
    box_->Registry(driverRecords());
    TDeInstForm form({"uninstall"});
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // First pass: the only row is every row, so the question comes first. No skips the sweep, the
    // package goes, and the drivers stay.
    check(form, 0);
    {
      BoxAnswerer boxes(&form, {QMessageBox::No, QMessageBox::Ok});
      button(form, "btnOK")->click();
      QCOMPARE(boxes.seen.size(), size_t{2});
    }
    // An empty list still leaves OK enabled, so that the sweep can be started on its own.
    QCOMPARE(rowsOf(form), QStringList());
    QVERIFY(button(form, "btnOK")->isEnabled());
    QVERIFY(Sandbox::Exists(box_->Path("win/System32/drivers/KELUSB.SYS")));

    QSignalSpy finished(&form, &QDialog::finished);
    BoxAnswerer boxes(&form, {QMessageBox::Yes, QMessageBox::Ok});
    bool spinnerSeen = false;
    // Re-queues itself with zero timers while the question has been answered but the completion
    // box has not appeared, until the spinner shows up. If the completion box comes first, it
    // stops, spinnerSeen stays false and the test fails. The spinner is checked to be a square as
    // high as the progress bar and placed at its position.
    std::function<void()> watch = [&] {
      auto* spinner = form.findChild<TSpinner*>();
      if (spinner == nullptr && !boxes.seen.empty() && boxes.seen.size() < 2) {
        QTimer::singleShot(0, &form, watch);  // until the sweep shows it
        return;
      }
      if (spinner == nullptr) return;
      spinnerSeen = true;
      auto* bar = form.findChild<QProgressBar*>("ProgressBar");
      QCOMPARE(spinner->geometry(), QRect(bar->pos(), QSize(bar->height(), bar->height())));
      grab(&form, "uninstall_sweep.png");
      // The close is held back until the sweep ends; finished is then emitted once, after the
      // completion box.
      form.close();  // deferred: the sweep goes on
    };
    // The watch is queued only once the driver question has been answered, so it runs while the
    // sweep is under way.
    boxes.onAnswer = [&](const SeenBox& seen) {
      if (seen.title == "Remove Driver Files") QTimer::singleShot(0, &form, watch);
    };
    button(form, "btnOK")->click();
    QVERIFY(spinnerSeen);
    QCOMPARE(boxes.seen.size(), size_t{2});
    QCOMPARE(boxes.seen[0].text, kQuestion);
    QCOMPARE(boxes.seen[1].text, QString("Uninstall process complete."));
    QVERIFY(boxes.seen[1].formVisible);
    // The whole drv/usb folder goes along with the scanned drivers and oem3's INF and PNF, while
    // an unrelated Windows file stays, and the INF records are emptied.
    for (const char* gone : {"win/System32/drivers/KELUSB.SYS", "win/System32/drivers/FTDIBUS.SYS",
                             "win/INF/oem3.inf", "win/INF/oem3.pnf", "drv/usb"})
      QVERIFY2(!Sandbox::Exists(box_->Path(gone)), gone);
    QVERIFY(Sandbox::Exists(box_->Path("win/notepad.exe")));
    QVERIFY(uninstall::TRegistryKey(kInf.substr(19)).ValueNames().empty());
    QVERIFY(form.findChild<TSpinner*>() == nullptr);
    QVERIFY(!form.isVisible());
    QCOMPARE(finished.count(), 1);
  }

  // Without a Windows folder the sweep stops before it touches anything:
  // KEL_WINDIR unset, or naming no folder.
  void sweepWithoutTheWindowsFolderTouchesNothing_data() {
    // The value is a path inside the sandbox, and an empty value means KEL_WINDIR is unset. The
    // rows cover: no variable, a missing path, a dangling symlink and a regular file.
    QTest::addColumn<QString>("windir");  // in the sandbox; empty: unset
    QTest::newRow("unset") << QString();
    QTest::newRow("missing") << "nowhere";
    QTest::newRow("a link that leads nowhere") << "dangling";
    QTest::newRow("a file") << "file";
  }
  void sweepWithoutTheWindowsFolderTouchesNothing() {
    QFETCH(QString, windir);
    std::string records = driverRecords();
    box_->Make("file");
    std::filesystem::create_symlink(box_->Path("nowhere"), box_->root / "dangling");
    // The environment is changed after driverRecords has run and before the registry is written.
    if (windir.isEmpty())
      unsetenv("KEL_WINDIR");
    else
      setenv("KEL_WINDIR", box_->Path(windir.toStdString()).c_str(), 1);
    box_->Registry(records);
    QString message;
    runFailingSweep(message);
    QVERIFY2(message.contains("KEL_WINDIR"), qPrintable(message));
    // The INF record for kelusb.sys can still be read, so the records pass did not run either.
    QVERIFY(uninstall::TRegistryKey(kInf.substr(19)).ReadString(box_->Path("drv/usb/kelusb.sys")));
    for (const char* kept :
         {"win/System32/drivers/KELUSB.SYS", "win/INF/oem3.inf", "drv/usb/kelusb.sys"})
      QVERIFY2(Sandbox::Exists(box_->Path(kept)), kept);
  }

  // An INF that cannot be opened ends the run after the records pass: no
  // scanned file is deleted, and the window stays.
  void unreadableInfEndsTheSweep() {
    box_->Registry(driverRecords());
    // bad.inf is a symlink to a missing file, so opening it fails during the INF scan.
    std::filesystem::create_symlink(box_->Path("nothing"), box_->root / "win/INF/bad.inf");
    QString message;
    runFailingSweep(message);
    QVERIFY2(message.startsWith("Cannot open file \"" +
                                QString::fromStdString(box_->Path("win/INF/bad.inf"))),
             qPrintable(message));
    // Unlike a missing Windows folder, this failure comes after the records pass: drv/usb and the
    // INF records are gone, but the scanned KELUSB.SYS stays.
    QVERIFY2(!Sandbox::Exists(box_->Path("drv/usb")), "the records pass ran");
    QVERIFY(uninstall::TRegistryKey(kInf.substr(19)).ValueNames().empty());
    QVERIFY(Sandbox::Exists(box_->Path("win/System32/drivers/KELUSB.SYS")));
  }

  // Closing the window while a run waits on its question: the run finishes,
  // then the window closes.
  void closeDuringARunWaitsForItsEnd() {
    threePackages();
    TDeInstForm form({"uninstall", "/REM=*"});
    QSignalSpy finished(&form, &QDialog::finished);
    BoxAnswerer boxes(&form, {QMessageBox::No, QMessageBox::Ok});
    // Runs right after No is clicked. Both the close request and Escape come while the run is
    // still going, and the test shows they take effect only after the completion box, with
    // finished emitted once.
    boxes.onAnswer = [&](const SeenBox& seen) {
      if (seen.title == "Remove Driver Files") {
        form.close();
        QTest::keyClick(&form, Qt::Key_Escape);
      }
    };
    form.show();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
    QCOMPARE(boxes.seen.size(), size_t{2});
    QVERIFY(boxes.seen[1].formVisible);
    QCOMPARE(rowsOf(form), QStringList());
    QVERIFY(!form.isVisible());
  }

  void spinnerDrawsTheBowTie() {
    QWidget parent;
    TSpinner spinner(&parent);
    // Pixels outside the bow tie keep the palette's button colour.
    const QRgb background = spinner.palette().color(QPalette::Button).rgb();
    auto grey = [](int g) { return qRgb(g, g, g); };

    spinner.resize(17, 17);
    spinner.Paint();
    for (QPoint corner : {QPoint(0, 0), QPoint(16, 0), QPoint(0, 16), QPoint(16, 16)})
      QCOMPARE(spinner.Bitmap().pixel(corner), background);
    // At 17 x 17 the centre lies between pixels: (12, 8) is 3.5 right of it
    // and 0.5 up, d = √12.5, and 255 / r = 30.
    QCOMPARE(spinner.Bitmap().pixel(12, 8), grey(149));

    spinner.resize(16, 16);
    spinner.Paint();
    QCOMPARE(spinner.Bitmap().size(), QSize(16, 16));
    // At 16 × 16 the centre falls on pixel (8, 8), where d = 0 gives full white. The radius is 8,
    // so the shade is 255 − 255 × d / 8.
    QCOMPARE(spinner.Bitmap().pixel(8, 8), grey(255));
    QCOMPARE(spinner.Bitmap().pixel(12, 8), grey(128));  // 127.5 rounds to even
    // Straight above or below the centre lies outside the horizontal bow tie.
    QCOMPARE(spinner.Bitmap().pixel(8, 12), background);
    QCOMPARE(spinner.Bitmap().pixel(4, 8), grey(128));
    // Advance repaints the bitmap itself, as these checks show with no Paint call. 256 units make
    // a quarter turn, so a full turn is 1024.
    spinner.Advance(256);  // a quarter turn: the bow tie stands upright
    QCOMPARE(spinner.Bitmap().pixel(8, 12), grey(128));
    QCOMPARE(spinner.Bitmap().pixel(12, 8), background);

    spinner.resize(16, 8);
    spinner.Advance(-256);
    // At 16 × 8 the radius is half the shorter side, 4, with the centre at (8, 4). Every pixel at
    // squared distance 16 or more keeps the background colour.
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x)
        if ((x - 8) * (x - 8) + (y - 4) * (y - 4) >= 16)
          QCOMPARE(spinner.Bitmap().pixel(x, y), background);
    QCOMPARE(spinner.Bitmap().pixel(11, 4), grey(64));  // d = 3, r = 4: 255 - 191.25

    // With no area, Paint leaves the previous bitmap as it was.
    spinner.resize(0, 0);
    QImage before = spinner.Bitmap();
    spinner.Paint();
    QCOMPARE(spinner.Bitmap(), before);

    TSpinner big(&parent);
    big.resize(96, 96);
    big.Advance(100);
    grab(&big, "uninstall_spinner.png");
  }

  void spinnerPumpsEventsWhenItCrossesTheInterval() {
    TSpinner spinner(nullptr);
    spinner.resize(17, 17);
    // At 17 × 17 the interval is 64.
    QCOMPARE(spinner.PumpInterval(), 64);
    int ran = 0;
    // Queues a call on the spinner; if Advance processes events, the call runs inside it and ran
    // becomes 1.
    auto post = [&] {
      QMetaObject::invokeMethod(
          &spinner, [&] { ++ran; }, Qt::QueuedConnection);
    };
    // Each case starts at the previous case's angle. 1023 + 1 gives 0, and −862 − 200 = −1062
    // gives −38, so the angle is the sum's remainder by 1024, keeping its sign.
    const struct {
      int32_t from, step, to;
      bool pumps;
    } cases[] = {
        {0, 1023, 1023, true},   {1023, 1, 0, true},   {0, 10, 10, true},
        {10, 64, 74, false},     {74, 64, 138, false}, {138, -1000, -862, true},
        {-862, -200, -38, true},
    };
    for (const auto& c : cases) {
      QCOMPARE(spinner.Angle(), c.from);
      post();
      spinner.Advance(c.step);
      QCOMPARE(spinner.Angle(), c.to);
      QCOMPARE(ran, c.pumps ? 1 : 0);
      // Runs any queued call that Advance did not pump, so the next case starts with an empty
      // queue.
      QCoreApplication::processEvents();
      ran = 0;
    }
    // The free Advance accepts a null spinner and does nothing with it.
    uninstall::Advance(nullptr, 1);  // no spinner: nothing happens
  }
};

// QTEST_MAIN creates the QApplication the widgets need, and the moc include supplies the Q_OBJECT
// code for a class declared in a .cpp file.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
