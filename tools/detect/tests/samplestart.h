// The start the two analog-input samples share (tools::TSampleForm), as a
// QtTest base: a sample's test derives from it and says how its window is
// made and what its own start shows; startsOnTheOnlyBoard then checks the
// shared start for each sample, goAndStopHandOnTheFocus the keyboard's way
// from Go to Stop and back, and cleanup leaves no board behind.
#pragma once
#include <QObject>
#include <functional>
#include <memory>

#include "sampleform.h"
#include "toolstest.h"

namespace toolstest {

class TSampleStartTest : public QObject {
  Q_OBJECT

 protected:
  using TNewForm = std::function<std::unique_ptr<tools::TSampleForm>()>;
  // `newForm` makes the sample's window, with one board on the bus, which
  // it picks.
  explicit TSampleStartTest(TNewForm newForm) : newForm_(std::move(newForm)) {}

  // What is the sample's own at the start: its texts, what it sent the
  // board (the board's log holds only that), and a Stop before any Go.
  virtual void OwnStart(tools::TSampleForm& form, const BoardPtr& board) = 0;

 private slots:
  void cleanup();
  void startsOnTheOnlyBoard();
  void goAndStopHandOnTheFocus();

 private:
  const TNewForm newForm_;
};

}  // namespace toolstest
