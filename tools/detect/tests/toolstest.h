// Test support of the Kelbus tools' window tests:
//   - Plug: boards on the simulated bus, the library's device table
//     refreshed; Unplugged: the bus emptied again; BlockWrites: the
//     configuration blocks a board was sent;
//   - TModalWatcher: answers the modal windows a call under test opens with
//     exec() (message boxes, the device-selection dialog);
//   - Grab: a window to PNG in KEL_GRAB_DIR, as an artefact of the run.
#pragma once
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelbus.h"
#include "kelsim/machine.h"
#include "kelsim/usb.h"

namespace toolstest {

using BoardPtr = std::shared_ptr<kelsim::UsbBoard>;

inline kelsim::SignalSource Volts(double v) {
  kelsim::SignalSource s;
  s.volts = v;
  return s;
}

inline BoardPtr Plug(uint16_t pid, std::map<uint32_t, kelsim::SignalSource> channels = {},
                     std::string name = {}) {
  kelsim::BoardConfig c;
  c.pid = pid;
  c.channels = std::move(channels);
  c.name = std::move(name);
  return kelsim::Bus::Instance().Plug(c);
}

// After plugging: the table as the library scans it at load.
inline void Rescan() { QCOMPARE(Kelbus_ReloadDeviceLinks(), 0u); }

// The data of every configuration block write (OUT 0xBE) the board saw.
inline QList<std::vector<uint8_t>> BlockWrites(const BoardPtr& board) {
  QList<std::vector<uint8_t>> out;
  for (const auto& e : board->Log())
    if (e.kind == kelsim::RequestKind::ControlOut && e.setup.bRequest == 0xBE) out << e.outData;
  return out;
}

// Between test functions: no board left, no slot holding one.
inline void Unplugged() {
  kelsim::ResetMachine();
  Kelbus_ReloadDeviceLinks();
}

// Calls `answer` once for every modal window that opens while it lives,
// from the window thread's event loop (the one exec() runs).
class TModalWatcher {
 public:
  explicit TModalWatcher(std::function<void(QWidget*)> answer) : answer_(std::move(answer)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr || modal == last_.data()) return;
      last_ = modal;
      ++seen_;
      answer_(modal);
    });
    timer_.start(5);
  }
  int Seen() const { return seen_; }

 private:
  std::function<void(QWidget*)> answer_;
  QTimer timer_;
  QPointer<QWidget> last_;
  int seen_ = 0;
};

// What a message box showed.
struct TBox {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
};

// Notes every message box that opens and closes it with its OK button.
class TBoxCloser {
 public:
  TBoxCloser()
      : watcher_([this](QWidget* w) {
          auto* box = qobject_cast<QMessageBox*>(w);
          if (box == nullptr) return;
          boxes.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons()});
          if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
          else
            box->reject();
        }) {}
  QList<TBox> boxes;

 private:
  TModalWatcher watcher_;
};

inline void Grab(QWidget* w, const QString& name) {
  const QString dir = qEnvironmentVariable("KEL_GRAB_DIR");
  if (!dir.isEmpty()) QVERIFY(w->grab().save(QDir(dir).filePath(name)));
}

}  // namespace toolstest
