#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/Uevent.h"
#include "link/Host.h"
#include "port/UniqueFd.h"

namespace osdflash {
class TraceFile;
}

namespace osdflash::cli {

class StopRequest;

// Everything osdflash-cli takes from the machine, so that tests can run it
// in-process against fixtures: where sysfs, the device nodes, /proc and the
// udev rule folders are, how a port's access is checked, where uevents come
// from, and how long the waits last.
struct CliEnvironment {
  CliEnvironment(std::ostream& out_stream, std::ostream& err_stream) : out(out_stream), err(err_stream) {}

  std::ostream& out;
  std::ostream& err;
  // out is a terminal: progress bars are redrawn in place.
  bool terminal = false;
  // err is a terminal (where people read with --json).
  bool err_terminal = false;
  // The terminal's width in characters.
  int columns = 80;

  std::string sysfs_root = "/sys";
  // Where the device node ttyACM<k> of port k lives.
  std::string dev_dir = "/dev";
  std::string proc_root = "/proc";
  // Where serial programs leave UUCP lock files ("LCK..ttyACM0").
  std::vector<std::string> lock_dirs = {"/run/lock", "/var/lock"};
  std::vector<std::string> udev_rule_dirs = {"/etc/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d",
                                             "/usr/local/lib/udev/rules.d"};

  // errno when this user cannot read and write the device node, 0 when it can.
  std::function<int(const std::string& path)> port_access;
  // Where plug-ins and removals are announced; null with error set when it
  // cannot be opened.
  std::function<std::unique_ptr<UeventSource>(int& error)> open_uevents;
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

// The real machine's access check and device announcements, filled in where
// unset.
void UseMachineDefaults(CliEnvironment& environment);

// The environment's device announcements. When they cannot be had, says so
// on failures: "Cannot <cannot>: ...: <why>. <instead>", and gives null.
std::unique_ptr<UeventSource> ListenForUevents(const CliEnvironment& environment, std::ostream& failures,
                                               const char* cannot, const char* instead);

}  // namespace osdflash::cli
