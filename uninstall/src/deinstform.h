// The uninstaller's window: the installed packages with check boxes, the
// removal of the checked ones, and the driver sweep once every package is
// gone. Everything runs on the window thread; during a sweep only the
// spinner lets events run, and a close request that arrives then waits
// until the run has ended.
#pragma once
#include <QDialog>
#include <QStringList>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace uninstall {

class TDeInstForm : public QDialog {
  Q_OBJECT

 public:
  // `arguments`: the program's file name, then its parameters.
  explicit TDeInstForm(const QStringList& arguments, QWidget* parent = nullptr);

  const std::string& Prefix() const { return brandPrefix_; }

 public slots:
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate(const QStringList& arguments);
  void LoadPackageList();
  void CheckRows(const std::string& value);
  void AutoRunIdle();
  void btnOKClick();
  bool RunRemoval();  // true when the run asks for the window to close
  void RemoveCheckedPackages();
  void RunDriverSweep();
  void RestoreControls();

  std::string brandPrefix_;
  std::string loadFailure_;  // why the package list could not be read at the start
  std::vector<std::string> names_, folders_;
  bool autoRun_ = false;
  bool shown_ = false;
  bool running_ = false;
  bool closePending_ = false;

  QLabel* Label1;
  QListWidget* CardList;
  QProgressBar* ProgressBar;
  QLabel* lblNote;
  QPushButton* btnOK;
  QPushButton* btnCancel;
};

}  // namespace uninstall
