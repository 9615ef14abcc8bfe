#pragma once

#include <functional>
#include <string>
#include <vector>

#include "link/Host.h"
#include "port/UniqueFd.h"

namespace osdflash {

class StopRequest;
class TraceFile;

// Everything a headless update takes from the machine, so that tests can run
// it in-process against fixtures: where sysfs, the device nodes, /proc and
// the lock files are, how a port opens, how long the waits last, who may
// stop it and where its wire trace goes.
struct UpdateEnvironment {
  std::string sysfs_root = "/sys";
  // Where the device node ttyACM<k> of port k lives.
  std::string dev_dir = "/dev";
  std::string proc_root = "/proc";
  // Where serial programs leave UUCP lock files ("LCK..ttyACM0").
  std::vector<std::string> lock_dirs = {"/run/lock", "/var/lock"};

  // How a blocking pause of the update passes; a real sleep when empty.
  std::function<void(int ms)> pause;
  // Where an update takes its time from: its reply windows, its watchdog and
  // the give-up time below. The steady clock when empty.
  MillisecondClock clock;
  // How the serial kit opens a port's device; the kit's own open when empty.
  std::function<UniqueFd(const std::string& path)> open_port;

  // Once the transfer's watchdog has tripped, how long without a served
  // request before the update is given up and the port closed.
  int give_up_ms = 10000;

  const StopRequest* stop = nullptr;
  // Where every update writes what went over the wire (--trace); none when null.
  TraceFile* trace = nullptr;
  // -v: updates hand their observers each exchange's attempts; -vv: every frame.
  int verbose = 0;
};

}  // namespace osdflash
