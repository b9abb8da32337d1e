/*
 * Runs the uninstaller window. The constructor builds the widgets, takes the brand prefix from the
 * program's file name and loads the installed package rows into a checkable list. When RemValue
 * yields a value from the parameters, matching rows are checked and OK is clicked once the window
 * first shows. OK disables the controls and removes each checked package, with the progress bar
 * tracking it. It then reloads the list and, if every row was checked and the user agrees, sweeps
 * driver files with a spinner in the bar's place. running_ blocks a second run and defers close
 * requests into closePending_, which is honoured when the run ends.
 */
#include "deinstform.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "driversweep.h"
#include "folderwalk.h"
#include "packages.h"
#include "spinner.h"

namespace uninstall {
namespace {

QString text(const std::string& utf8) { return QString::fromStdString(utf8); }

const char* const kNote =
    "Note \n"
    "Select the device(s) associated software to be deleted by clicking the check box "
    "corresponding to the device name.\n"
    "\n"
    "Click \"OK\" button to intiate the removal of selected software.";

// The Windows folder for the guards of package removal; empty when unset,
// which leaves only the root refused and no extra folder walked.
std::string windowsFolderOrNone() {
  // GetWindowsDir reports a missing, non-folder or root Windows folder by throwing runtime_error;
  // here any such failure becomes the empty string.
  try {
    return GetWindowsDir();
  } catch (const std::runtime_error&) {
    return {};
  }
}

// A failure that ends what the user asked for: in a message box, and on
// standard error for whoever runs the program without watching its window.
void showFailure(QWidget* parent, const char* message) {
  // Written first, so the text reaches standard error even while the modal box waits for the user.
  std::fprintf(stderr, "%s\n", message);
  QMessageBox::critical(parent, QCoreApplication::applicationName(),
                        QString::fromLocal8Bit(message));
}

}  // namespace

// Every widget is created with this dialog as parent, so Qt deletes them with it.
TDeInstForm::TDeInstForm(const QStringList& arguments, QWidget* parent)
    : QDialog(parent),
      Label1(new QLabel("Currently Installed Software:", this)),
      CardList(new QListWidget(this)),
      ProgressBar(new QProgressBar(this)),
      lblNote(new QLabel(this)),
      btnOK(new QPushButton("&OK", this)),
      btnCancel(new QPushButton("&Close", this)) {
  Label1->setObjectName("Label1");
  CardList->setObjectName("CardList");
  ProgressBar->setObjectName("ProgressBar");
  lblNote->setObjectName("lblNote");
  btnOK->setObjectName("btnOK");
  btnCancel->setObjectName("btnCancel");

  QFont bold = font();
  bold.setBold(true);
  // The progress bar is left out and keeps the dialog's normal font.
  for (QWidget* w : std::initializer_list<QWidget*>{Label1, CardList, lblNote, btnOK, btnCancel})
    w->setFont(bold);
  lblNote->setWordWrap(true);
  ProgressBar->setMinimum(0);
  ProgressBar->setTextVisible(false);
  ProgressBar->setFixedHeight(17);
  // The spinner takes the bar's place during the sweep, so the bar keeps it while hidden.
  QSizePolicy keep = ProgressBar->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  ProgressBar->setSizePolicy(keep);
  ProgressBar->hide();
  btnOK->setDefault(true);
  // OK stays disabled until LoadPackageList finds at least one row.
  btnOK->setEnabled(false);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Label1);
  layout->addWidget(CardList, 1);
  layout->addWidget(ProgressBar);
  layout->addWidget(lblNote);
  layout->addLayout(buttons);
  resize(460, 420);

  connect(btnOK, &QPushButton::clicked, this, &TDeInstForm::btnOKClick);
  connect(btnCancel, &QPushButton::clicked, this, &TDeInstForm::close);
  // Runs last, because it fills CardList, enables btnOK and sets the window title on widgets
  // created above.
  FormCreate(arguments);
}

void TDeInstForm::FormCreate(const QStringList& arguments) {
  // With no arguments, an empty program name is passed to BrandPrefix.
  const QString program = arguments.isEmpty() ? QString() : QFileInfo(arguments[0]).fileName();
  brandPrefix_ = BrandPrefix(program.toStdString());
  setWindowTitle(text(brandPrefix_) + " Uninstaller");
  lblNote->setText(kNote);
  try {
    LoadPackageList();
  } catch (const std::runtime_error& failure) {
    loadFailure_ = failure.what();  // shown with the window, over an empty list
  }
  // Done even when the list failed to load, before any removal touches files.
  DisableWow64Redirection();
  std::vector<std::string> parameters;
  // Argument 0 is the program itself and is skipped.
  for (qsizetype i = 1; i < arguments.size(); ++i) parameters.push_back(arguments[i].toStdString());
  if (auto value = RemValue(parameters)) {
    CheckRows(*value);
    // An empty list leaves OK disabled, and then nothing is clicked automatically.
    if (!btnOK->isEnabled()) autoRun_ = false;
  }
}

// names_ and folders_ run parallel to the list rows by index; every later lookup by row index
// relies on this. A read failure throws before any row is added, after the list has already been
// cleared.
void TDeInstForm::LoadPackageList() {
  CardList->clear();
  names_.clear();
  folders_.clear();
  const std::vector<std::string> rows = ReadPackageRows(brandPrefix_);
  // With no rows left, the product's uninstall values are deleted and OK keeps its current state.
  if (rows.empty()) {
    DeleteProductUninstallValues(brandPrefix_);
    return;
  }
  for (const std::string& row : rows) {
    auto* item = new QListWidgetItem(text(row), CardList);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
    TPackageRow split = SplitRow(row);
    names_.push_back(split.name);
    folders_.push_back(split.folder);
  }
  btnOK->setEnabled(true);
}

void TDeInstForm::CheckRows(const std::string& value) {
  for (int i = 0; i < CardList->count(); ++i) {
    // "*" checks every row; any other value checks each row whose name equals it exactly, so
    // duplicate names are all checked.
    if (value != "*" && names_[static_cast<size_t>(i)] != value) continue;
    CardList->item(i)->setCheckState(Qt::Checked);
    autoRun_ = true;
  }
}

void TDeInstForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // showEvent fires on every show; only the first one reports the load failure or starts the
  // automatic run.
  if (shown_) return;
  shown_ = true;
  if (!loadFailure_.empty())
    QTimer::singleShot(0, this, [this] { showFailure(this, loadFailure_.c_str()); });
  if (autoRun_) QTimer::singleShot(0, this, &TDeInstForm::AutoRunIdle);
}

void TDeInstForm::AutoRunIdle() { btnOK->click(); }

void TDeInstForm::closeEvent(QCloseEvent* event) {
  // A close during a run would destroy the widgets the run still uses; it is ignored and carried
  // out by btnOKClick once the run ends.
  if (running_) {
    closePending_ = true;
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void TDeInstForm::reject() {
  // Escape lands here during a run and is deferred in the same way.
  if (running_) {
    closePending_ = true;
    return;
  }
  QDialog::reject();
}

void TDeInstForm::btnOKClick() {
  // Events still run during a sweep, so a second click can arrive while the first run is in
  // progress.
  if (running_) return;
  running_ = true;
  bool closeAfter = false;
  try {
    closeAfter = RunRemoval();
  } catch (const std::exception& failure) {
    // Controls are restored before the box appears, so the window is usable again when it is
    // dismissed.
    RestoreControls();
    showFailure(this, failure.what());
  }
  running_ = false;
  // A close deferred during the run is carried out here, also after a failure.
  if (closeAfter || closePending_) close();
}

bool TDeInstForm::RunRemoval() {
  CardList->setEnabled(false);
  btnOK->setEnabled(false);
  btnCancel->setEnabled(false);
  ProgressBar->show();
  int checked = 0;
  for (int i = 0; i < CardList->count(); ++i)
    checked += CardList->item(i)->checkState() == Qt::Checked;
  bool sweep = false;
  // Also true for an empty list, where 0 checked equals 0 rows: Yes then runs only the sweep.
  // Cancel, or closing the box, stops here with nothing removed.
  if (checked == CardList->count()) {
    auto answer = QMessageBox::question(
        this, "Remove Driver Files",
        "After uninstalling all packages, do you want to search for and remove all driver files?",
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    if (answer != QMessageBox::Yes && answer != QMessageBox::No) {
      RestoreControls();
      return false;
    }
    sweep = answer == QMessageBox::Yes;
  }
  // Some rows exist, none checked and no sweep: nothing to do.
  if (checked == 0 && !sweep) {
    RestoreControls();
    return false;
  }
  RemoveCheckedPackages();
  // Reloaded so the list shows only what is still installed.
  LoadPackageList();
  ProgressBar->hide();
  if (sweep) RunDriverSweep();
  RestoreControls();
  QMessageBox::information(this, "Complete", "Uninstall process complete.");
  // Only a run that swept asks for the window to close.
  return sweep;
}

void TDeInstForm::RemoveCheckedPackages() {
  std::vector<TPackageRow> rows;
  for (int i = 0; i < CardList->count(); ++i)
    rows.push_back({names_[static_cast<size_t>(i)], folders_[static_cast<size_t>(i)],
                    CardList->item(i)->checkState() == Qt::Checked});
  // Every row is passed, checked or not, along with the Windows folder or an empty string.
  TRemovalRun run(brandPrefix_, rows, windowsFolderOrNone());
  for (const TPackageRow& row : rows) {
    if (!row.checked) continue;
    // Each package starts from an empty bar.
    ProgressBar->setValue(ProgressBar->minimum());
    run.Remove(row, [&](size_t done, size_t total) {
      // A range of 0 to 0 would show Qt's busy bar instead of an empty one.
      ProgressBar->setMaximum(static_cast<int>(std::max<size_t>(total, 1)));
      ProgressBar->setValue(static_cast<int>(done));
    });
  }
  run.Finish();
}

void TDeInstForm::RunDriverSweep() {
  // Taken first: without a Windows folder the sweep touches nothing at all.
  const std::string windir = GetWindowsDir();
  // Owned here, so the spinner is deleted when the sweep ends or throws.
  auto spinner = std::make_unique<TSpinner>(ProgressBar->parentWidget());
  const int side = ProgressBar->height();
  // A square as high as the bar, placed at its left end.
  spinner->setGeometry(ProgressBar->x(), ProgressBar->y(), side, side);
  spinner->show();
  spinner->Paint();
  UninstallOemInfs(spinner.get(), brandPrefix_, windir);
  const std::vector<std::string> found = ScanDriverFiles(windir, spinner.get());
  for (const std::string& file : FilterDriverFiles(found, spinner.get(), brandPrefix_)) {
    DeleteLoggedFile(file);
    // One step per deleted file, so the spinner keeps moving through the deletions.
    spinner->Advance(1);
  }
}

void TDeInstForm::RestoreControls() {
  CardList->setEnabled(true);
  btnOK->setEnabled(true);
  btnCancel->setEnabled(true);
  ProgressBar->hide();
  // Disabled, the controls lost the focus: the list, where the next choice
  // is made, takes it, so the keys go on working.
  CardList->setFocus();
}

}  // namespace uninstall
