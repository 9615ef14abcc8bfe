#pragma once

#include <array>
#include <ostream>
#include <string>

#include "headless/HeadlessWindow.h"

namespace osdflash {

// The bar as text: "[##########..........] 50%", width characters between the brackets.
std::string ProgressBarText(int position, int width = 40);

// Shows what the headless window shows, as text: every new status with its
// lamp, and the progress bar — redrawn in place on a terminal, one line per
// position otherwise. Through a QueuedStream, a bar still waiting for the
// output gives way to a newer one; the statuses all go out.
class ConsoleReporter {
 public:
  ConsoleReporter(const HeadlessWindow& window, std::ostream& out, bool terminal);

  // Call at every pump of the window: that is when a window shows its changes.
  void Update();
  // Ends a bar drawn in place, so what follows starts on a line of its own.
  void Finish();
  // While true, "Programming Fail" is the watchdog's while the transfer goes
  // on: not printed, as it would read as the end. The caller says the update
  // is waiting instead.
  void SetWatchdogWaiting(bool waiting) { watchdog_waiting_ = waiting; }

 private:
  std::string StatusLine() const;

  const HeadlessWindow& window_;
  std::ostream& out_;
  const bool terminal_;
  std::string last_status_;
  int last_progress_ = -1;
  bool bar_drawn_ = false;
  bool watchdog_waiting_ = false;
  std::array<bool, kStatusImageCount> explained_{};
};

}  // namespace osdflash
