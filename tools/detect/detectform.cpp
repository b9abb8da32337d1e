/*
 * Builds the device-selection dialog and the start-up device choice around it. ChooseDevice first
 * asks the only attached board (index -3) for its product ID and returns -3 without any dialog
 * when the tool's Accepts takes it; otherwise it runs TDetectForm modally. Detect fills one row
 * per slot 0-7 from the board mask that FindBoardsAgain returns, and RowName records in rowFlags_
 * whether each slot holds an accepted board. GoButtonClick accepts the dialog only on a flagged
 * row, and ChooseDevice then reads ChosenIndex.
 */
#include "detectform.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <ranges>

#include "kelbus.h"
#include "toolkit.h"

namespace tools {
namespace {

constexpr uint32_t NameCapacity = 256;

bool SampleAccepts(uint32_t PID) {
  return (PID >= 0x8040 && PID <= 0x8044) || PID == 0x805F || (PID >= 0x8140 && PID <= 0x8144) ||
         PID == 0x815F;
}

// Exactly 0x8040-0x805F and 0x8140-0x815F.
bool TrimsetAccepts(uint32_t PID) { return (PID & 0xFEE0) == 0x8040; }

const QString ChooseText = QStringLiteral("Select the device you want to work with and click Go.");
const QString NoneText = QStringLiteral(
    "No compatible devices found; your device may not be installed, or may not be installed "
    "properly. Click Redetect to check again.");

}  // namespace

const TDetectSettings SampleDetect{QStringLiteral("USB Device Selection"), SampleAccepts, false};
const TDetectSettings TrimsetDetect{QStringLiteral("Device Selection"), TrimsetAccepts, true};

TDetectForm::TDetectForm(const TDetectSettings& settings, QWidget* owner)
    : QDialog(owner),
      DeviceList(new QListWidget(this)),
      StatusMemo(new QPlainTextEdit(this)),
      Panel1(new QWidget(this)),
      GoButton(new QPushButton(QStringLiteral("Go"), Panel1)),
      DetectButton(new QPushButton(QStringLiteral("Redetect"), Panel1)),
      settings_(settings) {
  setWindowTitle(settings.Caption);
  DeviceList->setSelectionMode(QAbstractItemView::SingleSelection);
  StatusMemo->setReadOnly(true);
  StatusMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The memo is sized to show three text lines plus 12 pixels.
  StatusMemo->setFixedHeight(StatusMemo->fontMetrics().lineSpacing() * 3 + 12);
  auto* panel = new QVBoxLayout(Panel1);
  panel->addWidget(GoButton);
  panel->addWidget(DetectButton);
  panel->addStretch();
  auto* top = new QHBoxLayout;
  top->addWidget(DeviceList, 1);
  top->addWidget(Panel1);
  auto* all = new QVBoxLayout(this);
  all->addLayout(top, 1);
  all->addWidget(StatusMemo);
  resize(440, 240);
  // Centres the dialog on the primary screen's free area; with no screen it stays where Qt puts
  // it.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  connect(DetectButton, &QPushButton::clicked, this, &TDetectForm::Detect);
  connect(GoButton, &QPushButton::clicked, this, &TDetectForm::GoButtonClick);
  Detect();
  // Without SelectFirstCompatible, row 0 is selected even when that slot is empty or refused. With
  // it, row 0 is the fallback when Detect selected nothing.
  if (!settings_.SelectFirstCompatible || (DeviceList->selectedItems().isEmpty() && DeviceList->count() > 0))
    SelectRow(0);
}

void TDetectForm::Detect() {
  DeviceList->clear();
  const uint32_t mask = FindBoardsAgain();
  for (uint32_t slot = 0; slot < Rows; ++slot) {
    // The flag is cleared before RowName runs, so an empty slot or a failed query leaves the row
    // unoffered.
    rowFlags_[slot] = false;
    DeviceList->addItem(QString::number(slot) + QStringLiteral(": ") + RowName(slot, mask));
    // The list was cleared above, so this selects the first compatible row: with boards 0x8001,
    // 0x8050 and 0x8040 under Trimset, that is row 1.
    if (settings_.SelectFirstCompatible && rowFlags_[slot] && DeviceList->selectedItems().isEmpty())
      SelectRow(int(slot));
  }
  StatusMemo->setPlainText(std::ranges::any_of(rowFlags_, std::identity()) ? ChooseText : NoneText);
}

// A slot whose board cannot be asked shows the failure, and is not offered.
QString TDetectForm::RowName(uint32_t slot, uint32_t mask) {
  if ((mask & (1u << slot)) == 0) return QStringLiteral("<no device at this index>");
  uint32_t pid = 0;
  uint32_t size = NameCapacity;
  char name[NameCapacity] = {};
  // size goes in as the buffer's capacity and comes back as the name's length; a nonzero result
  // shows as the row's text.
  if (uint32_t r = QueryDeviceInfo(slot, &pid, &size, name, nullptr, nullptr)) return ErrorText(r);
  // The std::min keeps the read inside the buffer even if the reported size exceeds it.
  QString text = QString::fromLatin1(name, std::min(size, NameCapacity));
  rowFlags_[slot] = settings_.Accepts(pid);
  if (!rowFlags_[slot]) text += QStringLiteral(" <not for this sample>");
  return text;
}

void TDetectForm::SelectRow(int row) {
  DeviceList->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
}

void TDetectForm::GoButtonClick() {
  const QList<QListWidgetItem*> selected = DeviceList->selectedItems();
  const int row = selected.isEmpty() ? -1 : DeviceList->row(selected.front());
  // Checking row < Rows keeps rowFlags_ in bounds, and -1 (no selection) fails the first test.
  if (row >= 0 && row < Rows && rowFlags_[size_t(row)]) {
    ChosenIndex = row;
    accept();
    return;
  }
  QApplication::beep();
  emit Beeped();
}

std::optional<int32_t> ChooseDevice(const TDetectSettings& settings, QWidget* owner) {
  uint32_t pid = 0;
  // Any query failure falls through to the dialog, just as a refused ID does.
  if (QueryDeviceInfo(KELBUS_DI_ONLY, &pid, nullptr, nullptr, nullptr, nullptr) == 0 &&
      settings.Accepts(pid))
    return int32_t(KELBUS_DI_ONLY);
  TDetectForm form(settings, owner);
  if (form.exec() == QDialog::Accepted) return form.ChosenIndex;
  return std::nullopt;
}

}  // namespace tools
