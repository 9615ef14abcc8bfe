#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "port/UniqueFd.h"

namespace osdflash {

// Ports whose close runs on a thread of its own because the driver holds it
// for its closing wait (output a transmitter stopped taking), while it runs.
// Such a port is not to be opened again meanwhile: the kernel drops the
// port's flock at the start of the close (__fput removes a file's locks
// before the driver's release), but tty_release holds the tty's lock through
// the driver's close, and tty_open waits for that lock; the open would block
// until the close ends. The kit that closed the port knows it and can say
// when the port will be free.
//
// Used by one thread (a kit's); the closing threads only mark their close
// done, and hold what they mark, so they may outlive this.
class ClosingPorts {
 public:
  using Clock = std::chrono::steady_clock;

  // A close still running: for the port's name, from when, and the latest
  // the driver lets go of it (none: not before the device leaves).
  struct Closing {
    std::string path;
    dev_t device = 0;  // the device number of a character device; 0 for another kind of file
    Clock::time_point started;
    std::optional<Clock::time_point> free_by;
    std::atomic<bool> done{false};
  };

  ClosingPorts() = default;
  ClosingPorts(const ClosingPorts&) = delete;
  ClosingPorts& operator=(const ClosingPorts&) = delete;

  // Closes fd, the port at path (device: its device number, 0 for none), on
  // a thread of its own. Nothing waits for that thread: its close ends by the
  // driver's closing wait, an unplug or a signal, or with the process,
  // whichever comes first.
  void CloseAside(UniqueFd fd, std::string path, dev_t device, std::optional<Clock::time_point> free_by);

  // The close still running of the port at path, under that name or another
  // of the same device; null when none runs. Looks at the file system only
  // while some close runs.
  std::shared_ptr<const Closing> Find(const std::string& path);

 private:
  std::vector<std::shared_ptr<Closing>> running_;
};

}  // namespace osdflash
