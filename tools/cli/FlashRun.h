#pragma once

#include <cstdint>
#include <string>

#include "tools/cli/CliEnvironment.h"
#include "tools/cli/ExitStatus.h"
#include "update/HeadlessWindow.h"

namespace osdflash::cli {

// Where an update looks for the transmitter.
struct FlashTarget {
  // True: through the sysfs registry, as the window finds it. False: the one
  // port below, named in a registry of its own, so that the same connect
  // stage and probe run on it.
  bool discover = true;
  int32_t port = 0;
  std::string path;
};

// Follows one update as it runs.
class FlashObserver {
 public:
  virtual ~FlashObserver() = default;
  // At every message pump of the update, and once more when it has ended.
  virtual void Pumped(const HeadlessWindow& window) = 0;
  // What the window does not show: the watchdog tripped while the transfer
  // goes on, the transfer resumed, the update was given up.
  virtual void Note(const std::string& text) = 0;
};

struct FlashResult {
  ExitStatus status = ExitStatus::Connection;
  int shown = -1;           // the status picture at the end (an Indicator), -1 for none
  std::string status_text;  // its text: "Finished", "Connection Fail", ...
  std::string advice;       // for a failure, what the user can do; empty otherwise
};

// Runs one whole update headless: its own serial kit, registry, window and
// session, the same sequence as the window's Update picture. Once the
// watchdog has tripped and no request has been served for give_up_ms, or a
// stop is requested, it closes the way the window's close picture does.
// Safe to run on several threads at once, one target each.
FlashResult FlashOne(const FlashTarget& target, const std::string& image_file, const CliEnvironment& environment,
                     FlashObserver& observer);

// "10 s", "300 ms".
std::string DurationText(int ms);

}  // namespace osdflash::cli
